// The reboot replacement inside the appliance sandbox: the system's reboot, poweroff and halt
// are stand-ins under /sbin (a running system with /initrd, or the installation environment
// without it), the board controller is the flash simulator's /dev/vexobios (its clock answer
// set by the test, its journal showing the schedule that reached it), and the event daemon
// is a real child process named by the pid file. Waits run at once (instant sleep).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "flashsim_fixture.hpp"
#include "vexo_seccomp.hpp"
#include "updater.h"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"

namespace {

using vexo::flashsim::FlashLayout;
using vexo::flashsim::JournalEntry;
using vexo::flashsim::Needs;
using vexo::flashsim::Simulator;
using vexo::flashsim::TestFlash;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// The system's reboot is told apart from the upgrade tool only by content: Describe shows each as
// "file 755 " followed by its text, and kFileReboot and kFileTool are built the same way.
constexpr char kSystemReboot[] = "#!/bin/sh\n# the system's reboot\n";
// The installation environment's poweroff appends one line to kPoweroffCalls each time it runs, so
// RebootMain can count real poweroffs. On a running system poweroff is a link to reboot and
// records nothing.
constexpr char kSystemPoweroff[] = "#!/bin/sh\necho poweroff >> /vexo-test/poweroff.calls\n";
constexpr char kUpgradeTool[] = "#!/bin/sh\n# the upgrade tool\n";
constexpr char kPatchDir[] = "/volume1/patch";
constexpr char kPidFile[] = "/var/run/kestrd.pid";
constexpr char kPoweroffCalls[] = "/vexo-test/poweroff.calls";

// Running lays /initrd and makes poweroff a relative link to reboot. Installation has no /initrd
// and gives poweroff a script of its own.
enum class Env { Running, Installation };

std::string Num(long v) { return std::to_string(v); }

// What is at path, as the tests compare it: "file 755 <content>", "link <target>", "-".
std::string Describe(const char *path) {
    struct stat st {};
    // lstat rather than stat, so a link is reported as a link and not as the file it points to.
    if (::lstat(path, &st) != 0) {
        return "-";
    }
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        // readlink writes no terminating NUL and returns -1 on failure, so only n bytes are used.
        // A failed read gives "link " with an empty target.
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        return "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    char mode[8];
    // Only the permission and special bits are printed, in octal: a mode of 0100755 reads "755",
    // matching the "file 755 " of the expected descriptions.
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("file ") + mode + " " + vexo::test::ReadFile(path);
}

// The four names of the reboot programs, in one line.
std::string Programs() {
    std::string all;
    // The order here is the order of the four-argument Programs below, so a live listing and an
    // expected one compare as whole strings. Each entry, the last included, ends in "; ".
    for (const char *p : {"/sbin/reboot", "/sbin/reboot.bak", "/sbin/poweroff", "/sbin/halt"}) {
        all += std::string(p) + "=" + Describe(p) + "; ";
    }
    return all;
}

std::string Programs(const char *reboot, const char *bak, const char *poweroff,
                     const char *halt) {
    // For example, Programs(kFileReboot, "-", "link /sbin/reboot", "link /sbin/reboot") is what a
    // finished restore must leave: no backup and absolute links.
    return std::string("/sbin/reboot=") + reboot + "; /sbin/reboot.bak=" + bak +
           "; /sbin/poweroff=" + poweroff + "; /sbin/halt=" + halt + "; ";
}

const std::string kFileReboot = std::string("file 755 ") + kSystemReboot;
const std::string kFileTool = std::string("file 755 ") + kUpgradeTool;
const std::string kFilePoweroff = std::string("file 755 ") + kSystemPoweroff;

// The appliance around a scenario: its /sbin programs, the patch directory with the upgrade
// tool, and, when asked, the board controller.
class Appliance {
public:
    // tool: the upgrade tool is in the patch directory; poweroff: the system has its poweroff.
    Appliance(Env env, bool controller, bool tool = true, bool poweroff = true) {
        if (controller) {
            // BindFlash runs only when the simulator started. The tests check flash() with
            // VEXO_REQUIRE_FLASH before running anything.
            if (flash_.Start(FlashLayout::Standard())) vexo::test::BindFlash(fx_, flash_.sim);
        } else {
            // No /dev/vexobios is bound on this path, which is what the "no controller" row of the
            // failure test relies on.
            flash_.Offers(Needs::Sandbox);
        }
        fx_.File("/etc.defaults/vexoinfo.conf", "supportuart2=no\n");
        // /sbin/reboot is always the system's program. poweroff and halt are laid relative to it
        // below, so a replacement changes what they resolve to.
        fx_.File("/sbin/reboot", kSystemReboot, 0755);
        fx_.Dir(kPatchDir).Dir("/vexo-test");
        if (tool) {
            fx_.File(std::string(kPatchDir) + "/updater", kUpgradeTool, 0755);
        }
        if (env == Env::Running) {
            fx_.Dir("/initrd");
            if (poweroff) {
                // The link target is relative ("link reboot"). The restore is expected to write
                // absolute ones ("link /sbin/reboot"), so the expectations show which links a call
                // rewrote.
                fx_.Link("/sbin/poweroff", "reboot");
            }
        } else if (poweroff) {
            fx_.File("/sbin/poweroff", kSystemPoweroff, 0755);
        }
        if (!poweroff) {
            // The host's own poweroff shows through the sandbox's root.
            fx_.prepare = [] { ::unlink("/sbin/poweroff"); };
        }
        // halt is a relative link in both environments. The installation rows expect it untouched
        // by replace and restore alike.
        fx_.Link("/sbin/halt", "reboot");
        // The zone is UTC unless a test relinks it, so a schedule read from local time equals one
        // in UTC.
        fx_.Link("/etc/localtime", "/usr/share/zoneinfo/Etc/UTC");
    }
    // What VEXO_REQUIRE_FLASH checks.
    const TestFlash &flash() const { return flash_; }
    Fixture &fixture() { return fx_; }
    const Simulator &sim() const { return flash_.sim; }
    // One entry for each POWERON request that reached the simulated controller, refused ones
    // included: RebootMain expects the same count with and without a refusal.
    std::vector<JournalEntry> PowerOns() const { return flash_.sim.Journal("vexobios", "POWERON"); }

    // Runs the scenario in the patch directory, with TZ unset so /etc/localtime counts.
    Result Run(const std::function<int()> &scenario) const {
        return Sandbox(fx_).Run([&] {
            ::unsetenv("TZ");
            if (::chdir(kPatchDir) != 0) {
                // A setup failure returns a code of its own (90 here, 91 in the inotify scenario),
                // apart from the 0 or 1 a scenario returns.
                return 90;
            }
            return scenario();
        });
    }

private:
    Fixture fx_;
    TestFlash flash_;
};


std::vector<uint8_t> ScheduleBytes(int minute, int hour) {
    AUTO_POWER_ON s;
    // Zeroed first, so padding and the unused entries compare equal byte for byte with what the
    // updater sent.
    std::memset(&s, 0, sizeof s);
    s.num = 1;
    s.enabled = 1;
    s.rgEntry[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 127};
    const auto *p = reinterpret_cast<const uint8_t *>(&s);
    // The record's raw bytes, the form in which the journal's entries hold it.
    return std::vector<uint8_t>(p, p + sizeof s);
}

TEST(RebootReplacement, ReplaceAndRestoreOnBothSystems) {
    struct Row {
        const char *name;
        Env env;
        std::string replaced, restored;
    } rows[] = {
        // poweroff and halt become real copies of the system's program, later links again.
        {"running system", Env::Running,
         Programs(kFileTool.c_str(), kFileReboot.c_str(), kFileReboot.c_str(), kFileReboot.c_str()),
         Programs(kFileReboot.c_str(), "-", "link /sbin/reboot", "link /sbin/reboot")},
        // Only reboot is handled in the installation environment.
        {"installation environment", Env::Installation,
         Programs(kFileTool.c_str(), kFileReboot.c_str(), kFilePoweroff.c_str(), "link reboot"),
         Programs(kFileReboot.c_str(), "-", kFilePoweroff.c_str(), "link reboot")},
    };
    // On a running system the links would resolve to the tool once reboot is replaced. That is why
    // the replaced row expects poweroff and halt as files holding the system's reboot.
    for (const Row &row : rows) {
        Appliance appliance(row.env, false);
        VEXO_REQUIRE_FLASH(appliance.flash());
        const Result r = appliance.Run([] {
            // Every name removed or moved away from /sbin meanwhile, however briefly.
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, "/sbin", IN_DELETE | IN_MOVED_FROM) < 0) {
                return 91;
            }
            Sandbox::Note("replace", Num(UPDTReplaceRebootBinary()));
            Sandbox::Note("replaced", Programs());
            Sandbox::Note("restore", Num(UPDTRestoreRebootBinary()));
            Sandbox::Note("restored", Programs());
            std::string gone;
            // Aligned so the cast below reads a properly aligned inotify_event.
            alignas(inotify_event) char buf[8192];
            for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
                for (char *p = buf; p < buf + n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(p);
                    // len is 0 for an event about /sbin itself. Otherwise the name is NUL-padded
                    // up to len, and the string stops at the first NUL.
                    const std::string name = e->len > 0 ? e->name : "";
                    // Only the three program names count. Renaming reboot.tmp over reboot queues
                    // IN_MOVED_FROM for "reboot.tmp" alone and no delete of reboot, so an atomic
                    // swap leaves gone empty.
                    if (name == "reboot" || name == "poweroff" || name == "halt") {
                        gone += name + " ";
                    }
                    // Each event takes the fixed header plus len bytes of padded name.
                    p += sizeof(inotify_event) + e->len;
                }
            }
            Sandbox::Note("gone", gone);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        EXPECT_EQ(r.notes.at("replace"), "0") << row.name;
        EXPECT_EQ(r.notes.at("replaced"), row.replaced) << row.name;
        EXPECT_EQ(r.notes.at("restore"), "0") << row.name;
        EXPECT_EQ(r.notes.at("restored"), row.restored) << row.name;
        // No moment without one of the programs.
        EXPECT_EQ(r.notes.at("gone"), "") << row.name;
        EXPECT_TRUE(r.Lines(LOG_ERR).empty()) << row.name << ": " << r.Describe();
    }
}

TEST(RebootReplacement, RefusalsChangeNothing) {
    struct Row {
        const char *name;
        bool saved;  // a saved program is already there
        int (*call)();
        const char *line;
    } rows[] = {
        // A second replacement would move the upgrade tool over the saved system program.
        {"second replacement", true, UPDTReplaceRebootBinary,
         "reboot_replace_binary:N failed to backup reboot binary."},
        {"restore without a saved program", false, UPDTRestoreRebootBinary,
         "reboot_restore_binary:N backup file does not exist."},
    };
    for (const Row &row : rows) {
        Appliance appliance(Env::Running, false);
        VEXO_REQUIRE_FLASH(appliance.flash());
        // The state a finished replacement leaves: the system program at reboot.bak and the tool
        // at reboot. The restore row lays nothing, so there is no backup.
        if (row.saved) {
            appliance.fixture().File("/sbin/reboot.bak", kSystemReboot, 0755);
            appliance.fixture().File("/sbin/reboot", kUpgradeTool, 0755);
        }
        const Result r = appliance.Run([&] {
            const std::string before = Programs();
            Sandbox::Note("rc", Num(row.call()));
            // On a change the note holds the new listing, so the failure message shows what moved.
            Sandbox::Note("unchanged", Programs() == before ? "yes" : Programs());
            return 0;
        });
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        EXPECT_EQ(r.notes.at("rc"), "-1") << row.name;
        EXPECT_EQ(r.notes.at("unchanged"), "yes") << row.name;
        // Exactly one LOG_ERR line, the row's own: a refusal logs nothing else.
        EXPECT_EQ(r.Lines(LOG_ERR), std::vector<std::string>{row.line}) << row.name;
    }
}

// A replacement that fails puts back what it changed, and leaves nothing under the
// temporary names: the system's programs stay as they were (a program it had already
// replaced is a link to reboot again).
TEST(RebootReplacement, AFailedReplacementPutsBackWhatItChanged) {
    struct Row {
        const char *name;
        // Without the tool, the first copy cannot be made and the call returns 1. The later
        // failures return -1.
        bool tool;            // the upgrade tool is in the working directory
        const char *blocked;  // a directory planted at this temporary name
        int replaceResult;
        std::string after;
        const char *line;
    } rows[] = {
        {"the tool's copy fails", false, nullptr, 1,
         Programs(kFileReboot.c_str(), "-", "link reboot", "link reboot"),
         "reboot_replace_binary:N failed to create new reboot."},
        {"poweroff's copy fails", true, "/sbin/poweroff.tmp", -1,
         Programs(kFileReboot.c_str(), "-", "link reboot", "link reboot"),
         "reboot_replace_binary:N failed to create new poweroff."},
        {"halt's copy fails", true, "/sbin/halt.tmp", -1,
         Programs(kFileReboot.c_str(), "-", "link /sbin/reboot", "link reboot"),
         "reboot_replace_binary:N failed to create new halt."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Appliance appliance(Env::Running, false, row.tool);
        VEXO_REQUIRE_FLASH(appliance.flash());
        // A directory planted at the temporary name stops that copy from being written there.
        if (row.blocked != nullptr) appliance.fixture().Dir(row.blocked);
        const Result r = appliance.Run([] {
            Sandbox::Note("replace", Num(UPDTReplaceRebootBinary()));
            Sandbox::Note("after", Programs());
            // The tool's copy at reboot.tmp must be gone after any failure.
            Sandbox::Note("tool_copy", Describe("/sbin/reboot.tmp"));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("replace"), Num(row.replaceResult));
        // In the halt row poweroff was already replaced, so it comes back as the absolute link
        // "link /sbin/reboot". halt itself was never changed and stays "link reboot".
        EXPECT_EQ(r.notes.at("after"), row.after);
        EXPECT_EQ(r.notes.at("tool_copy"), "-");
        EXPECT_EQ(r.Lines(LOG_ERR), std::vector<std::string>{row.line});
    }
}

// A replacement cut off at any step (this version's steps, or an earlier version's, which
// left no /sbin/reboot at all) is put right by the restore.
TEST(RebootReplacement, ARestorePutsRightAReplacementThatStoppedHalfWay) {
    const std::string copy = std::string(kSystemReboot);
    struct Row {
        const char *name;
        // Runs as the fixture's prepare, laying the half-done state before the scenario starts.
        std::function<void()> stopped;  // lays the state where the replacement stopped
    } rows[] = {
        {"after saving the program",
         [] {
             // A hard link leaves reboot and reboot.bak as one file, both still holding the
             // system's program.
             if (::link("/sbin/reboot", "/sbin/reboot.bak") != 0) throw std::runtime_error("link");
             vexo::test::WriteFile("/sbin/reboot.tmp", kUpgradeTool);
         }},
        {"after replacing poweroff",
         [] {
             if (::link("/sbin/reboot", "/sbin/reboot.bak") != 0) throw std::runtime_error("link");
             vexo::test::WriteFile("/sbin/reboot.tmp", kUpgradeTool);
             ::unlink("/sbin/poweroff");
             vexo::test::WriteFile("/sbin/poweroff", kSystemReboot);
             ::chmod("/sbin/poweroff", 0755);
             vexo::test::WriteFile("/sbin/halt.tmp", kSystemReboot);
         }},
        {"an earlier version's state without /sbin/reboot",
         [] {
             // No /sbin/reboot is left, and poweroff, a link to it, is removed too. The restore
             // has to rebuild both from reboot.bak.
             if (::rename("/sbin/reboot", "/sbin/reboot.bak") != 0) {
                 throw std::runtime_error("rename");
             }
             ::unlink("/sbin/poweroff");
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Appliance appliance(Env::Running, false);
        VEXO_REQUIRE_FLASH(appliance.flash());
        appliance.fixture().prepare = row.stopped;
        const Result r = appliance.Run([] {
            Sandbox::Note("restore", Num(UPDTRestoreRebootBinary()));
            Sandbox::Note("restored", Programs());
            std::string left;
            // left names every temporary file still there. The restore must clear them all.
            for (const char *t : {"/sbin/reboot.tmp", "/sbin/poweroff.tmp", "/sbin/halt.tmp"}) {
                if (Describe(t) != "-") left += t;
            }
            Sandbox::Note("left", left);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("restore"), "0");
        EXPECT_EQ(r.notes.at("restored"),
                  Programs(kFileReboot.c_str(), "-", "link /sbin/reboot", "link /sbin/reboot"));
        EXPECT_EQ(r.notes.at("left"), "");
        EXPECT_TRUE(r.Lines(LOG_ERR).empty()) << r.Describe();
    }
}

TEST(PowerOnAfterReboot, InstallationEnvironmentReadsTheControllersClock) {
    struct Row {
        // Worked example: 30 58 10 gives 58 plus one minute, plus one more because the seconds are
        // above 29, which is 60, so 0 of hour 11. 29 58 10 gives only 59 of hour 10.
        int second, minute, hour;
        int onMinute, onHour;
    } rows[] = {
        {10, 59, 23, 0, 0},   // one minute ahead, past midnight
        {30, 59, 23, 1, 0},   // seconds above 29 add a minute
        {29, 58, 10, 59, 10},
        {30, 58, 10, 0, 11},
        {0, 0, 0, 1, 0},
    };
    for (const Row &row : rows) {
        Appliance appliance(Env::Installation, true);
        VEXO_REQUIRE_FLASH(appliance.flash());
        const std::string clock =
            "clock " + Num(row.second) + " " + Num(row.minute) + " " + Num(row.hour);
        // Control returns 0 when the simulator took the clock reading.
        ASSERT_EQ(appliance.sim().Control(clock), 0);
        const Result r = appliance.Run([] { return UPDTSchedulePowerOn() == 0 ? 0 : 1; });
        ASSERT_TRUE(r.ok()) << clock << ": " << r.Describe();
        const auto power = appliance.PowerOns();
        // Exactly one schedule reached the controller, whatever the clock said.
        ASSERT_EQ(power.size(), 1u) << clock;
        EXPECT_EQ(power[0].bytes, ScheduleBytes(row.onMinute, row.onHour)) << clock;
    }
}

TEST(PowerOnAfterReboot, RunningSystemReadsLocalTime) {
    Appliance appliance(Env::Running, true);
    VEXO_REQUIRE_FLASH(appliance.flash());
    // Local time half an hour off UTC: the schedule reaches the controller in UTC.
    appliance.fixture().Link("/etc/localtime", "/usr/share/zoneinfo/Asia/Kolkata");
    const Result r = appliance.Run([] {
        // The clock is read on both sides of the call because the second may tick during it.
        const time_t before = ::time(nullptr);
        const int rc = UPDTSchedulePowerOn();
        const time_t after = ::time(nullptr);
        Sandbox::Note("before", Num(before));
        Sandbox::Note("after", Num(after));
        return rc == 0 ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const auto power = appliance.PowerOns();
    ASSERT_EQ(power.size(), 1u);
    // Two minutes ahead, three from half a minute on: the same in UTC, as the zone is a whole
    // number of minutes off it. Either end of the call may have been the moment read.
    std::vector<std::vector<uint8_t>> expected;
    for (const char *moment : {"before", "after"}) {
        const time_t t = std::atol(r.notes.at(moment).c_str());
        struct tm utc {};
        ::gmtime_r(&t, &utc);
        // For example, t at 10:58:45 UTC has tm_sec 45, so on is t+180, 11:01:45, and the schedule
        // is minute 1 of hour 11.
        const time_t on = t + 120 + (utc.tm_sec > 29 ? 60 : 0);
        ::gmtime_r(&on, &utc);
        expected.push_back(ScheduleBytes(utc.tm_min, utc.tm_hour));
    }
    // Either end of the call is accepted as the moment the updater read.
    EXPECT_TRUE(power[0].bytes == expected[0] || power[0].bytes == expected[1]);
}

TEST(PowerOnAfterReboot, FailuresAreReportedAndNothingIsScheduled) {
    struct Row {
        const char *name;
        bool controller;
        // A command sent to the simulator before the run. It is nullptr when there is no
        // controller to send it to.
        const char *control;
        const char *line;
    } rows[] = {
        {"no controller", false, nullptr, "reboot_schedule_power_on:N Failed to get device."},
        {"clock unread", true, "result vexobios 0xC0074B05 EIO",
         "reboot_schedule_power_on:N Failed to get current time."},
        // A reading past the clock's range is no time to schedule from.
        {"clock out of range", true, "clock 10 60 23",
         "reboot_schedule_power_on:N Failed to get current time."},
        {"schedule refused", true, "result vexobios 0xC1344B13 EIO",
         "reboot_schedule_power_on:N Failed to set next power-on. please do it manually."},
    };
    for (const Row &row : rows) {
        Appliance appliance(Env::Installation, row.controller);
        VEXO_REQUIRE_FLASH(appliance.flash());
        if (row.control != nullptr) {
            ASSERT_EQ(appliance.sim().Control(row.control), 0) << row.name;
        }
        // Here the scenario succeeds only when the call reports failure with -1.
        const Result r = appliance.Run([] { return UPDTSchedulePowerOn() == -1 ? 0 : 1; });
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        EXPECT_EQ(r.Lines(LOG_ERR), std::vector<std::string>{row.line}) << row.name;
        if (row.controller) {
            for (const auto &p : appliance.PowerOns()) {
                // A POWERON may reach the journal, but none may have been accepted.
                EXPECT_NE(p.result, "0") << row.name << ": a schedule was taken";
            }
        }
    }
}

TEST(PowerOnAfterReboot, WaitsForTheEventDaemonAndEndsIt) {
    enum class Daemon { None, Gone, Garbage, Stays };
    // The text as the updater logs it, its spelling included.
    const std::string wait = "reboot_schedule_power_on:N Waiting for kestrd terminatation --- ";
    struct Row {
        const char *name;
        Daemon daemon;
        std::vector<std::string> lines;
    } rows[] = {
        {"no pid file", Daemon::None, {}},
        {"daemon already gone", Daemon::Gone, {}},
        {"no pid in the file", Daemon::Garbage, {}},
        {"daemon stays", Daemon::Stays,
         {wait + "5", wait + "4", wait + "3", wait + "2", wait + "1",
          "reboot_schedule_power_on:N Send SIGKILL to Kestrd"}},
    };
    for (const Row &row : rows) {
        Appliance appliance(Env::Installation, true);
        VEXO_REQUIRE_FLASH(appliance.flash());
        // The five waits of the Stays row take no real time.
        appliance.fixture().instant_sleep = true;
        const Result r = appliance.Run([&] {
            pid_t daemon = -1;
            if (row.daemon == Daemon::Gone || row.daemon == Daemon::Stays) {
                // Gone and Stays both fork a real child whose pid goes into the pid file.
                daemon = ::fork();
                if (daemon == 0) {
                    if (row.daemon == Daemon::Stays) {
                        for (;;) {
                            ::pause();
                        }
                    }
                    ::_exit(0);
                }
                if (row.daemon == Daemon::Gone) {
                    ::waitpid(daemon, nullptr, 0);
                }
                vexo::test::WriteFile(kPidFile, Num(daemon) + "\n");
            } else if (row.daemon == Daemon::Garbage) {
                // A pid file holding no number.
                vexo::test::WriteFile(kPidFile, "kestrd\n");
            }
            const int rc = UPDTSchedulePowerOn();
            if (row.daemon == Daemon::Stays) {
                int status = 0;
                // Unkilled, it would never end: the sandbox's timeout tells.
                ::waitpid(daemon, &status, 0);
                Sandbox::Note("signal", WIFSIGNALED(status) ? Num(WTERMSIG(status)) : "none");
            }
            return rc == 0 ? 0 : 1;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        EXPECT_EQ(r.Lines(LOG_ERR), row.lines) << row.name;
        if (row.daemon == Daemon::Stays) {
            EXPECT_EQ(r.notes.at("signal"), Num(SIGKILL));
        }
        // In every row the schedule still reaches the controller once, whatever happened to the
        // daemon.
        EXPECT_EQ(appliance.PowerOns().size(), 1u) << row.name;
    }
}

TEST(RebootMain, OnlyTheNameRebootSchedulesAndPowersOff) {
    struct Row {
        const char *path;
        int result;
        bool powersOff;
    } rows[] = {
        {nullptr, -1, false},
        {"updater", 1, false},
        {"/volume1/patch/updater", 1, false},
        {"rebooter", 1, false},
        {"/sbin/reboot/", 1, false},
        {"/sbin/reboot", 0, true},
        {"reboot", 0, true},
    };
    for (bool refused : {false, true}) {
        Appliance appliance(Env::Installation, true);
        VEXO_REQUIRE_FLASH(appliance.flash());
        // With the controller refusing the schedule, the reboot names still return 0 but must not
        // power off.
        if (refused) {
            // Without a power-on to come the machine is not powered off.
            ASSERT_EQ(appliance.sim().Control("result vexobios 0xC1344B13 EIO"), 0);
        }
        const Result r = appliance.Run([&] {
            for (const Row &row : rows) {
                const int rc = UPDTRebootMain(row.path);
                // The record is removed after each row, so each row sees only its own poweroff.
                const std::string calls = vexo::test::ReadFile(kPoweroffCalls);
                ::unlink(kPoweroffCalls);
                // Notes are keyed by path, "NULL" standing for the null row.
                Sandbox::Note(row.path != nullptr ? row.path : "NULL", Num(rc) + " " + calls);
            }
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        size_t scheduled = 0;
        for (const Row &row : rows) {
            const std::string off = row.powersOff && !refused ? "poweroff\n" : "";
            EXPECT_EQ(r.notes.at(row.path != nullptr ? row.path : "NULL"),
                      Num(row.result) + " " + off)
                << (row.path != nullptr ? row.path : "NULL") << (refused ? " (refused)" : "");
            // Counted in both passes: a refused schedule still reaches the journal as a POWERON.
            scheduled += row.powersOff ? 1 : 0;
        }
        EXPECT_EQ(appliance.PowerOns().size(), scheduled);
        const auto lines = r.Lines(LOG_ERR);
        // Exactly one such line, from the null row; the other names log no invalid parameter.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "reboot_main:N Invalid parameter."), 1)
            << r.Describe();
    }
}

}  // namespace
