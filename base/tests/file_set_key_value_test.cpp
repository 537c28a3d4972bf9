/*
 * Tests the key-value writers. KOVACFileSetKeyValue and KOVACFileSetKeys publish a finished
 * temporary copy by renaming it onto the path. SetKeyValueInPlace rewrites an already open
 * descriptor and never shrinks it. Each test writes a starting file into a ScratchDir, calls a
 * writer, then checks the content, mode and owner, and checks the directory listing, where a
 * leftover temporary file would show up as an extra name. Error paths reset the error state with
 * KOVACErrSet, then read back the code and the source tag. Failing system calls are injected by
 * RunWithFailingSyscalls, which returns the lambda's result or kFilterUnavailable when no filter
 * can be installed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <set>
#include <string>

#include "../kovac_internal.h"
#include "vexo_files.hpp"
#include "vexo_seccomp.hpp"

namespace {

using vexo::test::FailRule;
using vexo::test::ReadFile;
using vexo::test::ScratchDir;
using vexo::test::WriteFile;
using namespace std::string_literals;

// These ids serve two purposes: chown gives files to them, and the unreadable-file test drops to
// them so the writer runs as neither root nor the file's owner.
constexpr uid_t kOtherUid = 4242;  // no account on a build machine
constexpr gid_t kOtherGid = 4243;

// Each test gets a fresh scratch directory. SetUp stops the test at once if the directory could
// not be made.
class KeyValueWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Nothing but the named entries is left in the directory (no temporary file).
    void ExpectOnly(std::set<std::string> names) { EXPECT_EQ(dir_.Names(), names); }
    ScratchDir dir_;
};

// True only if the call returned -1 and the recorded error has both the expected code and the tag
// "file_set_key_value". An error raised by another routine, or with another code, therefore counts
// as a mismatch. Callers reset the error state first, so a stale error cannot satisfy the check.
bool ExpectFailed(int result, int code) {
    return result == -1 && KOVACErrGet() == code &&
           std::strcmp(KOVACErrFileGet(), "file_set_key_value") == 0;
}

// before and after are std::string, so the "s" literals can carry NUL bytes. A null format selects
// the writer's default, which the cases show writes "key=value\n".
struct RewriteCase {
    const char *name;
    std::string before;
    const char *key;
    const char *format;
    std::string after;
};

// In the first case, the first b line takes the new value, the later "b=4" line is removed, and
// "c=3" keeps its place between them. In the CR LF case, only the rewritten line loses its CR.
TEST_F(KeyValueWrite, RewritesTheFirstLineOfTheKey) {
    const RewriteCase cases[] = {
        {"first replaced, later dropped", "a=1\nb=1\nc=3\nb=4\n", "b", nullptr, "a=1\nb=2\nc=3\n"},
        {"key field keeps its spacing", " b = 1\n", "b", nullptr, " b =2\n"},
        {"appended after a last line without feed", "a=1", "b", nullptr, "a=1\nb=2\n"},
        {"appended after a full line", "a=1\n", "b", nullptr, "a=1\nb=2\n"},
        {"empty file gets no leading feed", "", "b", nullptr, "b=2\n"},
        {"appended after an empty last line", "a=1\n\n", "b", nullptr, "a=1\n\nb=2\n"},
        {"quoting format", "b=1\n", "b", "%s=\"%s\"\n", "b=\"2\"\n"},
        {"line without equals gets the trimmed key", "a=1\n b \nc=3\n", "b", nullptr,
         "a=1\nb=2\nc=3\n"},
        {"line without equals and feed", "a=1\nb", "b", "%s: %s\n", "a=1\nb: 2\n"},
        {"comments and sections are copied", "# b=1\n[s]\n;b=0\nb=1\n", "b", nullptr,
         "# b=1\n[s]\n;b=0\nb=2\n"},
        {"replaced last line without feed", "a=1\nb=1", "b", nullptr, "a=1\nb=2\n"},
        {"CR LF lines are copied as they are", "a=1\r\nb=1\r\nc=1\r\n", "b", nullptr,
         "a=1\r\nb=2\nc=1\r\n"},
        {"NUL bytes are copied", "x\0y\nb=1\n"s, "b", nullptr, "x\0y\nb=2\n"s},
        {"leading equals keep the key", "=b=1\n", "b", nullptr, "b=2\n"},
        {"quoted key field", "\"b\"=1\n", "b", nullptr, "\"b\"=2\n"},
        {"longer key is another key", "bb=1\n", "b", nullptr, "bb=1\nb=2\n"},
    };
    // Each case runs twice on the same path: once through the replacing writer and once in place
    // through an open descriptor.
    for (const auto &c : cases) {
        const std::string path = dir_ / "f";
        WriteFile(path, c.before);
        EXPECT_EQ(KOVACFileSetKeyValue(path.c_str(), c.key, "2", c.format), 1) << c.name;
        EXPECT_EQ(ReadFile(path), c.after) << c.name;
        ExpectOnly({"f"});

        // In place, for a full /tmp: the same lines, and what the old content held beyond
        // them blanked out with empty lines, so the file never shrinks.
        WriteFile(path, c.before);
        const vexo::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd) << c.name;
        EXPECT_EQ(vexo::SetKeyValueInPlace(fd.get(), c.key, "2", c.format), 1) << c.name;
        std::string padded = c.after;
        // In place, a shorter result is padded with line feeds up to the old size. For the first
        // case the old size is 16 bytes and the new one 12, so four '\n' are appended.
        if (padded.size() < c.before.size()) padded.append(c.before.size() - padded.size(), '\n');
        EXPECT_EQ(ReadFile(path), padded) << c.name << " in place";
        ExpectOnly({"f"});
    }
}

// What the in-place writer leaves behind a shorter content reads as no key: the reader
// finds the new value and never an old key that stood further on.
TEST_F(KeyValueWrite, InPlaceLeavesNoOldKeyBehind) {
    // The old reason line is longer than what replaces it, so without padding its tail would
    // remain after the shortened content.
    const std::string path = dir_ / "f";
    WriteFile(path, "can_continue=yes\nreason=<script>planted, long enough</script>\n");
    const vexo::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Clearing reason shortens the content. The second call then rewrites a file whose end is
    // already blank padding.
    ASSERT_EQ(vexo::SetKeyValueInPlace(fd.get(), "reason", "", nullptr), 1);
    ASSERT_EQ(vexo::SetKeyValueInPlace(fd.get(), "can_continue", "no", nullptr), 1);
    char value[64] = {};
    // Here a found value counts as its length plus one ("no" gives 3), while an empty value gives
    // 0, as an absent key does.
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "can_continue", value, sizeof value, 1), 3);
    EXPECT_STREQ(value, "no");
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "reason", value, sizeof value, 1), 0);
    // A value that would break the line is refused, as the file writer refuses it.
    EXPECT_EQ(vexo::SetKeyValueInPlace(fd.get(), "reason", "x\nrunha=yes", nullptr), -1);
    // This is the same code RefusesNull expects for null arguments.
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
}

// A longer value on a full filesystem: the file lacks the room for the new content. The
// room is had first, or (where it cannot be reserved ahead and the write stops short) the
// old content goes back whole: a reader never meets a line cut short, a value never set.
TEST_F(KeyValueWrite, InPlaceOnAFullFilesystemNeverCutsALine) {
    VEXO_REQUIRE_ROOT("a small tmpfs is mounted");
    const std::string head = "extramsg=\"short\"\npad=";
    const std::string before = head + std::string(4096 - head.size() - 1, 'x') + "\n";
    const std::string longer(100, 'y');
    // With reserves true, fallocate works normally. With false, every fallocate fails with
    // EOPNOTSUPP, so the writer only learns of the missing room when the write stops short.
    for (const bool reserves : {true, false}) {
        const std::string path = dir_ / "message";
        // The mount is made in a child with its own mount namespace, so the small tmpfs never
        // covers the scratch directory of the test process. Exit codes 10 to 12 tell setup
        // failures apart from the checks, which use codes 20 to 22.
        const int code = vexo::test::ExitCodeInChild([&] {
            // Making / recursively private keeps the tmpfs mount from propagating back out of the
            // new namespace.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
                return 10;
            }
            if (!WriteFile(path, before)) return 11;
            // The result is ignored on purpose: this write is expected to fail part way, once the
            // tmpfs is full.
            WriteFile(dir_ / "fill", std::string(128 << 10, 'f'));  // stops where the room ends
            const vexo::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            if (!fd) return 12;
            // Without a reservation (a filesystem that has none) the write finds out itself.
            const std::vector<FailRule> rules =
                reserves ? std::vector<FailRule>{} : std::vector<FailRule>{{SYS_fallocate}};
            return vexo::test::RunWithFailingSyscalls(rules, EOPNOTSUPP, [&] {
                const int rc = vexo::SetKeyValueInPlace(fd.get(), "extramsg", longer.c_str(),
                                                        "%s=\"%s\"\n");
                // This is the code FaultCases expects when a write or fsync fails.
                if (rc != -1 || KOVACErrGet() != 0x0B00) return 20;
                char value[4096] = {};
                // The pad value must come back whole, 4096 minus the head length (its 'x' run plus
                // one), which proves the line after extramsg was not cut.
                if (KOVACFileGetKeyValue(path.c_str(), "pad", value, sizeof value, 0) !=
                    static_cast<int>(before.size() - head.size())) {
                    return 21;  // the line after the longer one cut short
                }
                return ReadFile(path) == before ? 0 : 22;
            });
        });
        // Code 10 means the namespace or the tmpfs could not be set up here, so the whole test is
        // skipped rather than failed.
        if (code == 10) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
        if (code == vexo::test::kFilterUnavailable) {
            std::cout << "seccomp filters cannot be installed here (qemu-user): the row without "
                         "a reservation is not run\n";
            continue;
        }
        EXPECT_EQ(code, 0) << (reserves ? "room reserved first" : "no reservation");
    }
}

// The value is written with the quoting format and read back without its quotes. Clearing a leaves
// its line in place with an empty value, and b stays appended after it.
TEST_F(KeyValueWrite, ReaderGetsBackWhatWasWritten) {
    const std::string path = dir_ / "f";
    WriteFile(path, "a=1\n");
    ASSERT_EQ(KOVACFileSetKeyValue(path.c_str(), "b", "x y", "%s=\"%s\"\n"), 1);
    ASSERT_EQ(KOVACFileSetKeyValue(path.c_str(), "a", "", nullptr), 1);
    char buffer[16];
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "b", buffer, sizeof buffer, 0), 4);
    EXPECT_STREQ(buffer, "x y");
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "a", buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(ReadFile(path), "a=\nb=\"x y\"\n");
}

// The umask is restored before any check, so a failing expectation cannot leave 027 set for later
// tests.
TEST_F(KeyValueWrite, MissingFileIsCreatedUnderTheUmask) {
    const std::string path = dir_ / "new";
    const mode_t old = ::umask(027);
    const int result = KOVACFileSetKeyValue(path.c_str(), "k", "v", nullptr);
    ::umask(old);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReadFile(path), "k=v\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0640 is 0666 with the umask bits 027 cleared.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ExpectOnly({"new"});
}

// The mode list includes setgid 02755 and setuid 04700. On Linux, chown on a regular file clears
// those bits, so the check shows that the rewritten file ends with both the foreign owner and the
// exact special bits.
TEST_F(KeyValueWrite, KeepsOwnerAndMode) {
    VEXO_REQUIRE_ROOT("changing a file's owner needs root");
    for (mode_t mode : {0600, 0644, 02755, 04700}) {
        const std::string path = dir_ / "f";
        WriteFile(path, "a=1\n");
        ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherGid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(KOVACFileSetKeyValue(path.c_str(), "a", "2", nullptr), 1) << mode;
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUid);
        EXPECT_EQ(st.st_gid, kOtherGid);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(ReadFile(path), "a=2\n");
        ExpectOnly({"f"});
    }
}

// Every entry here is something other than a reachable regular file. Each must fail with 0x0900,
// leave the directory listing unchanged and create nothing.
TEST_F(KeyValueWrite, RefusesWhatIsNoFileWithoutTouchingIt) {
    const std::string sub = dir_ / "dir";
    const std::string fifo = dir_ / "fifo";
    const std::string loop = dir_ / "loop";
    const std::string dangling = dir_ / "dangling";
    const std::string under = dir_ / "file";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link points to its own name, so resolving it fails with a loop error.
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), dangling.c_str()), 0);
    WriteFile(under, "a=1\n");
    const std::set<std::string> all = {"dir", "fifo", "loop", "dangling", "file"};
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"directory", sub},
        {"FIFO", fifo},
        {"link loop", loop},
        {"dangling link is not followed", dangling},
        {"a file as directory", under + "/x"},
        {"missing directory", dir_ / "none/x"},
    };
    for (const auto &c : cases) {
        // The error state is reset so that ExpectFailed only sees the error from this call.
        KOVACErrSet(0, nullptr, 0);
        EXPECT_TRUE(ExpectFailed(KOVACFileSetKeyValue(c.path.c_str(), "a", "2", nullptr), 0x0900))
            << c.name << " " << std::hex << KOVACErrGet();
        ExpectOnly(all);
    }
    // This shows the writer did not create a temporary or a target inside the directory it was
    // given.
    EXPECT_TRUE(std::filesystem::is_empty(sub));
    EXPECT_EQ(ReadFile(under), "a=1\n");
}

// Both rewriters, setting one key; the error code file is checked by the caller.
struct Writer {
    const char *name;
    int (*write)(const char *path, const char *key, const char *value);
};

const Writer kWriters[] = {
    {"KOVACFileSetKeyValue",
     [](const char *path, const char *key, const char *value) {
         return KOVACFileSetKeyValue(path, key, value, nullptr);
     }},
    {"KOVACFileSetKeys",
     [](const char *path, const char *key, const char *value) {
         // Builds a one-entry hash to pass to KOVACFileSetKeys. A failed insert returns -2, which
         // keeps it apart from the writer's own -1.
         vexo::SzHashOwner set(KOVACSzHashAlloc(0));
         if (KOVACSzHashSetValue(set.addr(), key, value) < 0) {
             return -2;
         }
         return KOVACFileSetKeys(path, set.get(), nullptr, nullptr);
     }},
};

// A link at the path: in a directory only we may write, its target is rewritten in place and
// the link stays; where others may create names (sticky /tmp), it may have been planted to
// make root copy a protected file somewhere readable, and nothing is written.
TEST_F(KeyValueWrite, LinkAtThePath) {
    // linkDirMode is the mode of the directory holding the link. rewritten says whether the target
    // must change, or whether the call must fail with 0x0900 and leave the target untouched.
    struct Row {
        const char *name;
        mode_t linkDirMode;
        const char *target;  // the link's text, relative to the link's directory
        bool rewritten;
    } rows[] = {
        {"private directory, relative link", 0700, "../real/f", true},
        {"private directory, absolute link", 0755, nullptr, true},
        {"sticky world-writable directory", 01777, "../real/f", false},
        {"group-writable directory", 0770, "../real/f", false},
        {"link to a link", 0700, "../real/chain", false},
    };
    for (const Writer &w : kWriters) {
        for (const Row &row : rows) {
            ScratchDir dir;
            const std::string real = dir / "real";
            const std::string links = dir / "links";
            ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
            // mkdir's mode is reduced by the umask, so chmod sets the exact bits, including the
            // sticky bit and the group-write bit.
            ASSERT_EQ(::chmod(links.c_str(), row.linkDirMode), 0);
            WriteFile(real + "/f", "a=1\n");
            ASSERT_EQ(::chmod((real + "/f").c_str(), 0640), 0);
            // The last row points conf at real/chain, which is itself a link to f, so reaching f
            // takes two link hops.
            ASSERT_EQ(::symlink("f", (real + "/chain").c_str()), 0);
            // A null target makes the link text the absolute path of real/f.
            const std::string text = row.target != nullptr ? row.target : real + "/f";
            const std::string link = links + "/conf";
            ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);

            KOVACErrSet(0, nullptr, 0);
            const int rc = w.write(link.c_str(), "a", "2");
            const std::string what = std::string(w.name) + ": " + row.name;
            if (row.rewritten) {
                EXPECT_EQ(rc, 1) << what;
            } else {
                EXPECT_EQ(rc, -1) << what;
                EXPECT_EQ(KOVACErrGet(), 0x0900) << what;
            }
            EXPECT_EQ(ReadFile(real + "/f"), row.rewritten ? "a=2\n" : "a=1\n") << what;
            struct stat st;
            ASSERT_EQ(::lstat(link.c_str(), &st), 0) << what;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
            char got[256] = {};
            // readlink does not add a terminating NUL. The zeroed buffer and the size minus one
            // keep got a valid C string.
            ASSERT_GT(::readlink(link.c_str(), got, sizeof got - 1), 0) << what;
            EXPECT_EQ(got, text) << what;
            ASSERT_EQ(::stat((real + "/f").c_str(), &st), 0) << what;
            // The target's mode must be 0640 whether or not it was rewritten.
            EXPECT_EQ(st.st_mode & 07777, 0640u) << what;
            // No temporary file is left in either directory.
            const auto names = [](const std::string &d) {
                std::set<std::string> found;
                for (const auto &e : std::filesystem::directory_iterator(d)) {
                    found.insert(e.path().filename().string());
                }
                return found;
            };
            EXPECT_EQ(names(real), (std::set<std::string>{"chain", "f"})) << what;
            EXPECT_EQ(names(links), (std::set<std::string>{"conf"})) << what;
        }
    }
}

// One call writes one key: a key or value that would break into a second line, or a key
// holding the separator, is refused before the file is touched.
TEST_F(KeyValueWrite, KeyAndValueMustStayOnOneLine) {
    // Each row puts a CR or LF in the value or the key, or an '=' in the key.
    const struct {
        const char *key;
        const char *value;
    } rows[] = {
        {"host", "srv1\"\nrunha=\"yes"}, {"host", "srv1\rrunha=yes"}, {"run=ha", "yes"},
        {"a\nrunha", "yes"},              {"a\r", "yes"},
    };
    for (const Writer &w : kWriters) {
        for (const auto &row : rows) {
            const std::string path = dir_ / "f";
            WriteFile(path, "host=old\n");
            KOVACErrSet(0, nullptr, 0);
            EXPECT_EQ(w.write(path.c_str(), row.key, row.value), -1) << w.name << " " << row.key;
            EXPECT_EQ(KOVACErrGet(), 0x0D00) << w.name << " " << row.key;
            EXPECT_EQ(ReadFile(path), "host=old\n") << w.name << " " << row.key;
            ExpectOnly({"f"});
        }
        // A quote, '=' or blank inside a value is still one line.
        const std::string path = dir_ / "f";
        EXPECT_EQ(w.write(path.c_str(), "host", "a=b \"c\""), 1) << w.name;
        EXPECT_EQ(ReadFile(path), "host=a=b \"c\"\n") << w.name;
    }
}

// The file gets mode 0 and the directory 0777. The other user may then create names in the
// directory but cannot open the file, so the writer must fail before it replaces anything.
TEST_F(KeyValueWrite, UnreadableFileStaysAsItWas) {
    VEXO_REQUIRE_ROOT("needs root to switch to another user");
    const std::string path = dir_ / "f";
    WriteFile(path, "a=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    // A user that may write the directory but not read the file: it must not be truncated.
    const int rc = vexo::test::RunWithFailingSyscalls({}, 0, [&] {
        if (::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
            return 2;
        }
        return ExpectFailed(KOVACFileSetKeyValue(path.c_str(), "a", "2", nullptr), 0x0900) ? 0
                                                                                           : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(path), "a=1\n");
    ExpectOnly({"f"});
}

// The "/." segments keep resolving to the scratch directory while they lengthen the path. The path
// therefore names a real file, yet the writer's temporary name built from it would be too long.
TEST_F(KeyValueWrite, OverlongTemporaryNameIsRefused) {
    // A valid path whose temporary name ("<path>.XXXXXX") passes 4095 characters.
    std::string path = dir_.path();
    while (path.size() < 4090 - 2) {
        path += "/.";
    }
    path += "/f";
    path.resize(4090, 'f');
    ASSERT_EQ(path.size(), 4090u);
    WriteFile(dir_ / path.substr(path.rfind('/') + 1), "a=1\n");
    ASSERT_EQ(ReadFile(path), "a=1\n");
    EXPECT_TRUE(ExpectFailed(KOVACFileSetKeyValue(path.c_str(), "a", "2", nullptr), 0x0900));
    EXPECT_EQ(ReadFile(path), "a=1\n");
}

// Each of the three arguments is null in turn, and each call must fail with 0x0D00 and the
// file_set_key_value tag.
TEST(KeyValueWriteArgs, RefusesNull) {
    const struct {
        const char *path, *key, *value;
    } cases[] = {{nullptr, "k", "v"}, {"/tmp/kovac-x", nullptr, "v"}, {"/tmp/kovac-x", "k", nullptr}};
    for (const auto &c : cases) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_TRUE(ExpectFailed(KOVACFileSetKeyValue(c.path, c.key, c.value, nullptr), 0x0D00));
    }
}

// Builds one rule from each system call number alone, so a row can fail a whole group of calls
// that do the same job.
std::vector<FailRule> Calls(std::initializer_list<long> nrs) {
    std::vector<FailRule> rules;
    for (long nr : nrs) {
        rules.push_back({nr});
    }
    return rules;
}

struct FaultCase {
    const char *name;
    std::vector<FailRule> rules;
    int code;
    bool replaced;  // the rename happened before the failure
};

// Some rows list several calls because the C library may use any of them for one operation: write
// or writev, and rename, renameat or renameat2. SYS_rename only exists on some architectures. The
// directory-sync row's rule also names O_DIRECTORY, and its failure comes after the rename, so the
// new content is already in place.
std::vector<FaultCase> FaultCases() {
    std::vector<FaultCase> cases = {
        {"write", Calls({SYS_write, SYS_writev}), 0x0B00, false},
        {"fsync", Calls({SYS_fsync}), 0x0B00, false},
        // 32-bit ARM has both the 16-bit-id call and fchown32, which its libc uses.
        {"fchown", Calls({
#ifdef SYS_fchown32
                       SYS_fchown32,
#endif
                       SYS_fchown}),
         0x0B00, false},
        {"fchmod", Calls({SYS_fchmod}), 0x0B00, false},
        {"rename", Calls({
#ifdef SYS_rename
                       SYS_rename,
#endif
                       SYS_renameat, SYS_renameat2}),
         0x2800, false},
        {"directory sync", {{SYS_openat, 2, O_DIRECTORY}}, 0x0B00, true},
    };
    return cases;
}

// Under every fault, the writer must report the row's code, leave the old content (or the new
// content when the rename already happened), and leave no temporary file.
TEST_F(KeyValueWrite, FailuresLeaveTheFileAndNoTemporary) {
    for (const auto &c : FaultCases()) {
        const std::string path = dir_ / "f";
        WriteFile(path, "a=1\nb=1\n");
        const int rc = vexo::test::RunWithFailingSyscalls(c.rules, EIO, [&] {
            return ExpectFailed(KOVACFileSetKeyValue(path.c_str(), "b", "2", nullptr), c.code) ? 0
                                                                                               : 1;
        });
        // If filters cannot be installed, the remaining rows would fail for the wrong reason, so
        // the test is skipped.
        if (rc == vexo::test::kFilterUnavailable) {
            GTEST_SKIP() << "no seccomp filter under this emulator";
        }
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(ReadFile(path), c.replaced ? "a=1\nb=2\n" : "a=1\nb=1\n") << c.name;
        ExpectOnly({"f"});
    }
}

// A new file is published like a replacement, by renaming a complete temporary file onto the
// path: the path's own name is never created empty nor removed, so a failure cannot delete a
// file another writer put there meanwhile.
TEST_F(KeyValueWrite, FailedCreationLeavesNoFile) {
    // The same faults are applied while creating a missing file. An inotify watch on the directory
    // records any create or delete event for the name "new".
    for (const auto &c : FaultCases()) {
        // fchown and fchmod rows are skipped because creating a file never calls them.
        if (std::string(c.name) == "fchown" || std::string(c.name) == "fchmod") {
            continue;  // a new file keeps the owner and mode it was created with
        }
        const std::string path = dir_ / "new";
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_DELETE), 0);
        const int rc = vexo::test::RunWithFailingSyscalls(c.rules, EIO, [&] {
            return ExpectFailed(KOVACFileSetKeyValue(path.c_str(), "k", "v", nullptr), c.code) ? 0
                                                                                               : 1;
        });
        std::string touched;
        alignas(inotify_event) char events[4096];
        // The descriptor is non-blocking, so the loop drains all queued events and stops when read
        // finds none.
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
            for (char *p = events; p < events + n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(p);
                if (ev->len > 0 && std::string(ev->name) == "new") {
                    touched += (ev->mask & IN_CREATE) != 0 ? "created " : "removed ";
                }
                // Each record is its fixed header followed by a name field of len bytes.
                p += sizeof(inotify_event) + ev->len;
            }
        }
        ::close(watch);
        if (rc == vexo::test::kFilterUnavailable) {
            GTEST_SKIP() << "no seccomp filter under this emulator";
        }
        EXPECT_EQ(rc, 0) << c.name;
        // A rename onto the name raises IN_MOVED_TO, which is not watched, so an empty string
        // means the name was never created empty and never removed.
        EXPECT_EQ(touched, "") << c.name;
        // Only the directory-sync row fails after the rename, so only there does the new file
        // exist. It is removed so that the next row starts with no file.
        if (c.replaced) {
            EXPECT_EQ(ReadFile(path), "k=v\n");
            ::unlink(path.c_str());
        }
        ExpectOnly({});
    }
}

// Open creates the temporary beside the target, which is why two names show. Leaving the scope
// without Commit must remove it and keep the old content. Commit then publishes the new file with
// the given owner and mode.
TEST_F(KeyValueWrite, AbandonedReplacementLeavesNoTrace) {
    const std::string path = dir_ / "f";
    WriteFile(path, "old\n");
    {
        vexo::FileReplace replace;
        ASSERT_EQ(replace.Open(path.c_str()), 0);
        std::fputs("new\n", replace.Stream());
        EXPECT_EQ(dir_.Names().size(), 2u);
    }
    EXPECT_EQ(ReadFile(path), "old\n");
    ExpectOnly({"f"});
    vexo::FileReplace replace;
    ASSERT_EQ(replace.Open(path.c_str()), 0);
    std::fputs("new\n", replace.Stream());
    ASSERT_EQ(replace.Commit(::getuid(), ::getgid(), 0640), 0);
    EXPECT_EQ(ReadFile(path), "new\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ExpectOnly({"f"});
}

}  // namespace
