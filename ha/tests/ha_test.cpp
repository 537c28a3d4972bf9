// The cluster running and active tests against marker files and configuration keys laid
// down in the appliance sandbox, and the cluster log line as the system log receives it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ha_internal.h"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// What lies in the sandbox before a test; nullptr: absent.
struct Markers {
    // A null pointer leaves the file out entirely, which is not the same as an empty string: an
    // empty string lays the file with no keys in it, so its keys read as absent.
    const char *defaults = nullptr;  // content of /etc.defaults/vexoinfo.conf
    const char *info = nullptr;      // content of /etc/vexoinfo.conf
    bool running = false;            // /tmp/.ha.running, a regular file
    bool running_dir = false;        // /tmp/.ha.running, a directory
    bool not_running = false;        // /tmp/.ha.not.running, a regular file
    bool not_running_dir = false;    // /tmp/.ha.not.running, a directory
    bool role_active = false;        // /tmp/ha_role_active
};

// Lays only the markers that are asked for. The not-running marker is collected every time,
// because the calls under test may create, keep or remove it whether or not a test laid it.
Fixture Lay(const Markers &m) {
    Fixture fx;
    if (m.defaults != nullptr) fx.File(SZF_HA_DEFAULT_INFO, m.defaults);
    if (m.info != nullptr) fx.File(SZF_HA_INFO, m.info);
    if (m.running) fx.File(SZF_HA_RUNNING, "");
    if (m.running_dir) fx.Dir(SZF_HA_RUNNING);
    if (m.not_running) fx.File(SZF_HA_NOT_RUNNING, "");
    if (m.not_running_dir) fx.Dir(SZF_HA_NOT_RUNNING);
    if (m.role_active) fx.File(SZF_HA_ROLE_ACTIVE, "");
    fx.Collect(SZF_HA_NOT_RUNNING);
    return fx;
}

// One table row. running and active are the expected results of HAIsRunning and HAIsActiveRole,
// each 0 or 1.
struct RunningCase {
    const char *name;
    Markers markers;
    int running;
    int active;
    FileState::Type not_running_after;  // what /tmp/.ha.not.running is afterwards
};

// Reading across the rows: the running marker decides 1 by itself, whatever else is laid. The
// not-running marker decides 0 by itself. An active role counts only when running is 1. Every 0
// reached from the configuration keys leaves an empty not-running marker behind, and every 1
// reached from the keys leaves none.
TEST(HAIsRunning, MarkersAndKeys) {
    VEXO_REQUIRE_SANDBOX();
    const char *kYes = "support_ha=\"yes\"\n";
    const RunningCase cases[] = {
        {"running marker wins over the not-running marker and runha=no",
         {.defaults = kYes, .info = "runha=\"no\"\n", .running = true, .not_running = true},
         1, 0, FileState::Regular},
        {"running marker and active role",
         {.running = true, .role_active = true}, 1, 1, FileState::Missing},
        {"a directory as running marker counts as absent",
         {.running_dir = true}, 0, 0, FileState::Regular},
        {"not-running marker: no configuration decides",
         {.defaults = kYes, .info = "runha=\"yes\"\n", .not_running = true, .role_active = true},
         0, 0, FileState::Regular},
        {"both keys yes, in any letter case: nothing left behind",
         {.defaults = "support_ha=yes\n", .info = "runha=\"YES\"\n", .role_active = true},
         1, 1, FileState::Missing},
        {"both keys yes, not the active node",
         {.defaults = kYes, .info = "runha=yes\n"}, 1, 0, FileState::Missing},
        {"runha absent: not running, remembered",
         {.defaults = kYes, .info = "other=yes\n"}, 0, 0, FileState::Regular},
        {"support_ha no", {.defaults = "support_ha=no\n", .info = "runha=yes\n"}, 0, 0,
         FileState::Regular},
        {"no configuration at all", {}, 0, 0, FileState::Regular},
        {"active role without a running cluster", {.role_active = true}, 0, 0,
         FileState::Regular},
        {"a directory at the not-running marker gives way to root's own marker",
         {.defaults = "support_ha=no\n", .not_running_dir = true}, 0, 0,
         FileState::Regular},
    };
    // Each row gets a fresh sandbox built from its own markers, so a marker that one row's calls
    // create is not seen by the next row.
    for (const RunningCase &c : cases) {
        // HAIsRunning is called first, so whatever it writes to the not-running marker is already
        // there when HAIsActiveRole runs.
        const Result r = Sandbox(Lay(c.markers)).Run([] {
            Sandbox::Note("running", std::to_string(HAIsRunning()));
            Sandbox::Note("active", std::to_string(HAIsActiveRole()));
            return 0;
        });
        // ASSERT stops at the first row whose sandbox run fails, so the notes read below are known
        // to exist.
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("running"), std::to_string(c.running)) << c.name;
        EXPECT_EQ(r.notes.at("active"), std::to_string(c.active)) << c.name;
        // For example, the row with a directory at the not-running path expects a regular file
        // there afterwards, so the directory does not survive the call.
        const FileState &after = r.File(SZF_HA_NOT_RUNNING);
        EXPECT_EQ(after.type, c.not_running_after) << c.name;
        // Whether the marker was laid by the fixture or made by the call, it must be empty; only
        // its existence carries meaning.
        if (after.type == FileState::Regular) {
            EXPECT_EQ(after.content, "") << c.name;
        }
    }
}

// Any local user may create names in /tmp: a marker made by another user, or a link to
// root's own regular file, reads as absent and cannot turn a cluster node off or a
// standalone box into an active node.
TEST(HAIsRunning, MarkersCountOnlyAsRootsOwnRegularFiles) {
    // Each of the three rows runs twice, once as another user's file and once as a link, for six
    // sandboxes in all.
    VEXO_REQUIRE_SANDBOX();
    const char *kYes = "support_ha=\"yes\"\n";
    // planted is the marker path that gets the planted file or link. running and active are what
    // must come out anyway, the same as if nothing had been planted.
    struct Row {
        const char *name;
        const char *defaults;
        const char *info;
        bool rootRunning;  // a genuine running marker as well
        const char *planted;
        int running;
        int active;
    } rows[] = {
        {"running marker: a standalone box stays standalone", "support_ha=no\n", nullptr, false,
         SZF_HA_RUNNING, 0, 0},
        {"not-running marker: a cluster node keeps running", kYes, "runha=yes\n", false,
         SZF_HA_NOT_RUNNING, 1, 0},
        {"active-role marker: the node stays passive", nullptr, nullptr, true,
         SZF_HA_ROLE_ACTIVE, 1, 0},
    };
    for (const Row &row : rows) {
        for (const bool asLink : {false, true}) {
            Fixture fx;
            if (row.defaults != nullptr) fx.File(SZF_HA_DEFAULT_INFO, row.defaults);
            if (row.info != nullptr) fx.File(SZF_HA_INFO, row.info);
            // Only the active-role row lays a genuine running marker. That way HAIsActiveRole is
            // asked while the cluster counts as running, and it must still answer 0.
            if (row.rootRunning) fx.File(SZF_HA_RUNNING, "");
            if (asLink) {
                // The link's target is an empty regular file outside /tmp. Only the link itself
                // lies at the marker path, and it must not count even though its target would.
                fx.File("/etc/root-marker", "").Link(row.planted, "/etc/root-marker");
            } else {
                // Mode 0644, owned by uid and gid 65534, not root; same name and empty content as
                // a genuine marker.
                fx.File(row.planted, "", 0644, 65534, 65534);
            }
            const Result r = Sandbox(fx).Run([] {
                Sandbox::Note("running", std::to_string(HAIsRunning()));
                Sandbox::Note("active", std::to_string(HAIsActiveRole()));
                return 0;
            });
            // The label names both the row and the kind of plant, so a failure shows which of the
            // six runs it came from.
            const std::string what =
                std::string(row.name) + (asLink ? " (a link)" : " (another user's file)");
            ASSERT_TRUE(r.ok()) << what << "\n" << r.Describe();
            EXPECT_EQ(r.notes.at("running"), std::to_string(row.running)) << what;
            EXPECT_EQ(r.notes.at("active"), std::to_string(row.active)) << what;
        }
    }
}

// Watches both configuration files for opens while fn runs; notes which were opened.
int NoteConfigurationOpens(const std::function<int()> &fn) {
    // The codes 100 and 101 stand apart from fn's own results, so a setup failure shows in the
    // exit code rather than passing as an answer. The watches are added before fn runs, so every
    // open made during fn is queued.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return 100;
    const int wdDefaults = inotify_add_watch(fd, SZF_HA_DEFAULT_INFO, IN_OPEN);
    const int wdInfo = inotify_add_watch(fd, SZF_HA_INFO, IN_OPEN);
    if (wdDefaults < 0 || wdInfo < 0) return 101;
    const int result = fn();
    bool defaultsOpened = false;
    bool infoOpened = false;
    // Aligned for inotify_event, so the cast of each record below is valid.
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    // The descriptor is non-blocking, so this loop drains what is already queued and ends when
    // read finds nothing more, instead of waiting.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        // Each record is the fixed header followed by ev->len bytes of name, and that total is the
        // step to the next record.
        for (char *p = buf; p < buf + n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(p);
            // Only IN_OPEN was requested, so any event on a watch means its file was opened at
            // least once.
            defaultsOpened |= ev->wd == wdDefaults;
            infoOpened |= ev->wd == wdInfo;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    close(fd);
    // The notes are written after the drain, so they cover every open that fn caused.
    Sandbox::Note("defaults opened", defaultsOpened ? "yes" : "no");
    Sandbox::Note("info opened", infoOpened ? "yes" : "no");
    return result;
}

TEST(HAIsRunning, ReadsOnlyTheConfigurationItNeeds) {
    VEXO_REQUIRE_SANDBOX();
    {
        // No cluster support: the switch is never looked at.
        const Result r = Sandbox(Lay({.defaults = "support_ha=no\n", .info = "runha=yes\n"}))
                             .Run([] { return NoteConfigurationOpens(HAIsRunning); });
        // NoteConfigurationOpens passes fn's result through. The exit code 0 is therefore
        // HAIsRunning's own answer: not running.
        ASSERT_TRUE(r.exited()) << r.Describe();
        EXPECT_EQ(r.exit_code(), 0) << r.Describe();
        // The defaults file is opened but the info file is not, so support_ha is read first and
        // runha is skipped once it is no.
        EXPECT_EQ(r.notes.at("defaults opened"), "yes");
        EXPECT_EQ(r.notes.at("info opened"), "no");
    }
    {
        // A negative answer is remembered: the second test opens neither file.
        const Result r =
            Sandbox(Lay({.defaults = "support_ha=yes\n", .info = "other=1\n"})).Run([] {
                // The first call finds runha absent, answers 0 and records that answer. Exit 10
                // marks an unexpected answer.
                if (HAIsRunning() != 0) return 10;
                return NoteConfigurationOpens(HAIsRunning);
            });
        ASSERT_TRUE(r.exited()) << r.Describe();
        EXPECT_EQ(r.exit_code(), 0) << r.Describe();
        // Neither file is opened on the second call: the remembered not-running marker alone gives
        // the answer.
        EXPECT_EQ(r.notes.at("defaults opened"), "no");
        EXPECT_EQ(r.notes.at("info opened"), "no");
        EXPECT_EQ(r.File(SZF_HA_NOT_RUNNING).type, FileState::Regular);
    }
    {
        // Found running from the keys: nothing is remembered, both files are read each time.
        const Result r =
            Sandbox(Lay({.defaults = "support_ha=yes\n", .info = "runha=yes\n"})).Run([] {
                // The first call answers 1 from the keys; exit 10 flags otherwise.
                if (HAIsRunning() != 1) return 10;
                // The wrapper turns the watched answer into an exit code: 1 becomes 0, anything
                // else becomes 11.
                return NoteConfigurationOpens([] { return HAIsRunning() == 1 ? 0 : 11; });
            });
        ASSERT_TRUE(r.exited()) << r.Describe();
        EXPECT_EQ(r.exit_code(), 0) << r.Describe();
        EXPECT_EQ(r.notes.at("defaults opened"), "yes");
        EXPECT_EQ(r.notes.at("info opened"), "yes");
        // A positive answer writes no not-running marker, so the next call has nothing to
        // short-cut with and reads both files again.
        EXPECT_FALSE(r.File(SZF_HA_NOT_RUNNING).exists());
    }
}

TEST(HALogPrint, LevelWordsPrioritiesAndTag) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        // Whatever options and facility the program chose, the cluster line has its own.
        openlog(nullptr, LOG_NDELAY, LOG_DAEMON);
        // The pid is noted because the expected tag is the short program name followed by the pid
        // in brackets.
        Sandbox::Note("pid", std::to_string(getpid()));
        // Each note records __LINE__ on the same source line as its HA_LOG, because the message
        // prefix carries the caller's line. Moving a log call onto its own line would make every
        // expectation miss by one.
        Sandbox::Note("ERROR", std::to_string(__LINE__)); HA_LOG(LOG_ERR, "lost %s", "peer");
        Sandbox::Note("WARN", std::to_string(__LINE__)); HA_LOG(LOG_WARNING, "slow %d", 7);
        Sandbox::Note("NOTICE", std::to_string(__LINE__)); HA_LOG(LOG_NOTICE, "plain");
        Sandbox::Note("INFO", std::to_string(__LINE__)); HA_LOG(LOG_INFO, "%s", "info");
        Sandbox::Note("DEBUG", std::to_string(__LINE__)); HA_LOG(LOG_DEBUG, "%u", 42u);
        // %m takes errno at the time of the log call, so the expected text is "open: " followed by
        // strerror(ENOENT).
        errno = ENOENT;
        Sandbox::Note("m", std::to_string(__LINE__)); HA_LOG(LOG_ERR, "open: %m");
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    struct Expected {
        const char *word;
        int priority;
        std::string text;
    };
    // The level words come from the priorities: LOG_ERR gives ERROR and LOG_WARNING gives WARN.
    // The sixth line reuses ERROR.
    const Expected expected[] = {
        {"ERROR", LOG_ERR, "lost peer"},   {"WARN", LOG_WARNING, "slow 7"},
        {"NOTICE", LOG_NOTICE, "plain"},   {"INFO", LOG_INFO, "info"},
        {"DEBUG", LOG_DEBUG, "42"},
        {"ERROR", LOG_ERR, std::string("open: ") + std::strerror(ENOENT)},
    };
    // Each entry names the note that holds the matching line number. The last one is "m" because
    // the ERROR note already belongs to the first line.
    const char *noteOf[] = {"ERROR", "WARN", "NOTICE", "INFO", "DEBUG", "m"};
    // The count must be exact: HA_LOG may write no extra lines, and it may drop none, down to
    // LOG_DEBUG.
    ASSERT_EQ(r.log.size(), std::size(expected)) << r.Describe();
    const std::string tag =
        std::string(program_invocation_short_name) + "[" + r.notes.at("pid") + "]";
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto &line = r.log[i];
        EXPECT_EQ(line.priority, expected[i].priority) << line.raw;
        // The facility is LOG_USER even though openlog chose LOG_DAEMON above, so HA_LOG does not
        // inherit the program's openlog settings.
        EXPECT_EQ(line.facility, LOG_USER) << line.raw;
        EXPECT_EQ(line.tag, tag) << line.raw;
        // For example, the warning must read "[HA-WARN] ha_test:N: slow 7", where N is the noted
        // line. The file part is ha_test, without directory or extension.
        EXPECT_EQ(line.text, std::string("[HA-") + expected[i].word + "] ha_test:" +
                                 r.notes.at(noteOf[i]) + ": " + expected[i].text)
            << line.raw;
    }
}

}  // namespace
