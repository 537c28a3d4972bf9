// The key vault in the appliance sandbox: known answers from the reference script, the
// re-key from the legacy derivation, bad device inputs and vault files, and failed flushes.
// This program pins the processor capability word; vault_hwcap_test runs with the real one.
#include <sys/syscall.h>

#include <map>
#include <optional>

#include "vault_test_support.hpp"

namespace {
unsigned long gHwcap = 0;
int gHwcapErrno = 0;  // set: the word is missing (0 with this errno)
}  // namespace

// This strong definition takes the place of the weak library one, so every derivation in this
// program sees gHwcap rather than the auxiliary vector. With gHwcapErrno set it returns 0 and sets
// errno. ProcessorDigest clears errno, calls this, and treats 0 with ENOENT as no word, so only
// the current key fails. The legacy key's WholeFileProcessorDigest never asks for the word.
extern "C" unsigned long VaultHwcapGet(void) {
    if (gHwcapErrno != 0) {
        errno = gHwcapErrno;
        return 0;
    }
    return gHwcap;
}

namespace {

using namespace vault_test;
using vexo::test::FailRule;
using vexo::test::FileState;

class Vault : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(sodium_init(), -1); }
    // Both globals go back to their defaults before each test. DerivationInputs changes gHwcap
    // partway through, and BadInputWritesNothing sets gHwcapErrno per case, so a pinned value must
    // not leak into the next test.
    void SetUp() override {
        VEXO_REQUIRE_SANDBOX();
        gHwcap = Device{}.hwcap;
        gHwcapErrno = 0;
    }
};

// Each expected line is a priority and a text, compared with what Lines(r) collects from syslog in
// the sandbox.
const Line kNoKey{LOG_ERR, "fail to get key"};
const Line kNoLegacyKey{LOG_ERR, "fail to get legacy key"};
const Line kDecrypt{LOG_ERR, "fail to decrypt vault"};
const Line kBadSize{LOG_CRIT, "invalid Vault: st_size"};
const Line kNotRegular{LOG_CRIT, "invalid Vault: !S_ISREG"};
const Line kChown{LOG_ERR, "unable to chown the Vault"};
const Line kChmod{LOG_ERR, "unable to chmod the Vault"};

// strerror gives the same text that %m puts into the flush and load lines, so expected lines can
// be built from an errno value.
Line LoadOpen(int err) {
    return {LOG_CRIT, std::string("unable to load the Vault (open), ") + std::strerror(err)};
}

Line Flush(const char *step, int err) {
    return {LOG_CRIT,
            std::string("unable to flush the Vault (") + step + "), " + std::strerror(err)};
}

TEST_F(Vault, KnownAnswers) {
    struct Case {
        const char *name;
        Device device;
    };
    // Each case is derived by Reference and by the vault itself. In the second case the cast to
    // uint32_t in ProcessorDigest drops the high 32 bits, so only 0x00000006 is hashed, as the
    // bytes 06 00 00 00. In the third, the line naming both "CPU part" and "CPU revision" is fed
    // to the digest twice. The upper-case address is accepted by HexDigit, and with a count of 3
    // the fourth address line is never read.
    const Case cases[] = {
        {"armv7, two interfaces", {}},
        {"x86 without CPU lines, capability word wider than 32 bits",
         {.cpuinfo = kX86CpuInfo, .hwcap = static_cast<unsigned long>(0xdeadbeef00000006ULL)}},
        {"a line with two names, three interfaces and a line more",
         {.serial = "1930PCN7\n",
          .netif = "3\n",
          .macs = "0011322c5a01\n0011322C5A02\nffeeddccbbaa\n0011322c5a04\n",
          .cpuinfo = std::string(kArmCpuInfo) + "CPU part and CPU revision\n",
          .hwcap = 0x1fb0d7}},
    };
    const std::vector<uint8_t> blob = Blob();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answers a = Reference(c.device);
        // The vault must derive with the same word that Reference used for this device.
        gHwcap = c.device.hwcap;
        DeviceSandbox sb(c.device);
        const Result r = sb.Run([&] {
            NoteDerivation();
            // The flush comes first, so VaultIsNew and VaultLegacyLoad then see the vault it has
            // just written.
            Sandbox::Note("flush", std::to_string(VaultFlush(blob.data(), blob.size())));
            Sandbox::Note("is_new", std::to_string(VaultIsNew()));
            // The buffer is exactly VAULT_BLOB_BYTES, because any other size is refused without a
            // line.
            std::vector<uint8_t> loaded(VAULT_BLOB_BYTES);
            Sandbox::Note("legacy", std::to_string(VaultLegacyLoad(loaded.data(), loaded.size())));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("key"), Hex(a.key));
        EXPECT_EQ(r.notes.at("legacy_key"), Hex(a.legacy_key));
        EXPECT_EQ(r.notes.at("nonce"), Hex(a.nonce));
        EXPECT_EQ(r.notes.at("flush"), "1");
        // Byte for byte what the reference seals: the tag, then the cipher text.
        const FileState &f = r.File(SZF_VAULT);
        EXPECT_EQ(Hex(f.content), Hex(a.vault));
        EXPECT_EQ(f.mode, S_IFREG | 0400);
        EXPECT_EQ(f.uid, 0u);
        // The directory holds one entry only: the temporary file took the vault's name, and
        // nothing was left beside it.
        EXPECT_EQ(r.File(SZD_VAULT).entries, std::vector<std::string>{"Vuda.9"});
        // Ours opens under the current key only.
        EXPECT_EQ(r.notes.at("is_new"), "1");
        // A vault sealed under the current key does not authenticate under the legacy key, so the
        // legacy load returns 0 and its decrypt line is the only one logged.
        EXPECT_EQ(r.notes.at("legacy"), "0");
        EXPECT_EQ(Lines(r), std::vector<Line>{kDecrypt}) << r.Describe();
    }
}

// The whole re-key runs in order: VaultIsNew gives 0, the legacy load recovers the blob, the flush
// reseals it under the current key, and the close makes the vault root's. After that VaultIsNew
// gives 1 and the legacy load fails. Each return code from 10 to 17 names the step that went
// wrong.
TEST_F(Vault, ReKeyFromTheLegacyDerivation) {
    const Device d;
    const Answers a = Reference(d);
    DeviceSandbox sb(d);
    // Sealed by the reference under the legacy key: the product itself never writes one.
    sb.fixture().File(SZF_VAULT, a.legacy_vault, 0600, 1000, 1000);
    const std::vector<uint8_t> expected = Blob();
    const Result r = sb.Run([&] {
        std::vector<uint8_t> blob(VAULT_BLOB_BYTES);
        if (VaultOpen() != 1) return 10;
        if (VaultIsNew() != 0) return 11;
        if (VaultLegacyLoad(blob.data(), blob.size()) != 1) return 12;
        if (blob != expected) return 13;
        if (VaultFlush(blob.data(), blob.size()) != 1) return 14;
        if (VaultClose() != 1) return 15;
        if (VaultIsNew() != 1) return 16;
        if (VaultLegacyLoad(blob.data(), blob.size()) != 0) return 17;
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The one decrypt line comes from the last legacy load (step 17), once the file is sealed
    // under the current key.
    EXPECT_EQ(Lines(r), std::vector<Line>{kDecrypt});
    const FileState &f = r.File(SZF_VAULT);
    EXPECT_EQ(Hex(f.content), Hex(a.vault));
    // The old file was 0600 and owned by 1000:1000. The result, 0400 and 0:0, comes from the
    // rename over it and from VaultClose.
    EXPECT_EQ(f.mode, S_IFREG | 0400);
    EXPECT_EQ(f.uid, 0u);
    EXPECT_EQ(f.gid, 0u);
    EXPECT_EQ(r.File(SZD_VAULT).entries, std::vector<std::string>{"Vuda.9"});
}

TEST_F(Vault, BlobSizeOtherThan496IsRefusedSilently) {
    const Device d;
    const Answers a = Reference(d);
    DeviceSandbox sb(d);
    sb.fixture().File(SZF_VAULT, a.legacy_vault, 0400);
    const Result r = sb.Run([] {
        // One byte longer than the blob, so that the VAULT_BLOB_BYTES + 1 size stays inside the
        // buffer.
        std::vector<uint8_t> blob(VAULT_BLOB_BYTES + 1);
        for (std::size_t size : {VAULT_BLOB_BYTES - 1, VAULT_BLOB_BYTES + 1}) {
            if (VaultLegacyLoad(blob.data(), size) != 0) return 10;
            if (VaultFlush(blob.data(), size) != 0) return 11;
        }
        if (VaultLegacyLoad(nullptr, VAULT_BLOB_BYTES) != 0) return 12;
        // VaultFlush checks the pointer and size before it derives a key, so no "fail to get key"
        // line appears either.
        if (VaultFlush(nullptr, VAULT_BLOB_BYTES) != 0) return 13;
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(r.log.empty()) << r.Describe();
    EXPECT_EQ(r.File(SZF_VAULT).content, a.legacy_vault);
}

// What stands in the vault's place before a case.
enum class Place { LegacyVault, Empty, Short, Long, TamperedTag, TamperedCipher, Directory, Link };

constexpr char kElsewhere[] = "/.system_info/elsewhere";

// Starts from the vault that the reference sealed under the legacy key. Short and Long are one
// byte either side of VAULT_FILE_BYTES. Byte 5 lies within the 16-byte tag at the front, and byte
// 300 lies in the cipher text. Directory and Link return before the final File call, so for every
// other place the vault is the fixture's last file.
void Lay(Fixture &fx, Place place, const std::string &legacy) {
    std::string content = legacy;
    switch (place) {
    case Place::Directory: fx.Dir(SZF_VAULT, 0700); return;
    case Place::Link:
        fx.File(kElsewhere, legacy, 0644).Link(SZF_VAULT, kElsewhere).Collect(kElsewhere);
        return;
    case Place::Empty: content.clear(); break;
    case Place::Short: content.resize(VAULT_FILE_BYTES - 1); break;
    case Place::Long: content += 'x'; break;
    case Place::TamperedTag: content[5] = static_cast<char>(content[5] ^ 0x01); break;
    case Place::TamperedCipher: content[300] = static_cast<char>(content[300] ^ 0x80); break;
    case Place::LegacyVault: break;
    }
    fx.File(SZF_VAULT, content, 0400);
}

struct Outcome {
    int result;
    std::vector<Line> lines;
};

// is_new and legacy are always checked; flush and close only when set. hwcap_errno goes to
// gHwcapErrno for the case.
struct BadCase {
    const char *name;
    Device device;
    Place place;
    Outcome is_new;
    Outcome legacy;
    std::optional<Outcome> flush = {};  // unset: not tried (it would rightly replace the file)
    std::optional<Outcome> close = {};  // unset: not tried
    int hwcap_errno = 0;
};

TEST_F(Vault, BadInputWritesNothing) {
    const Device good;
    const Answers a = Reference(good);
    const std::string second = "001132a1b2c3\n";
    // A bad device input fails every derivation: VaultIsNew and VaultFlush log the current-key
    // line, and the legacy load logs the legacy one. All three return 0. keyless builds such a
    // case on an intact legacy vault, with the close not tried.
    const Outcome noKeys[] = {{0, {kNoKey}}, {0, {kNoLegacyKey}}, {0, {kNoKey}}};
    auto keyless = [&](const char *name, Device d) {
        return BadCase{name, std::move(d), Place::LegacyVault, noKeys[0], noKeys[1], noKeys[2],
                       std::nullopt};
    };
    // The interface counts 0 and 65536 fall outside 1 to 65535. 4294967297 is read as unsigned
    // long long, so it cannot wrap to 1. A count that is not a number leaves nCount at 0. Without
    // the capability word the legacy load still succeeds, because its digest hashes the whole
    // cpuinfo and not the word. For a directory or a link, OpenVaultForRead fails, so VaultIsNew
    // gives 0 silently. CheckVaultPlace makes the flush fail with EISDIR or ELOOP, and VaultClose
    // logs both lines yet returns 1.
    const BadCase cases[] = {
        keyless("interface count 0", {.netif = "0\n"}),
        keyless("interface count 65536", {.netif = "65536\n"}),
        keyless("interface count beyond 32 bits", {.netif = "4294967297\n"}),
        keyless("interface count not a number", {.netif = "eth0\n"}),
        keyless("two interfaces, one address line", {.macs = second}),
        keyless("address line without its line end", {.macs = second + "001132a1b2c4"}),
        keyless("address line too long", {.macs = second + "001132a1b2c40\n"}),
        keyless("address line too short", {.macs = second + "01132a1b2c4\n"}),
        keyless("address with a non-hex digit", {.macs = second + "00113za1b2c4\n"}),
        keyless("address with blanks between digits", {.macs = second + " 1 2 3 4 5 6\n"}),
        keyless("address with signs", {.macs = second + "+1-2+3-4+5-6\n"}),
        keyless("missing cpuinfo", {.has_cpuinfo = false}),
        keyless("missing serial number", {.has_serial = false}),
        {"no processor capability word: only the current key fails", good, Place::LegacyVault,
         {0, {kNoKey}}, {1, {}}, Outcome{0, {kNoKey}}, std::nullopt, ENOENT},
        {"vault file of 0 bytes", good, Place::Empty, {0, {}}, {0, {kBadSize}}},
        {"vault file of 511 bytes", good, Place::Short, {0, {}}, {0, {kBadSize}}},
        {"vault file of 513 bytes", good, Place::Long, {0, {}}, {0, {kBadSize}}},
        {"tampered tag", good, Place::TamperedTag, {0, {}}, {0, {kDecrypt}}},
        {"tampered cipher text", good, Place::TamperedCipher, {0, {}}, {0, {kDecrypt}}},
        {"a directory in the vault's place", good, Place::Directory, {0, {}},
         {0, {kNotRegular}}, Outcome{0, {Flush("open", EISDIR)}},
         Outcome{1, {kChown, kChmod}}},
        {"a link in the vault's place", good, Place::Link, {0, {}}, {0, {LoadOpen(ELOOP)}},
         Outcome{0, {Flush("open", ELOOP)}}, Outcome{1, {kChown, kChmod}}},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The field defaults to 0, so every case after the ENOENT one runs with the word present
        // again.
        gHwcapErrno = c.hwcap_errno;
        DeviceSandbox sb(c.device);
        Lay(sb.fixture(), c.place, a.legacy_vault);
        const bool tryFlush = c.flush.has_value();
        const bool tryClose = c.close.has_value();
        // Each operation's lines follow a marker line of its own.
        const Result r = sb.Run([&] {
            std::vector<uint8_t> blob = Blob();
            syslog(LOG_DEBUG, "-- is_new");
            Sandbox::Note("is_new", std::to_string(VaultIsNew()));
            syslog(LOG_DEBUG, "-- legacy");
            Sandbox::Note("legacy", std::to_string(VaultLegacyLoad(blob.data(), blob.size())));
            if (tryFlush) {
                syslog(LOG_DEBUG, "-- flush");
                Sandbox::Note("flush", std::to_string(VaultFlush(blob.data(), blob.size())));
            }
            if (tryClose) {
                syslog(LOG_DEBUG, "-- close");
                Sandbox::Note("close", std::to_string(VaultClose()));
            }
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        std::map<std::string, std::vector<Line>> lines;
        std::vector<Line> *current = nullptr;
        for (const Line &l : Lines(r)) {
            // A marker starts a new list named by the text after "-- ". Lines logged before the
            // first marker belong to no operation and are dropped.
            if (l.first == LOG_DEBUG && l.second.starts_with("-- ")) {
                current = &lines[l.second.substr(3)];
            } else if (current != nullptr) {
                current->push_back(l);
            }
        }
        auto expect = [&](const char *op, const std::optional<Outcome> &o) {
            if (!o) return;
            EXPECT_EQ(r.notes.at(op), std::to_string(o->result)) << op;
            // operator[] yields an empty list for an operation that logged nothing, so an expected
            // empty outcome matches it.
            EXPECT_EQ(lines[op], o->lines) << op;
        };
        expect("is_new", c.is_new);
        expect("legacy", c.legacy);
        expect("flush", c.flush);
        expect("close", c.close);

        // Nothing was written: the vault's place and its directory are as laid down.
        const FileState &v = r.File(SZF_VAULT);
        switch (c.place) {
        case Place::Directory:
            EXPECT_EQ(v.type, FileState::Directory);
            EXPECT_EQ(v.mode, S_IFDIR | 0700);
            EXPECT_TRUE(v.entries.empty());
            break;
        case Place::Link:
            EXPECT_EQ(v.type, FileState::Symlink);
            EXPECT_EQ(v.target, kElsewhere);
            // The link's target keeps its content and its 0644 mode, so VaultClose handed nothing
            // it points to over to root.
            EXPECT_EQ(r.File(kElsewhere).content, a.legacy_vault);
            EXPECT_EQ(r.File(kElsewhere).mode, S_IFREG | 0644);
            break;
        default: {
            Fixture laid;
            // The same layout is built again in a fresh Fixture. Its last file is the vault
            // content exactly as it was laid.
            Lay(laid, c.place, a.legacy_vault);
            EXPECT_EQ(v.type, FileState::Regular);
            EXPECT_EQ(Hex(v.content), Hex(laid.files.back().content));
            EXPECT_EQ(v.mode, S_IFREG | 0400);
        }
        }
        // Only the link case adds its target. No temporary file may remain in any case.
        const std::vector<std::string> entries =
            c.place == Place::Link ? std::vector<std::string>{"Vuda.9", "elsewhere"}
                                   : std::vector<std::string>{"Vuda.9"};
        EXPECT_EQ(r.File(SZD_VAULT).entries, entries);
    }
}

TEST_F(Vault, CloseGivesTheVaultToRoot) {
    const Device d;
    {
        DeviceSandbox sb(d);
        sb.fixture().File(SZF_VAULT, "any content", 0644, 1000, 1001);
        // With no log line at all, the fchown to 0:0 and the fchmod to 0400 both succeeded on the
        // regular file.
        const Result r = sb.Run([] { return VaultClose() == 1 ? 0 : 10; });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_TRUE(r.log.empty()) << r.Describe();
        const FileState &f = r.File(SZF_VAULT);
        EXPECT_EQ(f.mode, S_IFREG | 0400);
        EXPECT_EQ(f.uid, 0u);
        EXPECT_EQ(f.gid, 0u);
        EXPECT_EQ(f.content, "any content");
    }
    {
        // No vault: nothing to do, nothing said, nothing made.
        DeviceSandbox sb(d);
        // With the file missing, VaultClose returns 1 at ENOENT before it logs anything. Neither
        // call may create the vault.
        const Result r = sb.Run([] { return VaultClose() == 1 && VaultOpen() == 1 ? 0 : 10; });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_TRUE(r.log.empty()) << r.Describe();
        EXPECT_FALSE(r.File(SZF_VAULT).exists());
    }
}

// One rule per syscall number, with every other field left at its default. The openat rules below
// also give an argument index (2 is openat's flags) and a flag to match.
std::vector<FailRule> Calls(std::initializer_list<long> nrs) {
    std::vector<FailRule> rules;
    for (long nr : nrs) rules.push_back({nr});
    return rules;
}

// The vault may hold the only copy of the secret: a flush that fails at any step leaves the
// old vault as it was and no temporary file beside it.
TEST_F(Vault, FailedFlushKeepsTheOldVault) {
    struct Fault {
        const char *name;
        std::vector<FailRule> rules;
        Line line;
        bool replaced;  // the new vault took the old one's place before the failure
    };
    // Each fault fails one step with EIO. The fchmod failure is reported under "open". rename()
    // may reach the kernel as rename, renameat or renameat2, and SYS_rename exists on some
    // architectures only. On Linux O_SYNC includes the O_DSYNC bits, so the mask keeps just the
    // bit that O_SYNC alone adds. The directory sync is reported after the rename, so by then the
    // new vault already stands in place.
    const Fault faults[] = {
        {"create", {{SYS_openat, 2, O_CREAT}}, Flush("open", EIO), false},
        // Fails only an open for synchronous writes: a flush that does not ask for them
        // would get through.
        {"synchronous create", {{SYS_openat, 2, O_SYNC & ~O_DSYNC}}, Flush("open", EIO), false},
        {"mode", Calls({SYS_fchmod}), Flush("open", EIO), false},
        {"write", Calls({SYS_write, SYS_writev}), Flush("write", EIO), false},
        {"fsync", Calls({SYS_fsync}), Flush("fsync", EIO), false},
        {"close", Calls({SYS_close}), Flush("close", EIO), false},
        {"rename",
         Calls({
#ifdef SYS_rename
             SYS_rename,
#endif
             SYS_renameat, SYS_renameat2}),
         Flush("rename", EIO), false},
        {"directory sync", {{SYS_openat, 2, O_DIRECTORY}}, Flush("fsync dir", EIO), true},
    };
    const Device d;
    const Answers a = Reference(d);
    const std::vector<uint8_t> blob = Blob();
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        DeviceSandbox sb(d);
        sb.fixture().File(SZF_VAULT, a.legacy_vault, 0400);
        const Result r = sb.Run([&] {
            const int rc = vexo::test::RunWithFailingSyscalls(f.rules, EIO, [&] {
                return VaultFlush(blob.data(), blob.size());
            });
            Sandbox::Note("rc", std::to_string(rc));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        // When the filter cannot be installed, rc holds kFilterUnavailable and not the flush's
        // result, so nothing about the flush can be checked.
        if (r.notes.at("rc") == std::to_string(vexo::test::kFilterUnavailable)) {
            GTEST_SKIP() << "no seccomp filter under this emulator";
        }
        EXPECT_EQ(r.notes.at("rc"), "0");
        EXPECT_EQ(Lines(r), std::vector<Line>{f.line});
        const FileState &v = r.File(SZF_VAULT);
        // Only a failure after the rename shows the new vault. Every other failure keeps the
        // legacy-sealed file byte for byte.
        EXPECT_EQ(Hex(v.content), Hex(f.replaced ? a.vault : a.legacy_vault));
        EXPECT_EQ(v.mode, S_IFREG | 0400);
        EXPECT_EQ(r.File(SZD_VAULT).entries, std::vector<std::string>{"Vuda.9"});
    }
}

// Rules of the derivation itself, without the reference: which cpuinfo lines count for which
// key, the digest lengths, and what the nonce depends on.
TEST_F(Vault, DerivationInputs) {
    // Returns the notes: the three hex values and a string of '+' (0) or '-' for each digest
    // function at lengths 15, 16, 64 and 65. out holds the widest length tried.
    auto derive = [](const Device &d) {
        DeviceSandbox sb(d);
        const Result r = sb.Run([] {
            NoteDerivation();
            std::string lengths;
            uint8_t out[65];
            for (std::size_t n : {15, 16, 64, 65}) {
                for (auto fn : {vault::SerialDigest, vault::NetworkDigest,
                                vault::ProcessorDigest, vault::WholeFileProcessorDigest}) {
                    lengths += fn(out, n) == 0 ? '+' : '-';
                }
            }
            Sandbox::Note("lengths", lengths);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << r.Describe();
        return r.notes;
    };
    const Device base;
    const auto plain = derive(base);
    // With 16 to 64 as the allowed range, 15 and 65 fail for all four functions, and 16 and 64
    // succeed for all four.
    EXPECT_EQ(plain.at("lengths"), "----++++++++----");

    // A line without the five names counts for the legacy key only.
    const auto extraLine = derive({.cpuinfo = std::string(kArmCpuInfo) + "Hardware\t: other\n"});
    EXPECT_EQ(extraLine.at("key"), plain.at("key"));
    EXPECT_NE(extraLine.at("legacy_key"), plain.at("legacy_key"));

    // The capability word counts for the current key only.
    gHwcap = base.hwcap ^ 0x100;
    const auto otherWord = derive(base);
    EXPECT_NE(otherWord.at("key"), plain.at("key"));
    EXPECT_EQ(otherWord.at("legacy_key"), plain.at("legacy_key"));

    // The nonce is the serial number's alone; the keys take the addresses in too.
    gHwcap = base.hwcap;
    // NonceGet is SerialDigest alone, while both keys also hash NetworkDigest. A different second
    // address therefore changes both keys and leaves the nonce.
    const auto otherMac = derive({.macs = "001132a1b2c3\n001132a1b2c5\n"});
    EXPECT_EQ(otherMac.at("nonce"), plain.at("nonce"));
    EXPECT_NE(otherMac.at("key"), plain.at("key"));
    EXPECT_NE(otherMac.at("legacy_key"), plain.at("legacy_key"));
    const auto otherSerial = derive({.serial = "2150PCN012346\n"});
    EXPECT_NE(otherSerial.at("nonce"), plain.at("nonce"));
}

}  // namespace
