// The cluster's daemons, its enabled interfaces, the binding status file and markers, its
// own addresses, the tools' environment and the queue file's first line, in the sandbox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cluster_tools.hpp"
#include "ha_internal.h"
#include "ha_test_support.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"

namespace {

using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;
namespace cl = vexo::test::cluster;

// One row per daemon layout; answers holds the expected results of the corosync, pacemaker and
// cluster checks as three digits.
struct DaemonCase {
    const char *name;
    bool corosync;   // a live process in its pid file
    bool pacemaker;
    bool stale;      // the other pid files name a process that has ended
    const char *answers;  // corosync, pacemaker, cluster
};

TEST(HAIsClusterRunning, DaemonsFromTheirPidFiles) {
    VEXO_REQUIRE_SANDBOX();
    const DaemonCase cases[] = {
        {"both alive", true, true, false, "111"},
        {"corosync only", true, false, false, "100"},
        {"pacemaker only, corosync's pid file stale", false, true, true, "010"},
        {"neither, no pid files", false, false, false, "000"},
        {"neither, stale pid files", false, false, true, "000"},
    };
    // Each case runs in a fresh sandbox built from an empty fixture, so no case sees the pid files
    // of another.
    for (const DaemonCase &c : cases) {
        const bool corosync = c.corosync, pacemaker = c.pacemaker, stale = c.stale;
        // The lambda captures copies of the three flags rather than the case itself.
        const Result r = Sandbox(Fixture{}).Run([=] {
            if (corosync) cl::StartDaemon("corosync", SZF_HA_COROSYNC_PID);
            if (pacemaker) cl::StartDaemon("pacemakerd", SZF_HA_PACEMAKER_PID);
            if (stale) {
                // The child exits at once and is reaped, so its pid names a process that no longer
                // exists.
                const pid_t gone = ::fork();
                if (gone == 0) ::_exit(0);
                ::waitpid(gone, nullptr, 0);
                // Only pid files not already written by a live daemon get the dead pid, so a live
                // daemon's file is left alone.
                for (const char *path : {SZF_HA_COROSYNC_PID, SZF_HA_PACEMAKER_PID}) {
                    if (::access(path, F_OK) == 0) continue;
                    FILE *f = std::fopen(path, "w");
                    if (f == nullptr) return 10;
                    std::fprintf(f, "%d\n", static_cast<int>(gone));
                    std::fclose(f);
                }
            }
            // Joins the three answers into one string such as "100" to compare with the case row.
            Sandbox::Note("answers", std::to_string(HAIsCorosyncRunning()) +
                                         std::to_string(HAIsPacemakerRunning()) +
                                         std::to_string(HAIsClusterRunning()));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("answers"), c.answers) << c.name;
        // Exactly one running daemon must produce a single error line naming both states, for
        // example "ERROR. corosync:1. pcmk:0."; a matching pair must log nothing.
        if (c.corosync != c.pacemaker) {
            ASSERT_EQ(r.log.size(), 1u) << c.name << "\n" << r.Describe();
            EXPECT_EQ(r.log[0].priority, LOG_ERR);
            const std::string expected = std::string("ERROR. corosync:") +
                                         (c.corosync ? "1" : "0") + ". pcmk:" +
                                         (c.pacemaker ? "1" : "0") + ".";
            EXPECT_NE(r.log[0].text.find("[HA-ERROR] ha:"), std::string::npos) << r.log[0].raw;
            EXPECT_NE(r.log[0].text.find(": " + expected), std::string::npos) << r.log[0].raw;
        } else {
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        }
    }
}

// The enabled interfaces as records: each slot's plain interface, then its bond; a field
// that cannot be read stays empty; never more than twelve records.
TEST(HAConfIfListGet, RecordsInSlotOrder) {
    VEXO_REQUIRE_SANDBOX();
    std::string conf =
        "ha_if_enabled0=\"true\"\nha_if0=\"eth0\"\nha_ip0=\"10.0.0.1\"\n"
        "ha_netmask0=\"255.255.255.0\"\n"
        "ha_bond_if_enabled0=\"true\"\nha_bond_if0=\"bond0\"\nha_bond_ip0=\"10.1.0.1\"\n"
        "ha_bond_netmask0=\"255.255.0.0\"\n"
        "ha_if_enabled1=\"false\"\nha_if1=\"eth1\"\n"
        "ha_if_enabled3=\"true\"\nha_if3=\"ovs_eth3_with_a_long_name\"\nha_ip3=\"10.0.0.3\"\n";
    {
        Fixture fx;
        fx.File(SZF_HA_CONF, conf);
        const Result r = Sandbox(fx).Run([] {
            // The 0x5A fill shows any byte the call leaves unwritten.
            HA_IF_INFO records[12];
            std::memset(records, 0x5A, sizeof records);
            // A capacity below twelve is refused with -1.
            if (HAConfIfListGet(records, 11) != -1) return 10;
            const int n = HAConfIfListGet(records, 12);
            Sandbox::Note("n", std::to_string(n));
            std::string text;
            for (const HA_IF_INFO &rec : records) {
                text += std::string(rec.szName) + "|" + rec.szAddress + "|" + rec.szNetmask + "|" +
                        std::to_string(rec.reserved) + "\n";
            }
            Sandbox::Note("records", text);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        // Slot 0 gives the plain and bond records, slot 1 is disabled and slot 2 is absent, so
        // slot 3 makes the third record.
        EXPECT_EQ(r.notes.at("n"), "3");
        // Slot 3's name is cut to fifteen characters and its missing netmask stays empty. The
        // expected strings also show that records 3 to 11 are cleared, with reserved set to 0.
        std::string expected =
            "eth0|10.0.0.1|255.255.255.0|0\nbond0|10.1.0.1|255.255.0.0|0\n"
            "ovs_eth3_with_a|10.0.0.3||0\n";
        for (int i = 3; i < 12; ++i) expected += "|||0\n";
        EXPECT_EQ(r.notes.at("records"), expected);
        EXPECT_TRUE(r.Logged(std::strerror(EINVAL), LOG_ERR)) << r.Describe();
        // Slot 3 has no netmask; the other slots' missing keys are logged the same way.
        EXPECT_TRUE(r.Logged("Failed to get if from conf. 3.", LOG_ERR)) << r.Describe();
        // Slot 3 has an address, so no address failure is logged for it.
        EXPECT_FALSE(r.Logged("Failed to get ip from conf. 3.")) << r.Describe();
    }
    {
        // Twelve slots with both interfaces enabled: the first twelve records, nothing more.
        std::string all;
        // Twelve slots with both interfaces enabled offer twenty-four records.
        for (int i = 0; i < 12; ++i) {
            const std::string s = std::to_string(i);
            all += "ha_if_enabled" + s + "=\"true\"\nha_if" + s + "=\"eth" + s + "\"\n" +
                   "ha_bond_if_enabled" + s + "=\"true\"\nha_bond_if" + s + "=\"bond" + s + "\"\n";
        }
        Fixture fx;
        fx.File(SZF_HA_CONF, all);
        const Result r = Sandbox(fx).Run([] {
            HA_IF_INFO records[13];
            std::memset(records, 0x5A, sizeof records);
            const int n = HAConfIfListGet(records, 12);
            Sandbox::Note("n", std::to_string(n));
            Sandbox::Note("last", records[11].szName);
            // A thirteenth record lies past the capacity passed in and must keep its 0x5A fill.
            Sandbox::Note("beyond", records[12].szName[0] == 0x5A ? "untouched" : "written");
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("n"), "12");
        // The records alternate plain and bond by slot, so the twelfth is slot 5's bond.
        EXPECT_EQ(r.notes.at("last"), "bond5");
        EXPECT_EQ(r.notes.at("beyond"), "untouched");
    }
}

TEST(HABindingProgress, GetAndSetInTheStatusFile) {
    VEXO_REQUIRE_SANDBOX();
    {
        Fixture fx;
        fx.File(SZF_HA_STATUS, "OTHER=\"1\"\n");
        fx.Collect(SZF_HA_STATUS);
        const Result r = Sandbox(fx).Run([] {
            // The preset 99 shows that a failed read still resets progress to 0.
            int progress = 99;
            if (HABindingProgressGet(&progress) != -1 || progress != 0) return 10;
            if (HABindingProgressSet(3) != 0 || HAUnbindingProgressSet(12) != 0) return 11;
            // Setting a key a second time replaces its value in place instead of adding a line.
            if (HABindingProgressSet(4) != 0) return 12;
            int binding = 0, unbinding = 0;
            if (HABindingProgressGet(&binding) != 0 || HAUnbindingProgressGet(&unbinding) != 0)
                return 13;
            Sandbox::Note("read", std::to_string(binding) + " " + std::to_string(unbinding));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("read"), "4 12");
        // Keys the call does not manage are kept, and new keys are appended after them in the
        // order first set.
        EXPECT_EQ(r.File(SZF_HA_STATUS).content, "OTHER=\"1\"\nBINDING=\"4\"\nUNBINDING=\"12\"\n");
        ASSERT_EQ(r.log.size(), 1u) << r.Describe();
        // Only the failed first read logs anything; the sets and later reads stay silent.
        EXPECT_NE(r.log[0].text.find("] ha:"), std::string::npos) << r.log[0].raw;
        EXPECT_NE(r.log[0].text.find(": Failed to get binding progress [0x2000 "),
                  std::string::npos)
            << r.log[0].raw;
    }
    {
        // A status file that someone else made is not read, and is replaced by root's own.
        Fixture fx;
        // The file is mode 0666 and owned by uid and gid 1000.
        fx.File(SZF_HA_STATUS, "BINDING=\"3\"\nUNBINDING=\"5\"\n", 0666, 1000, 1000);
        fx.Collect(SZF_HA_STATUS);
        const Result r = Sandbox(fx).Run([] {
            int progress = 99;
            // The file is refused, so the read fails and progress is reset as in the block above.
            if (HAUnbindingProgressGet(&progress) != -1 || progress != 0) return 10;
            if (HABindingProgressSet(2) != 0) return 11;
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        const FileState &f = r.File(SZF_HA_STATUS);
        // The replacement holds only the key just set, so the user's UNBINDING value is gone. The
        // new file is owned by root and cannot be written by group or others.
        EXPECT_EQ(f.content, "BINDING=\"2\"\n");
        EXPECT_EQ(f.uid, 0u);
        EXPECT_EQ(f.mode & 022, 0u);
        EXPECT_TRUE(r.Logged("Failed to get unbinding progress [0x0900 ", LOG_ERR))
            << r.Describe();
    }
}

// lay builds each case's files, and passive is the expected answer.
struct PassiveCase {
    const char *name;
    std::function<void(Fixture &)> lay;
    int passive;
};

TEST(HAIsPassiveBinding, MarkerAndProgress) {
    VEXO_REQUIRE_SANDBOX();
    // Either source can signal passive binding: a root-owned marker file, or a BINDING value of 3
    // in a root-owned status file. A BINDING value of 7 does not count. A user-owned file or a
    // symlink counts as absent, even when it points at root's file.
    const PassiveCase cases[] = {
        {"nothing", [](Fixture &) {}, 0},
        {"marker", [](Fixture &fx) { fx.File(SZF_HA_PASSIVE_BINDING, ""); }, 1},
        {"marker of a user", [](Fixture &fx) { fx.File(SZF_HA_PASSIVE_BINDING, "", 0644, 1000); },
         0},
        {"marker is a link to root's file",
         [](Fixture &fx) { fx.File("/etc/x", "").Link(SZF_HA_PASSIVE_BINDING, "/etc/x"); }, 0},
        {"binding done", [](Fixture &fx) { fx.File(SZF_HA_STATUS, "BINDING=\"7\"\n"); }, 0},
        {"binding at step 3", [](Fixture &fx) { fx.File(SZF_HA_STATUS, "BINDING=\"3\"\n"); }, 1},
        {"no binding key", [](Fixture &fx) { fx.File(SZF_HA_STATUS, "UNBINDING=\"3\"\n"); }, 0},
        {"status of a user",
         [](Fixture &fx) { fx.File(SZF_HA_STATUS, "BINDING=\"3\"\n", 0644, 1000); }, 0},
        {"status is a link to root's file",
         [](Fixture &fx) { fx.File("/etc/s", "BINDING=\"3\"\n").Link(SZF_HA_STATUS, "/etc/s"); },
         0},
    };
    for (const PassiveCase &c : cases) {
        Fixture fx;
        c.lay(fx);
        const Result r =
            Sandbox(fx).Run([] { return Sandbox::Note("p", std::to_string(HAIsPassiveBinding())), 0; });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("p"), std::to_string(c.passive)) << c.name;
    }
}

// The status file is checked and read through one descriptor: while root keeps removing
// and writing it and another user puts a file of theirs at the free name, a read never
// answers with their progress.
TEST(HABindingProgressGet, NeverAnswersFromAFilePlantedAfterTheCheck) {
    VEXO_REQUIRE_SANDBOX();
    // Many reads raise the chance that one falls between the check and the open.
    constexpr int kReads = 50000;
    Fixture fx;
    fx.File(SZF_HA_STATUS, "BINDING=\"7\"\n");
    const Result r = Sandbox(fx).Run([] {
        const int wrong = ha::test::ReadsWhileAPlantComesAndGoes(
            SZF_HA_STATUS, "BINDING=\"3\"\n", [] { (void)HABindingProgressSet(7); },
            [] {
                int progress = 0;
                // Between a removal and the next write there is no status: 0 with -1.
                const int rc = HABindingProgressGet(&progress);
                // A read is accepted when it failed or answered 7, and never when it answered the
                // planted 3.
                return progress != 3 && (rc != 0 || progress == 7);
            },
            kReads);
        Sandbox::Note("wrong", std::to_string(wrong));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("wrong"), "0") << "reads not answered 7, of " << kReads;
}

TEST(HAIsHaIp, TheClustersOwnAddresses) {
    VEXO_REQUIRE_SANDBOX();
    // The same address files are read with and without the running marker; without it, every
    // answer must be 0.
    for (const bool running : {true, false}) {
        Fixture fx;
        if (running) fx.File(SZF_HA_RUNNING, "");
        fx.File(SZF_HA_IP_LOCAL, "10.0.0.1\n  10.0.0.2 \n");
        fx.File(SZF_HA_IP_REMOTE, "10.0.0.9\n");
        const Result r = Sandbox(fx).Run([] {
            std::string answers;
            // Surrounding blanks are trimmed, so the second local line still matches. A prefix
            // such as "10.0.0" is not an address, and a null pointer answers 0.
            for (const char *a : {"10.0.0.1", "10.0.0.2", "10.0.0.9", "10.0.0.3", "10.0.0",
                                  (const char *)nullptr})
                answers += std::to_string(HAIsHaIp(a));
            Sandbox::Note("answers", answers);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("answers"), running ? "111000" : "000000");
    }
}

TEST(HASetEnv, ToolDirectoriesAndOcfRoot) {
    const std::string bin = "/var/packages/Twinmere/target/usr/bin:";
    const std::string sbin = "/var/packages/Twinmere/target/sbin:";
    struct Case {
        const char *path;  // nullptr: unset
        std::string expected;
    };
    // The two package directories are put in front only when they are missing from PATH, and
    // /usr/local/bin is appended only when it is missing. An entry already present stays where it
    // is, as the third and fourth cases show.
    const Case cases[] = {
        {nullptr, bin + sbin + ":/usr/local/bin"},
        {"/usr/bin:/bin", bin + sbin + "/usr/bin:/bin:/usr/local/bin"},
        {"/x:/var/packages/Twinmere/target/sbin:/y", bin + "/x:" + sbin + "/y:/usr/local/bin"},
        {"/var/packages/Twinmere/target/usr/bin:/usr/local/bin:/z",
         sbin + "/var/packages/Twinmere/target/usr/bin:/usr/local/bin:/z"},
    };
    for (const Case &c : cases) {
        // Exit code 1, 2 or 3 tells which check failed; 0 means all passed.
        const int rc = vexo::test::ExitCodeInChild([&c] {
            if (c.path != nullptr) ::setenv("PATH", c.path, 1); else ::unsetenv("PATH");
            ::unsetenv("OCF_ROOT");
            if (HASetEnv() != 0 || c.expected != std::getenv("PATH")) return 1;
            if (std::string(std::getenv("OCF_ROOT")) != "/var/packages/Twinmere/target/lib/ocf/")
                return 2;
            // A second call changes nothing.
            if (HASetEnv() != 0 || c.expected != std::getenv("PATH")) return 3;
            return 0;
        });
        EXPECT_EQ(rc, 0) << (c.path != nullptr ? c.path : "unset");
    }
}

// A line of "untouched" means the buffer was not written.
struct PopCase {
    const char *name;
    const char *content;  // nullptr: no file
    int size;
    int result;
    const char *line;  // the buffer afterwards
    const char *rest;  // the file afterwards (nullptr: as it was)
};

TEST(HAFilePopFirstLine, TakesTheFirstLine) {
    VEXO_REQUIRE_SANDBOX();
    // With a size of 4, "abcdef" gives "abc" plus its terminator, and the rest of that line is
    // dropped from the file. An empty file gives 0 and leaves the buffer alone, while a missing
    // file or a size of 0 gives -1.
    const PopCase cases[] = {
        {"three lines", "one\ntwo\nthree\n", 64, 0, "one\n", "two\nthree\n"},
        {"last line without its end", "one\ntwo", 64, 0, "one\n", "two"},
        {"single line", "only\n", 64, 0, "only\n", ""},
        {"empty file", "", 64, 0, "untouched", ""},
        {"cut to the buffer", "abcdef\nnext\n", 4, 0, "abc", "next\n"},
        {"no file", nullptr, 64, -1, "untouched", nullptr},
        {"no room", "one\n", 0, -1, "untouched", nullptr},
    };
    const char *kQueue = "/var/lib/ha/queue";
    for (const PopCase &c : cases) {
        Fixture fx;
        // The queue keeps its owner and mode: a daemon of group 1000 reads it too.
        if (c.content != nullptr) fx.File(kQueue, c.content, 0640, 0, 1000);
        // Collecting the directory as well lets the check at the end count its entries.
        fx.Dir("/var/lib/ha").Collect(kQueue).Collect("/var/lib/ha");
        const int size = c.size;
        const Result r = Sandbox(fx).Run([kQueue, size] {
            // The buffer is 64 bytes, matching the largest size any case passes.
            char buffer[64] = "untouched";
            Sandbox::Note("result", std::to_string(HAFilePopFirstLine(kQueue, buffer, size)));
            Sandbox::Note("line", buffer);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        EXPECT_EQ(r.notes.at("line"), c.line) << c.name;
        const FileState &f = r.File(kQueue);
        // A failed pop must leave the file as it was, or leave it absent if it was never made.
        if (c.rest == nullptr) {
            EXPECT_EQ(f.exists(), c.content != nullptr) << c.name;
            if (f.exists()) {
                EXPECT_EQ(f.content, c.content) << c.name;
            }
        } else {
            EXPECT_EQ(f.content, c.rest) << c.name;
            EXPECT_EQ(f.mode & 07777, 0640u) << c.name;
            EXPECT_EQ(f.gid, 1000u) << c.name;
        }
        // No temporary file is left beside it.
        EXPECT_EQ(r.File("/var/lib/ha").entries.size(), c.content != nullptr ? 1u : 0u)
            << c.name;
    }
}

}  // namespace
