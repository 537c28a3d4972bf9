// The pre-update re-key of the key vault, end to end through `updater -k pre` on a device
// whose identity the sandbox lays down: the vault file's bytes, mode and owner afterwards,
// and the packages' PKI library copies, which go only after a successful flush.
#include <sys/mount.h>
#include <sodium.h>

#include <cstring>
#include <sys/syscall.h>

#include "vexo_seccomp.hpp"

#include "hooks/hooks.h"
#include "hooks_test_support.hpp"

namespace {

using namespace hooks_test;

const char *const kCopies[] = {
    "/var/packages/Brindlecove/target/lib/libvexopki.so",
    "/var/packages/Brindlecove/target/lib/libvexopki.so.6",
    "/var/packages/Hollowtide/target/lib/libvexopki.so",
    "/var/packages/Hollowtide/target/lib/libvexopki.so.6",
    "/var/packages/Postwick-Server/target/lib/libvexopki.so",
    "/var/packages/Postwick-Server/target/lib/libvexopki.so.6",
    "/var/packages/VelocaneServer/target/lib/libvexopki.so",
    "/var/packages/VelocaneServer/target/lib/libvexopki.so.6",
};
constexpr char kOtherLibrary[] = "/var/packages/Hollowtide/target/lib/libvexopki.so.7";

// The vault directory read-only: the flush cannot open the file.
void ReadOnlyVault() {
    if (::mount(SZD_VAULT, SZD_VAULT, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, SZD_VAULT, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        throw std::runtime_error("read-only vault directory");
    }
}

TEST(VaultReKey, EndToEnd) {
    VEXO_REQUIRE_SANDBOX();
    ASSERT_NE(sodium_init(), -1);
    const vault_test::Device device = ThisDevice();
    const vault_test::Answers answers = vault_test::Reference(device);
    const std::string foreign(VAULT_FILE_BYTES, '\x5a');
    const std::string kLine = "update_vexo_pki_vault_key:N ";
    const std::string kFailed = "hook_execute:N failed to execute action: 23722";

    struct Case {
        const char *name;
        std::string before;  // the vault file laid down
        mode_t mode;
        uid_t uid;
        bool read_only;
        std::string after;  // its bytes afterwards
        std::vector<std::string> lines;
        std::vector<vault_test::Line> vault_lines;  // the vault's own, among the others
        bool copies_gone;
    };
    const Case cases[] = {
        {"legacy vault: re-keyed, the copies go", answers.legacy_vault, 0400, 0, false,
         answers.vault, {}, {}, true},
        // A run after one that re-keyed but never removed the copies removes them.
        {"current vault: skipped, the close step still owns it, the copies go", answers.vault,
         0644, 1000, false, answers.vault, {kLine + "new vault, skip update"}, {}, true},
        {"a vault no key opens: the load fails, nothing changes", foreign, 0400, 0, false, foreign,
         {kLine + "UpdateVexoPKIVaultKey fail (load)", kFailed},
         {{LOG_ERR, "fail to decrypt vault"}}, false},
        {"a flush that cannot write: the copies stay", answers.legacy_vault, 0400, 0, true,
         answers.legacy_vault, {kLine + "UpdateVexoPKIVaultKey fail (flush)", kFailed},
         {{LOG_CRIT, std::string("unable to flush the Vault (open), ") + std::strerror(EROFS)}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vault_test::DeviceSandbox sb(device);
        Fixture &fx = sb.fixture();
        fx.Dir("/initrd").File("/etc.defaults/VERSION", "buildnumber=\"23722\"\n");
        fx.File(SZF_VAULT, c.before, c.mode, c.uid, c.uid);
        for (const char *copy : kCopies) fx.File(copy, "elf").Collect(copy);
        fx.File(kOtherLibrary, "elf").Collect(kOtherLibrary);
        if (c.read_only) fx.prepare = ReadOnlyVault;

        const Result r = RunUpdater(fx, {"-k", "pre"});
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.exit_code(), 0) << r.Describe();
        std::vector<std::string> expected{"hook_execute:N execute hook action for version: 23722"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(EngineLines(r, {"run_hooks", "hook_execute", "update_vexo_pki_vault_key"}),
                  expected);
        for (const auto &line : c.vault_lines) {
            EXPECT_TRUE(r.Logged(line.second, line.first)) << line.second << "\n" << r.Describe();
        }
        const auto &vault = r.File(SZF_VAULT);
        EXPECT_EQ(vault_test::Hex(vault.content), vault_test::Hex(c.after));
        if (!c.read_only) {
            EXPECT_EQ(vault.mode & 07777, 0400u);
            EXPECT_EQ(vault.uid, 0u);
            EXPECT_EQ(vault.gid, 0u);
        }
        for (const char *copy : kCopies) EXPECT_EQ(r.File(copy).exists(), !c.copies_gone) << copy;
        EXPECT_TRUE(r.File(kOtherLibrary).exists());
    }
}

// A package's account that owns its tree points a part of it at the system's own library
// directory: the removal never follows that link, the system's files stay, the log names the
// copy left, and the other packages' copies still go.
TEST(VaultReKey, TheCopiesAreRemovedNeverThroughALinkInAPackagesTree) {
    VEXO_REQUIRE_SANDBOX();
    ASSERT_NE(sodium_init(), -1);
    const vault_test::Device device = ThisDevice();
    const vault_test::Answers answers = vault_test::Reference(device);
    vault_test::DeviceSandbox sb(device);
    Fixture &fx = sb.fixture();
    fx.Dir("/initrd").File("/etc.defaults/VERSION", "buildnumber=\"23722\"\n");
    fx.File(SZF_VAULT, answers.legacy_vault, 0400);
    const char *const kSystem[] = {"/srv/lib/libvexopki.so", "/srv/lib/libvexopki.so.6",
                                   "/srv/lib/lib/libvexopki.so", "/srv/lib/lib/libvexopki.so.6"};
    for (const char *file : kSystem) fx.File(file, "system").Collect(file);
    // Hollowtide's lib and Brindlecove's target are links its account planted.
    fx.Dir("/var/packages/Hollowtide/target", 0755, 1000, 1000)
        .Link("/var/packages/Hollowtide/target/lib", "/srv/lib");
    fx.Dir("/var/packages/Brindlecove", 0755, 1000, 1000)
        .Link("/var/packages/Brindlecove/target", "/srv/lib");
    for (const char *copy : kCopies) {
        if (std::strstr(copy, "Hollowtide") == nullptr && std::strstr(copy, "Brindlecove") == nullptr) {
            fx.File(copy, "elf").Collect(copy);
        }
    }
    const Result r = RunUpdater(fx, {"-k", "pre"});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(r.exit_code(), 0) << r.Describe();
    for (const char *file : kSystem) EXPECT_EQ(r.File(file).content, "system") << file;
    for (const char *copy : kCopies) {
        const bool planted = std::strstr(copy, "Hollowtide") != nullptr ||
                             std::strstr(copy, "Brindlecove") != nullptr;
        if (planted) {
            EXPECT_TRUE(r.Logged(std::string("the library copy ") + copy + " stays"))
                << copy << "\n" << r.Describe();
        } else {
            EXPECT_FALSE(r.File(copy).exists()) << copy;
        }
    }
}

// A flush that put the new vault in place and then failed to sync its directory: the action
// reports the failure, but the vault opens under the current key, so once it is on the disk
// for good the copies go, as after a successful flush.
TEST(VaultReKey, AFlushFailingAfterTheRenameStillRemovesTheCopies) {
    VEXO_REQUIRE_SANDBOX();
    ASSERT_NE(sodium_init(), -1);
    const vault_test::Device device = ThisDevice();
    const vault_test::Answers answers = vault_test::Reference(device);
    vault_test::DeviceSandbox sb(device);
    Fixture &fx = sb.fixture();
    fx.File(SZF_VAULT, answers.legacy_vault, 0400);
    for (const char *copy : kCopies) fx.File(copy, "elf").Collect(copy);
    const Result r = sb.Run([] {
        const int rc = vexo::test::RunWithFailingSyscalls({{SYS_openat, 2, O_DIRECTORY}}, EIO,
                                                          [] { return UpdateVexoPKIVaultKey(); });
        Sandbox::Note("rc", std::to_string(rc));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    if (r.notes.at("rc") == std::to_string(vexo::test::kFilterUnavailable)) {
        GTEST_SKIP() << "no seccomp filter under this emulator";
    }
    EXPECT_EQ(r.notes.at("rc"), "255");
    EXPECT_TRUE(r.Logged("unable to flush the Vault (fsync dir)", LOG_CRIT)) << r.Describe();
    EXPECT_EQ(EngineLines(r, {"update_vexo_pki_vault_key"}),
              std::vector<std::string>{"update_vexo_pki_vault_key:N UpdateVexoPKIVaultKey fail (flush)"});
    EXPECT_EQ(vault_test::Hex(r.File(SZF_VAULT).content), vault_test::Hex(answers.vault));
    for (const char *copy : kCopies) EXPECT_FALSE(r.File(copy).exists()) << copy;
}

}  // namespace
