// The hook modes: one hook row against the installed build and its action's outcome, and
// `updater -k pre` / `-k post` end to end with the real actions, whose outcomes come from the
// cluster tool's stand-in and the vault on the device.
#include <sodium.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>

#include "hooks/hooks.h"
#include "hooks_test_support.hpp"
#include "vexo_seccomp.hpp"

namespace {

using namespace hooks_test;

int Succeeds() { return 0; }
int FailsMinusOne() { return -1; }
int FailsSeven() { return 7; }
// The action dies by SIGKILL before it can return, so the hook reports 128 + 9 = 137 and logs the
// signal.
int Killed() {
    ::raise(SIGKILL);
    return 0;
}

// Only these sources' lines are compared, in order. Any other engine output is ignored, but a
// stray or missing line from these fails the case.
const std::vector<std::string> kHookSources = {"run_hooks", "hook_execute", "hook_ha_pre",
                                               "update_vexo_pki_vault_key"};

// A max_build of 0 runs the action on every build. Otherwise it runs only when the build, compared
// unsigned, is at most max_build. A build past the cap is skipped with no line and result 0.
TEST(HookExecute, BuildsAndOutcomes) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        uint32_t max_build;
        uint32_t build;
        HOOK_ACTION action;
        int result;
        std::vector<std::string> lines;
    };
    // The version printed is the entry's max_build, not the build: the case on build 0 with cap
    // 23722 logs 23722. The line appears only for a capped entry.
    const std::string kRunning = "hook_execute:N execute hook action for version: 23722";
    const Case cases[] = {
        {"every build, success", 0, 23723, Succeeds, 0, {}},
        {"every build, -1 becomes exit status 255", 0, 0, FailsMinusOne, 255,
         {"hook_execute:N failed to execute action: 0"}},
        {"up to 23722 on build 0", 23722, 0, FailsSeven, 7,
         {kRunning, "hook_execute:N failed to execute action: 23722"}},
        {"up to 23722 on build 23722", 23722, 23722, Succeeds, 0, {kRunning}},
        {"up to 23722 on build 23723: skipped silently", 23722, 23723, FailsMinusOne, 0, {}},
        {"a build read as -1 is the largest unsigned build", 23722, 0xFFFFFFFFu, FailsMinusOne, 0,
         {}},
        {"an action killed by a signal fails", 0, 0, Killed, 128 + SIGKILL,
         {"hook_execute:N hook action killed by signal 9",
          "hook_execute:N failed to execute action: 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario returns 0 only when UPDTHookExecute gives the case's result, so a wrong
        // result shows up as a failed run rather than a log mismatch.
        const Result r = Sandbox(Fixture{}).Run([&] {
            const HOOK_ENTRY entry = {c.max_build, c.action, HOOK_TYPE_HARD};
            return UPDTHookExecute(&entry, c.build) == c.result ? 0 : 10;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(EngineLines(r, kHookSources), c.lines);
    }
}

TEST(HookExecute, NoEntryAndAnIgnoredChildSignal) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        // A null entry is refused with -1 and "bad parameter", before any action runs.
        if (UPDTHookExecute(nullptr, 0) != -1) return 10;
        // Started with SIGCHLD ignored, a failing action must still read as a failure, and
        // the caller's action is given back.
        ::signal(SIGCHLD, SIG_IGN);
        const HOOK_ENTRY entry = {0, FailsMinusOne, HOOK_TYPE_HARD};
        if (UPDTHookExecute(&entry, 0) != 255) return 11;
        struct sigaction now {};
        ::sigaction(SIGCHLD, nullptr, &now);
        return now.sa_handler == SIG_IGN ? 0 : 12;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(EngineLines(r, kHookSources),
              (std::vector<std::string>{"hook_execute:N bad parameter",
                                        "hook_execute:N failed to execute action: 0"}));
}

// A wait that fails leaves the action's outcome unknown: a failure, with its reason.
TEST(HookExecute, AFailedWaitIsAFailure) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        // Every wait4 fails with EIO under the seccomp filter. A hook that would otherwise succeed
        // must then return -1. rc is the lambda's own 0 or 10, or kFilterUnavailable.
        const int rc = vexo::test::RunWithFailingSyscalls({{SYS_wait4}}, EIO, [] {
            const HOOK_ENTRY entry = {0, Succeeds, HOOK_TYPE_HARD};
            return UPDTHookExecute(&entry, 0) == -1 ? 0 : 10;
        });
        Sandbox::Note("rc", std::to_string(rc));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // Where no filter can be installed, nothing was tested, so the case is skipped rather than
    // failed.
    if (r.notes.at("rc") == std::to_string(vexo::test::kFilterUnavailable)) {
        GTEST_SKIP() << "no seccomp filter under this emulator";
    }
    EXPECT_EQ(r.notes.at("rc"), "0");
    EXPECT_EQ(EngineLines(r, kHookSources),
              (std::vector<std::string>{
                  "hook_execute:N failed to wait for hook action [Input/output error]",
                  "hook_execute:N failed to execute action: 0"}));
}

// The cluster action's outcome, made by the cluster tool's answer to "--status".
enum class Cluster { Stopped, NoStatus, ToolKillsAction };
// The vault on the device: written under the older key, or opened by no key.
enum class VaultFile { Legacy, Foreign };

TEST(HookModes, EndToEnd) {
    VEXO_REQUIRE_SANDBOX();
    ASSERT_NE(sodium_init(), -1);
    const vault_test::Device device = ThisDevice();
    const vault_test::Answers answers = vault_test::Reference(device);
    const std::string foreign(VAULT_FILE_BYTES, '\x5a');

    struct Case {
        const char *name;
        const char *kind;
        const char *build;  // nullptr: no VERSION file
        Cluster cluster;
        VaultFile vault;
        int exit_code;
        std::vector<std::string> lines;
        bool rekeyed;
    };
    const std::string kVaultRuns = "hook_execute:N execute hook action for version: 23722";
    // With no VERSION file, every hook runs. Build 23723 is past the vault hook's 23722 cap, so it
    // logs nothing. The post mode runs none of these pre-hooks, even with a cluster tool that
    // gives no status.
    const Case cases[] = {
        {"no build number: every hook runs, the vault is re-keyed", "pre", nullptr,
         Cluster::Stopped, VaultFile::Legacy, 0,
         {"run_hooks:N Failed to get buildnum from /etc.defaults/VERSION", kVaultRuns}, true},
        {"build 0: a failing cluster action stops the hooks with 255", "pre", "0",
         Cluster::NoStatus, VaultFile::Legacy, 255,
         {"hook_ha_pre:N Failed to get HA status", "hook_execute:N failed to execute action: 0",
          "run_hooks:N upgrade flow is interruptted by hard type pre-hook, err=255"},
         false},
        {"build 23722: a killed cluster action stops the hooks", "pre", "23722",
         Cluster::ToolKillsAction, VaultFile::Legacy, 137,
         {"hook_execute:N hook action killed by signal 9",
          "hook_execute:N failed to execute action: 0",
          "run_hooks:N upgrade flow is interruptted by hard type pre-hook, err=137"},
         false},
        {"build 23722: a failing re-key is only logged", "pre", "23722", Cluster::Stopped,
         VaultFile::Foreign, 0,
         {kVaultRuns, "update_vexo_pki_vault_key:N UpdateVexoPKIVaultKey fail (load)",
          "hook_execute:N failed to execute action: 23722"},
         false},
        {"build 23723: no re-key and no line", "pre", "23723", Cluster::Stopped,
         VaultFile::Legacy, 0, {}, false},
        {"post on build 23722", "post", "23722", Cluster::NoStatus, VaultFile::Legacy, 0, {},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vault_test::DeviceSandbox sb(device);
        Fixture &fx = sb.fixture();
        fx.Dir("/initrd");
        // The foreign vault keeps its bytes in every case, since no key opens it.
        const std::string before = c.vault == VaultFile::Legacy ? answers.legacy_vault : foreign;
        fx.File(SZF_VAULT, before, 0400);
        if (c.build != nullptr) {
            fx.File("/etc.defaults/VERSION", std::string("buildnumber=\"") + c.build + "\"\n");
        }
        // The two marker files make the cluster look running, so the cluster pre-hook asks the
        // tool. Stopped lays neither marker and no tool. "exit 0" prints no status, giving 255.
        // "kill -KILL $PPID" kills the action process that ran the tool, giving 137.
        if (c.cluster != Cluster::Stopped) {
            fx.File("/tmp/.ha.running", "").File("/tmp/ha_role_active", "");
            StandIn(fx, SZF_HA_TOOL, "vexoha",
                    c.cluster == Cluster::ToolKillsAction ? "kill -KILL $PPID\n" : "exit 0\n");
        }
        const Result run = RunUpdater(fx, {"-k", c.kind});
        ASSERT_TRUE(run.error.empty()) << run.Describe();
        // A cluster failure stops the pre-hooks with its status before the vault action. A failing
        // re-key is only logged, so the exit stays 0.
        EXPECT_EQ(run.exit_code(), c.exit_code) << run.Describe();
        EXPECT_EQ(EngineLines(run, kHookSources), c.lines) << run.Describe();
        const auto &vault = run.File(SZF_VAULT);
        EXPECT_EQ(vault_test::Hex(vault.content),
                  vault_test::Hex(c.rekeyed ? answers.vault : before));
        // Re-keyed or untouched, the vault stays 0400 and root's.
        EXPECT_EQ(vault.mode & 07777, 0400u);
        EXPECT_EQ(vault.uid, 0u);
    }
}

}  // namespace
