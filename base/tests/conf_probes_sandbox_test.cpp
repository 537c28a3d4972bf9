// The probes read the appliance's fixed paths and keep their answers for the life of the
// process: each scenario runs in the appliance sandbox, and each process that must start
// with empty caches is a fresh fork of a scenario that has not probed yet.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <cstdlib>

#include "kovac.h"
#include "vexo_seccomp.hpp"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::ExitCodeInChild;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr const char *kDefaults = "/etc.defaults/vexoinfo.conf";
constexpr const char *kConf = "/etc/vexoinfo.conf";

void Write(const char *path, const std::string &content) {
    std::ofstream(path, std::ios::trunc) << content;
}

TEST(ConfProbes, ModelKeysOfTheDefaultsFile) {
    VEXO_REQUIRE_SANDBOX();
    struct Row {
        const char *name;
        const char *defaults;  // nullptr: no file
        int portcrate, raid, uart2;
    } rows[] = {
        {"upper-case yes", "portcrate=YES\nsupportraid=YES\nsupportuart2=YES\n", 1, 1, 0},
        {"lower-case yes", "portcrate=yes\nsupportraid=\"yes\"\nsupportuart2=yes\n", 1, 1, 1},
        {"trailing space is trimmed", "portcrate=yes \nsupportraid=Yes\t\nsupportuart2=yes \n", 1,
         1, 1},
        {"too long for the short read", "portcrate=yes please\nsupportraid=yesyes\n"
                                        "supportuart2=yes please\n", 0, 0, 0},
        {"no", "portcrate=no\nsupportraid=no\nsupportuart2=no\n", 0, 0, 0},
        {"keys absent", "unique=\"vexo_x86\"\n", 0, 0, 0},
        {"no file", nullptr, 0, 0, 0},
    };
    for (const Row &row : rows) {
        Fixture fx;
        fx.Dir("/etc.defaults");
        if (row.defaults != nullptr) {
            fx.File(kDefaults, row.defaults);
        }
        const Result r = Sandbox(fx).Run([&] {
            const auto probe = [] {
                return std::to_string(KOVACConfIsPortcrate() * 100 + KOVACConfSupportRaid() * 10 +
                                      KOVACConfSupportUart2());
            };
            // The scenario itself never probes: each child starts with empty caches.
            const int first = ExitCodeInChild([&] {
                const std::string answer = probe();
                Sandbox::Note("first", answer);
                // Answers are kept for the process's life: a change of the file is not seen.
                Write(kDefaults, answer == "0" ? "portcrate=yes\nsupportraid=yes\nsupportuart2=yes\n"
                                               : "portcrate=no\n");
                Sandbox::Note("again", probe());
                return 0;
            });
            const int fresh = ExitCodeInChild([&] {
                Sandbox::Note("fresh", probe());
                return 0;
            });
            return first == 0 && fresh == 0 ? 0 : 1;
        });
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        const std::string expect = std::to_string(row.portcrate * 100 + row.raid * 10 + row.uart2);
        EXPECT_EQ(r.notes.at("first"), expect) << row.name;
        EXPECT_EQ(r.notes.at("again"), expect) << row.name;
        // A new process reads the changed file.
        EXPECT_NE(r.notes.at("fresh"), expect) << row.name;
    }
}

TEST(ConfProbes, DefaultsKeyIsYesReadsFiveBytesAtMost) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(kDefaults, "a=yes\nb=YES\nc=yess\nd=\"\"\ne=no\na=no\n");
    const Result r = Sandbox(fx).Run([] {
        const int got = KOVACConfDefaultsKeyIsYes("a") * 10000 + KOVACConfDefaultsKeyIsYes("b") * 1000 +
                        KOVACConfDefaultsKeyIsYes("c") * 100 + KOVACConfDefaultsKeyIsYes("d") * 10 +
                        KOVACConfDefaultsKeyIsYes("e");
        return got == 11000 && KOVACConfDefaultsKeyIsYes(nullptr) == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.ok()) << r.Describe();
}

TEST(ConfProbes, DualHeadLeavesAMarkerForLaterProcesses) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(kDefaults, "support_dual_head=\"yes\"\n").Collect("/tmp/.dualhead").Collect(
        "/tmp/.not.dualhead");
    const Result r = Sandbox(fx).Run([] {
        const int first = ExitCodeInChild([] {
            const int a = KOVACConfSupportDualHead();
            Write(kDefaults, "support_dual_head=\"no\"\n");
            const int b = KOVACConfSupportDualHead();  // kept for the process's life
            return a * 10 + b;
        });
        // The file says no now: only the marker can answer yes.
        const int later = ExitCodeInChild([] { return KOVACConfSupportDualHead(); });
        return first == 11 && later == 1 ? 0 : 1;
    });
    EXPECT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File("/tmp/.dualhead").type, vexo::test::FileState::Regular);
    EXPECT_EQ(r.File("/tmp/.dualhead").content, "");
    EXPECT_FALSE(r.File("/tmp/.not.dualhead").exists());
}

TEST(ConfProbes, DualHeadMarkersDecideBeforeTheFile) {
    VEXO_REQUIRE_SANDBOX();
    struct Row {
        const char *name;
        bool yes, no;
        const char *value;
        int answer;
        const char *created;  // marker made by the probe, or nullptr
    } rows[] = {
        {"both markers: the positive one wins", true, true, "no", 1, nullptr},
        {"negative marker", false, true, "yes", 0, nullptr},
        {"positive marker", true, false, "no", 1, nullptr},
        {"no marker, file says no", false, false, "no", 0, "/tmp/.not.dualhead"},
        {"no marker, no key", false, false, nullptr, 0, "/tmp/.not.dualhead"},
    };
    for (const Row &row : rows) {
        Fixture fx;
        if (row.yes) fx.File("/tmp/.dualhead", "");
        if (row.no) fx.File("/tmp/.not.dualhead", "");
        if (row.value != nullptr) {
            fx.File(kDefaults, std::string("support_dual_head=") + row.value + "\n");
        }
        fx.Collect("/tmp");
        const Result r = Sandbox(fx).Run([] { return KOVACConfSupportDualHead(); });
        ASSERT_TRUE(r.exited()) << row.name << ": " << r.Describe();
        EXPECT_EQ(r.exit_code(), row.answer) << row.name;
        std::vector<std::string> expect;
        if (row.yes || (row.created != nullptr && std::string(row.created) == "/tmp/.dualhead"))
            expect.emplace_back(".dualhead");
        if (row.no || row.created != nullptr) expect.emplace_back(".not.dualhead");
        std::vector<std::string> markers;
        for (const std::string &e : r.File("/tmp").entries) {
            if (e == ".dualhead" || e == ".not.dualhead") markers.push_back(e);
        }
        EXPECT_EQ(markers, expect) << row.name;
    }
}

TEST(ConfProbes, MarkerThatCannotBeMadeIsLoggedAndTheAnswerStands) {
    VEXO_REQUIRE_SANDBOX();
    // A /tmp where nothing can be made: the answer stands and the failure is logged.
    Fixture fx;
    fx.File(kDefaults, "support_dual_head=yes\n").File(kConf, "runsystemdr=no\n");
    fx.Mount("vexo-tmp", "/tmp", "tmpfs", MS_RDONLY, "size=64k,mode=1777");
    const Result r = Sandbox(fx).Run([] {
        return KOVACConfSupportDualHead() * 10 + KOVACConfSystemdrRunning();
    });
    ASSERT_TRUE(r.exited()) << r.Describe();
    EXPECT_EQ(r.exit_code(), 10);
    EXPECT_TRUE(r.LoggedAt("conf_support_dual_head", "Failed to touch '/tmp/.dualhead'"))
        << r.Describe();
    EXPECT_TRUE(r.LoggedAt("conf_systemdr_running", "Failed to touch '/tmp/.systemdr.not.running'"))
        << r.Describe();
    EXPECT_TRUE(r.LoggedAt("file_touch", "file exist: /tmp/.dualhead, errno=Read-only file system"))
        << r.Describe();
}

// A dangling link at each marker does not count and is never followed: it gives way to
// root's own marker.
TEST(ConfProbes, APlantedLinkGivesWayToRootsOwnMarker) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(kDefaults, "support_dual_head=yes\n")
        .File(kConf, "runsystemdr=no\n")
        .Link("/tmp/.dualhead", "/run/planted")
        .Link("/tmp/.systemdr.not.running", "/run/planted-too")
        .Collect("/run/planted")
        .Collect("/run/planted-too")
        .Collect("/tmp/.dualhead")
        .Collect("/tmp/.systemdr.not.running");
    const Result r = Sandbox(fx).Run([] {
        return KOVACConfSupportDualHead() * 10 + KOVACConfSystemdrRunning();
    });
    ASSERT_TRUE(r.exited()) << r.Describe();
    EXPECT_EQ(r.exit_code(), 10);
    EXPECT_FALSE(r.File("/run/planted").exists());
    EXPECT_FALSE(r.File("/run/planted-too").exists());
    for (const char *marker : {"/tmp/.dualhead", "/tmp/.systemdr.not.running"}) {
        EXPECT_EQ(r.File(marker).type, vexo::test::FileState::Regular) << marker;
        EXPECT_EQ(r.File(marker).uid, 0u) << marker;
        EXPECT_EQ(r.File(marker).mode & 022, 0u) << marker;
    }
}

// Anyone may create names in /tmp: a marker counts only as a regular file that root owns.
// Planted by another user, or as a link to root's own regular file, it reads as absent and
// the configuration answers.
TEST(ConfProbes, MarkersCountOnlyAsRootsOwnRegularFiles) {
    VEXO_REQUIRE_SANDBOX();
    struct Row {
        const char *marker;
        const char *file;     // the configuration file the probe reads
        const char *content;  // its content, saying the opposite of the marker
        bool dualHead;        // which probe
        int answer;
    } rows[] = {
        {"/tmp/.dualhead", kDefaults, "support_dual_head=no\n", true, 0},
        {"/tmp/.not.dualhead", kDefaults, "support_dual_head=yes\n", true, 1},
        {"/tmp/.systemdr.running", kConf, "runsystemdr=no\n", false, 0},
        {"/tmp/.systemdr.not.running", kConf, "runsystemdr=yes\n", false, 1},
    };
    for (const Row &row : rows) {
        for (const bool asLink : {false, true}) {
            Fixture fx;
            fx.File(row.file, row.content);
            if (asLink) {
                fx.File("/etc/root-marker", "").Link(row.marker, "/etc/root-marker");
            } else {
                fx.File(row.marker, "", 0644, 65534, 65534);
            }
            const bool dualHead = row.dualHead;
            const Result r = Sandbox(fx).Run([dualHead] {
                return dualHead ? KOVACConfSupportDualHead() : KOVACConfSystemdrRunning();
            });
            ASSERT_TRUE(r.exited()) << row.marker << ": " << r.Describe();
            EXPECT_EQ(r.exit_code(), row.answer)
                << row.marker << (asLink ? " as a link" : " owned by another user");
        }
    }
}

TEST(ConfProbes, SystemdrIsAskedAnewButMarkersAnswerFirst) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Collect("/tmp/.systemdr.running").Collect("/tmp/.systemdr.not.running");
    const Result r = Sandbox(fx).Run([] {
        // No markers and no key: no, and the negative marker is made.
        const int a = KOVACConfSystemdrRunning();
        const bool negative = ::access("/tmp/.systemdr.not.running", F_OK) == 0;
        Write(kConf, "runsystemdr=yes\n");
        const int b = KOVACConfSystemdrRunning();  // the marker answers
        ::unlink("/tmp/.systemdr.not.running");
        const int c = KOVACConfSystemdrRunning();  // no cache: the file answers now
        return a == 0 && negative && b == 0 && c == 1 ? 0 : 1;
    });
    EXPECT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File("/tmp/.systemdr.running").type, vexo::test::FileState::Regular);
    EXPECT_FALSE(r.File("/tmp/.systemdr.not.running").exists());
    for (const auto &line : r.log) {
        EXPECT_NE(line.priority, LOG_ERR) << r.Describe();
    }
}

// The serial-line set-up works on any open terminal: a pseudo-terminal stands in for the
// appliance's second serial line.
TEST(Uart2TtySetup, Sets9600Baud8N1RawAndKeepsInputAndOutputModes) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int line = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(line, &before), 0);
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB |
                     CRTSCTS;
    before.c_lflag |= ECHO | ICANON | ISIG;
    ::cfsetispeed(&before, B38400);
    ::cfsetospeed(&before, B38400);
    ASSERT_EQ(::tcsetattr(line, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(line, &before), 0);

    EXPECT_EQ(KOVACUart2TtySetup(line), 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(line, &after), 0);
    EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    ::close(line);
    ::close(master);
}

TEST(Uart2TtySetup, FailsForBadDescriptorAndForWhatIsNoTerminal) {
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(KOVACUart2TtySetup(-1), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    // A line whose attributes cannot be set is a failure, not a quiet success.
    char path[] = "/tmp/kovac-test-tty.XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    EXPECT_EQ(KOVACUart2TtySetup(file), -1);
    EXPECT_EQ(KOVACErrGet(), 0x8100);
    EXPECT_STREQ(KOVACErrFileGet(), "uart2_tty_setup");
    ::close(file);
}

}  // namespace
