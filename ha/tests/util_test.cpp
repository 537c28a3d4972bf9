// The cluster client's utilities: interface names, bounded formatting, this machine's cluster
// host name (host-name files and a UTS namespace with a chosen name), the executable path,
// the safe-mode test and the line search.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "ha_internal.h"
#include "ha_test_support.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"

namespace {

using ha::test::Message;
using ha::test::SetSentinel;
using ha::test::SlotCode;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;



// Kinds seen in the cases: 0 eth, 1 bond, 2 ovs_eth, 3 ovs_bond, 4 anything else; the kind stays
// -7 only for a null name.
struct IfCase {
    const char *name;
    const char *interface;
    const char *expected;  // "rc kind slot code"; slot -7 when not written
};

TEST(HAIfParse, KindAndSlotOfInterfaceNames) {
    VEXO_REQUIRE_SANDBOX();
    // "eth123" yields slot 12, because only two digits are read; "ovs_5" has no known kind after
    // the prefix and counts as other.
    static const IfCase cases[] = {
        {"ovs_bond10", "ovs_bond10", "0 3 10 0x4200"},
        {"eth0", "eth0", "0 0 0 0x4200"},
        {"two digits at most", "eth123", "0 0 12 0x4200"},
        {"bond1", "bond1", "0 1 1 0x4200"},
        {"ovs_eth2", "ovs_eth2", "0 2 2 0x4200"},
        {"no slot number", "bond", "-1 1 -7 0x4200"},
        {"other kind", "lo", "-1 4 -7 0xD900"},
        {"ovs alone is other", "ovs_5", "-1 4 -7 0xD900"},
        {"null", nullptr, "-1 -7 -7 0x0D00"},
    };
    const Result r = Sandbox(Fixture{}).Run([] {
        for (const IfCase &c : cases) {
            // Both entries start at -7, so an entry the call leaves unwritten shows as -7 in the
            // note.
            int result[2] = {-7, -7};
            SetSentinel();
            const int rc = HAIfParse(c.interface, result);
            Sandbox::Note(c.name, std::to_string(rc) + " " + std::to_string(result[0]) + " " +
                                      std::to_string(result[1]) + " " + SlotCode());
        }
        SetSentinel();
        // A null name is of the other kind (4), and the call sets code 0x0D00.
        const int kind = HAIfKindGet(nullptr);
        Sandbox::Note("kind of null", std::to_string(kind) + " " + SlotCode());
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const IfCase &c : cases) {
        EXPECT_EQ(r.notes.at(c.name), c.expected) << c.name;
    }
    EXPECT_EQ(r.notes.at("kind of null"), "4 0x0D00");
    // Only the name without a slot number logs.
    ASSERT_EQ(r.log.size(), 1u) << r.Describe();
    EXPECT_EQ(r.log[0].priority, LOG_ERR);
    EXPECT_NE(r.log[0].text.find("] util:"), std::string::npos) << r.log[0].text;
    EXPECT_NE(r.log[0].text.find(": Failed to get index from bond"), std::string::npos);
}

TEST(HASnprintf, ResultOnlyWhenTheWholeTextFits) {
    struct Case {
        const char *name;
        int size;
        const char *text;
        int rc;
        const char *buffer;  // what the 16-byte buffer of '#' holds afterwards
    };
    // The return is the text's length only when the text and its terminator fit: "12345678" into 8
    // bytes leaves "1234567" and a terminator yet returns -1; size 0 or below writes nothing.
    const Case cases[] = {
        {"seven into eight", 8, "1234567", 7, "1234567"},
        {"eight into eight is cut", 8, "12345678", -1, "1234567"},
        {"empty", 1, "", 0, ""},
        {"size 0", 0, "x", -1, "################"},
        {"negative size is refused", -1, "x", -1, "################"},
    };
    for (const Case &c : cases) {
        // Sixteen '#' bytes plus a terminator, so EXPECT_STREQ can read whatever the call left,
        // written or not.
        char buffer[17];
        std::memset(buffer, '#', 16);
        buffer[16] = '\0';
        EXPECT_EQ(HASnprintf(buffer, c.size, "%s", c.text), c.rc) << c.name;
        EXPECT_STREQ(buffer, c.buffer) << c.name;
    }
    EXPECT_EQ(HASnprintf(nullptr, 4, "%s", "x"), -1);
    EXPECT_EQ(HAStringFormat("%s-%d", "a", 7), "a-7");
    // HAStringFormat caps its result at 4095 characters: 5000 'z' come back as 4095.
    EXPECT_EQ(HAStringFormat("%s", std::string(5000, 'z').c_str()), std::string(4095, 'z'));
}

// How /tmp/.ha.hostname.original is laid down.
enum class Tmp { None, File, Link, Foreign, Fifo };

struct HostCase {
    const char *name;
    std::string hostname;    // the UTS namespace's name
    Tmp tmp;
    const char *tmpContent;  // for File and Foreign
    const char *varContent;  // /var/lib/ha/ha.hostname.original; nullptr: absent
    bool lockDir;            // /run/vexosdk/lock exists
    const char *expected;    // "rc [name] code"
    bool logsFailure;        // "Failed to get hostname.[...]"
};

// Builds one host-name scenario: the UTS name, the lock directory, the var file and the /tmp file
// in one of its five forms.
Fixture HostFixture(const HostCase &c) {
    Fixture fx;
    fx.hostname = c.hostname;
    if (c.lockDir) fx.Dir("/run/vexosdk/lock");
    if (c.varContent != nullptr) fx.File(SZF_HA_HOSTNAME_ORIGINAL, c.varContent);
    // A file of mode 0600 as the Link case's target; if the link were followed, "planted" would
    // appear as the host name.
    fx.File("/root-only", "planted\n", 0600);
    switch (c.tmp) {
        case Tmp::None: break;
        case Tmp::File: fx.File(SZF_HA_HOSTNAME_ORIGINAL_TMP, c.tmpContent); break;
        case Tmp::Foreign: fx.File(SZF_HA_HOSTNAME_ORIGINAL_TMP, c.tmpContent, 0644, 1000, 1000); break;
        case Tmp::Link: fx.Link(SZF_HA_HOSTNAME_ORIGINAL_TMP, "/root-only"); break;
        // The FIFO is made in the sandbox's prepare step; opening it for reading would wait for a
        // writer, so the expected system name shows the call passes it by.
        case Tmp::Fifo:
            fx.prepare = [] {
                if (::mkfifo(SZF_HA_HOSTNAME_ORIGINAL_TMP, 0644) != 0) throw std::runtime_error("mkfifo");
            };
            break;
    }
    return fx;
}

TEST(HAGetLocalHostname, HostNameFilesThenTheSystemName) {
    VEXO_REQUIRE_SANDBOX();
    // Order traced by the cases: a non-empty root-owned regular /tmp file, then the var file, then
    // the system name up to its first dot; an empty /tmp file goes straight to the system name.
    const HostCase cases[] = {
        {"tmp file keeps its line end", "sys", Tmp::File, "host0\n", "var\n", true,
         "1 [host0\n] 0x4200", false},
        {"empty tmp file: the system name, not the var file", "sys", Tmp::File, "", "var\n",
         true, "1 [sys] 0x4200", false},
        {"var file", "sys", Tmp::None, nullptr, "varhost\n", true, "1 [varhost\n] 0x4200", false},
        {"system name cut at its first dot", "node1.example.com", Tmp::None, nullptr, nullptr,
         true, "1 [node1] 0x4200", false},
        {"empty system name", "", Tmp::None, nullptr, nullptr, true, "0 [] 0x4200", true},
        {"no host lock", "sys", Tmp::None, nullptr, nullptr, false, "-1 [] 0x0400", true},
        // /tmp is anyone's: only root's own regular file there counts.
        {"link in /tmp is not followed", "sys", Tmp::Link, nullptr, "var\n", true,
         "1 [var\n] 0x4200", false},
        {"another user's file in /tmp", "sys", Tmp::Foreign, "evil\n", nullptr, true,
         "1 [sys] 0x4200", false},
        {"FIFO in /tmp is not opened", "sys", Tmp::Fifo, nullptr, nullptr, true,
         "1 [sys] 0x4200", false},
    };
    for (const HostCase &c : cases) {
        const Result r = Sandbox(HostFixture(c)).Run([] {
            // Zeroed, so a failing call prints as "[]".
            char sz[HA_HOSTNAME_BYTES] = {};
            SetSentinel();
            const int rc = HAGetLocalHostname(sz);
            Sandbox::Note("got", std::to_string(rc) + " [" + sz + "] " + SlotCode());
            // The string form must give the same text as the buffer form, line end included.
            Sandbox::Note("string", HAGetLocalHostnameString());
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("got"), c.expected) << c.name;
        const std::string got = r.notes.at("got");
        // The text between the first '[' and the last ']' of the note, i.e. the name the buffer
        // form returned.
        EXPECT_EQ(r.notes.at("string"), got.substr(got.find('[') + 1, got.rfind(']') - got.find('[') - 1))
            << c.name;
        if (c.logsFailure) {
            // Both calls log: the failure with the error slot, then the string form's line.
            ASSERT_EQ(r.log.size(), 3u) << c.name << "\n" << r.Describe();
            // The first line names the error code in brackets: "no host lock" gives "-1 []
            // 0x0400", so the line must contain "Failed to get hostname.[0x0400 ".
            EXPECT_NE(r.log[0].text.find(": Failed to get hostname.[" +
                                         got.substr(got.rfind(' ') + 1) + " "),
                      std::string::npos)
                << r.log[0].text;
            EXPECT_NE(r.log[2].text.find(": Failed to get hostname."), std::string::npos);
        } else {
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        }
    }
}

// Runs outside the sandbox: a null buffer is refused with -1 and code 0x0D00 before any file or
// name is read.
TEST(HANetLnxGetHostname, RefusesANullBuffer) {
    SetSentinel();
    EXPECT_EQ(HANetLnxGetHostname(nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_EQ(HAGetLocalHostname(nullptr), -1);
}

TEST(HAGetExePath, TheExecutableTerminatedAndCut) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        char szSelf[1024] = {};
        // The link's target is the reference; it must be longer than 4 bytes for the cut-at-5
        // check to mean anything.
        if (::readlink("/proc/self/exe", szSelf, sizeof szSelf - 1) <= 4) return 10;
        const std::string self = szSelf;
        char sz[1024];
        // Refilled with '#' before each call, so a result without terminator fails the comparison.
        std::memset(sz, '#', sizeof sz);
        if (HAGetExePath(::getpid(), sz, sizeof sz) != 0 || self != sz) return 11;
        std::memset(sz, '#', sizeof sz);
        // Size 5 gives the first 4 characters and a terminator.
        if (HAGetExePath(::getpid(), sz, 5) != 0 || self.substr(0, 4) != sz) return 12;
        // A negative size and an absent process each return -1; these two calls are the two log
        // lines checked below (EINVAL, then ENOENT with "Failed to get file name").
        if (HAGetExePath(::getpid(), sz, -1) != -1) return 13;
        if (HAGetExePath(999999, sz, sizeof sz) != -1) return 14;
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    ASSERT_EQ(r.log.size(), 2u) << r.Describe();
    EXPECT_NE(r.log[0].text.find(": " + std::string(std::strerror(EINVAL))), std::string::npos);
    EXPECT_NE(r.log[1].text.find(": Failed to get file name: " + std::string(std::strerror(ENOENT))),
              std::string::npos)
        << r.log[1].text;
}

TEST(HAIsSafeMode, OnlyOnARunningCluster) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        bool running;
        bool marker;
        int expected;
    };
    const Case cases[] = {
        {"marker on a running cluster", true, true, 1},
        {"marker without a running cluster", false, true, 0},
        {"running cluster without marker", true, false, 0},
    };
    for (const Case &c : cases) {
        Fixture fx;
        if (c.running) fx.File(SZF_HA_RUNNING, "");
        if (c.marker) fx.File(SZF_HA_SAFEMODE, "");
        // The body's return value is the process's exit code, so HAIsSafeMode's result is read
        // through exit_code().
        const Result r = Sandbox(fx).Run([] { return HAIsSafeMode(); });
        EXPECT_EQ(r.exit_code(), c.expected) << c.name << "\n" << r.Describe();
    }
}

TEST(HAFileHasLine, WholeTrimmedLines) {
    vexo::test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "lines";
    // A line of 1027 characters before its line end; the case below expects "tail" to match on its
    // own, so this line is checked piece by piece, not whole.
    const std::string longLine = std::string(1023, 'a') + "tail\n";
    // The first line is "alpha" wrapped in spaces, a tab and a carriage return; two blank lines
    // follow; the last line has no line end.
    ASSERT_TRUE(vexo::test::WriteFile(path, "  alpha \t\r\n\n   \nbeta\n" + longLine + "last"));
    struct Case {
        const char *name;
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"blanks around it", "alpha", 1},
        {"last line without line end", "last", 1},
        {"a part of a line is no match", "alp", 0},
        {"case matters", "Beta", 0},
        {"empty text never matches a blank line", "", 0},
        {"a long line is read in pieces", "tail", 1},
        {"absent", "gamma", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HAFileHasLine(path.c_str(), c.text), c.expected) << c.name;
    }
    // A missing file, a null path and null text each give 0, the same answer as no match.
    EXPECT_EQ(HAFileHasLine((dir / "missing").c_str(), "alpha"), 0);
    EXPECT_EQ(HAFileHasLine(nullptr, "alpha"), 0);
    EXPECT_EQ(HAFileHasLine(path.c_str(), nullptr), 0);
}

}  // namespace

namespace {

TEST(HANetLnxGetHostname, GivesUpWhileAWriterHoldsTheHostLock) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.hostname = "sys";
    fx.Dir("/run/vexosdk/lock");
    fx.instant_sleep = true;  // the five seconds of retries pass at once
    const Result r = Sandbox(fx).Run([] {
        int ready[2];
        // The pipe tells the parent the writer holds the lock, so the call below never runs before
        // the lock is taken.
        if (::pipe(ready) != 0) return 10;
        const pid_t writer = ::fork();
        if (writer == 0) {
            // Opened read-only and created if missing; flock takes an exclusive lock without write
            // access to the file.
            const int fd = ::open("/run/vexosdk/lock/lock_host", O_RDONLY | O_CREAT, 0444);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) return 11;
        char sz[HA_HOSTNAME_BYTES] = {};
        SetSentinel();
        // While the lock is held the call gives up with -1 and code 0x0400 rather than waiting.
        const int rc = HANetLnxGetHostname(sz);
        Sandbox::Note("got", std::to_string(rc) + " [" + sz + "] " + SlotCode());
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        // Reset again so the code noted for the second call comes from that call; with the writer
        // killed the lock is free, and the call returns the system name.
        SetSentinel();
        const int after = HANetLnxGetHostname(sz);
        Sandbox::Note("after", std::to_string(after) + " [" + sz + "] " + SlotCode());
        return 0;
    });
    // Skips when the sandbox cannot run this case here, before the outcome is judged.
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("got"), "-1 [] 0x0400");
    EXPECT_EQ(r.notes.at("after"), "1 [sys] 0x4200");
}

}  // namespace
