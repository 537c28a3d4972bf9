// Node status in the sandbox: the node status file's lines, every status a node can have for
// each node type on host0 and on host1, the cluster's state from both, the sync progress
// from where the real crm_resource locates the resources, and the sync log paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cluster_tools.hpp"
#include "ha_internal.h"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;
namespace cl = vexo::test::cluster;

// One sandbox scenario. The defaults are host0, configured with host1 as its peer, with the
// cluster marked running, both daemons started, safe mode off and no status file. Each case
// overrides only the fields that differ.
struct Node {
    const char *local = "host0\n";         // /tmp/.ha.hostname.original, as the package writes it
    const char *sysname = nullptr;         // the system host name (own UTS namespace) when set
    const char *host0 = "host0";           // nullptr: not configured
    const char *host1 = "host1";
    const char *status = nullptr;          // /tmp/ha/ha_node_status; nullptr: none
    bool running = true;                   // /tmp/.ha.running
    bool corosync = true;                  // the daemons, started by the scenario
    bool pacemaker = true;
    bool safemode = false;
    // These are handed to cl::ClusterTools in Lay, which places them in the CIB's status section
    // for crm_resource to locate.
    std::vector<cl::Running> resources = {};  // in the CIB's status section
};

// Builds the fixture for s without running anything. RunIn calls it, or a test calls it directly
// when it needs to add or override files before passing the fixture to the three-argument RunIn.
Fixture Lay(const Node &s) {
    Fixture fx;
    std::string conf;
    // A nullptr host leaves its line out of the conf, while an empty string writes host0="". The
    // tests treat these as different cases: host1 = nullptr is "not configured", but host1 = "" is
    // "no peer yet". The defaults produce host0="host0" and host1="host1".
    if (s.host0 != nullptr) conf += std::string("host0=\"") + s.host0 + "\"\n";
    if (s.host1 != nullptr) conf += std::string("host1=\"") + s.host1 + "\"\n";
    fx.File(SZF_HA_CONF, conf);
    fx.File(SZF_HA_HOSTNAME_ORIGINAL_TMP, s.local);
    if (s.sysname != nullptr) fx.hostname = s.sysname;
    fx.Dir("/run/vexosdk/lock");  // the base library's host lock
    // Mode 0755 keeps the directory closed to other writers. OnlyRootsOwnFile lays it again with
    // 0777 to get the EPERM case.
    fx.Dir("/tmp/ha", 0755);
    if (s.status != nullptr) fx.File(SZF_HA_NODE_STATUS, s.status);
    // Only the marker's presence matters, so it is empty. Cases with running = false expect the
    // stopped-cluster results.
    if (s.running) fx.File(SZF_HA_RUNNING, "");
    if (s.safemode) fx.File(SZF_HA_SAFEMODE, "");
    cl::ClusterTools(fx, {.running = s.resources});
    return fx;
}

// Runs fn in the sandbox of s with the daemons s asks for.
Result RunIn(const Node &s, const std::function<void()> &fn, Fixture fx) {
    // Only these two flags are copied into the lambda. fn goes in by value through [=], so the
    // Node itself is not needed inside.
    const bool corosync = s.corosync, pacemaker = s.pacemaker;
    // The daemons are started inside the sandbox before fn runs, so every query in fn sees them
    // already running. Returning 0 is the run's exit value.
    return Sandbox(std::move(fx)).Run([=] {
        if (corosync) cl::StartDaemon("corosync", SZF_HA_COROSYNC_PID);
        if (pacemaker) cl::StartDaemon("pacemakerd", SZF_HA_PACEMAKER_PID);
        fn();
        return 0;
    });
}
// The usual form: it lays the fixture from s itself.
Result RunIn(const Node &s, const std::function<void()> &fn) { return RunIn(s, fn, Lay(s)); }

struct CrmStateCase {
    const char *name;
    const char *status;  // the file; nullptr: none
    const char *host;    // configured as host0 and asked for
    // Expected return of HANodeCrmStateGet, read across the table's cases. ONLINE gives 4 and
    // OFFLINE gives 8. STANDBY adds 16, UNCLEAN adds 2, ONFAIL adds 32, and PENDING gives 64. For
    // example, "ONLINE STANDBY" is 4 + 16 = 20.
    int flags;
    // Expected status number, named through the HANodeStatusName table below. For example, 6 is
    // offline and 3 is online.
    int nodeStatus;      // HANodeStatusGet(host0)
};

// The first case shows the last h1 line replacing the earlier one: "OFFLINE UNCLEAN" gives 8 + 2 =
// 10 and status 6, offline. A leading blank makes " h1" a different host, so nothing matches and
// both results are 0. PENDING sets flags but gives status 0, unknown.
TEST(HANodeCrmStateGet, LinesOfTheNodeStatusFile) {
    VEXO_REQUIRE_SANDBOX();
    const CrmStateCase cases[] = {
        {"the last line of a host counts", "h1:ONLINE\nh1:OFFLINE UNCLEAN\n", "h1", 10, 6},
        {"online and standby", "h1:ONLINE\nh2:ONLINE STANDBY\n", "h2", 20, 4},
        {"online", "h2:ONLINE", "h2", 4, 3},
        {"failed", "h2:ONFAIL OFFLINE\n", "h2", 40, 7},
        {"offline and standby", "h2:OFFLINE STANDBY\n", "h2", 24, 5},
        {"offline", "h2:OFFLINE\n", "h2", 8, 6},
        {"pending", "h2:PENDING\n", "h2", 64, 0},
        {"a leading blank is part of the name", " h1:ONLINE\n", "h1", 0, 0},
        {"a line without a colon is skipped", "h1 ONLINE\nh1\nh1:ONLINE\n", "h1", 4, 3},
        {"another host only", "h10:ONLINE\nh:ONLINE\n", "h1", 0, 0},
        {"empty file", "", "h1", 0, 0},
    };
    for (const CrmStateCase &c : cases) {
        // The asked host is configured as host0, so HANodeStatusGet(HA_NODE_HOST0) reads the same
        // line. The local name stays host0, which matches no case's host, so only the host0 type
        // is queried.
        Node s{.host0 = c.host, .status = c.status};
        // Copied into a string so the lambda owns the host name.
        const std::string host = c.host;
        const Result r = RunIn(s, [host] {
            Sandbox::Note("flags", std::to_string(HANodeCrmStateGet(host.c_str())));
            Sandbox::Note("status", std::to_string(HANodeStatusGet(HA_NODE_HOST0)));
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("flags"), std::to_string(c.flags)) << c.name;
        EXPECT_EQ(r.notes.at("status"), std::to_string(c.nodeStatus)) << c.name;
        char info[64];
        // The info line carries the flags in hex. For example, 10 is logged as crmst:0xa and 0 as
        // crmst:0x0.
        std::snprintf(info, sizeof info, ": node:3. crmst:0x%x", static_cast<unsigned>(c.flags));
        EXPECT_TRUE(r.Logged(info, LOG_INFO)) << c.name << "\n" << r.Describe();
        // No error-level "Failed" line for any of these, including the empty file and files with
        // no matching line.
        EXPECT_FALSE(r.Logged("Failed", LOG_ERR)) << c.name << "\n" << r.Describe();
    }
}

// A status file that root did not lay down in root's own directory is not read.
TEST(HANodeCrmStateGet, OnlyRootsOwnFile) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        std::function<void(Fixture &)> lay;
        // Errno whose strerror text must appear in the open failure, e.g. ENOENT when the file is
        // absent.
        int err;
    };
    const Case cases[] = {
        {"missing", [](Fixture &) {}, ENOENT},
        {"a user's file",
         [](Fixture &fx) { fx.File(SZF_HA_NODE_STATUS, "host0:ONLINE\n", 0644, 1000); }, EPERM},
        {"a link to root's file",
         [](Fixture &fx) {
             // The status path is a symlink to a root-owned file. It is still refused, with ELOOP
             // rather than by reading the target.
             fx.File("/etc/st", "host0:ONLINE\n").Link(SZF_HA_NODE_STATUS, "/etc/st");
         },
         ELOOP},
        {"a directory others may write",
         [](Fixture &fx) {
             // Lays /tmp/ha again over Lay's 0755. The file inside is root's, yet the writable
             // directory alone gives EPERM.
             fx.Dir("/tmp/ha", 0777).File(SZF_HA_NODE_STATUS, "host0:ONLINE\n");
         },
         EPERM},
    };
    for (const Case &c : cases) {
        // With the default Node there is no status file, so each case's lay adds exactly what it
        // tests.
        Fixture fx = Lay({});
        c.lay(fx);
        const Result r = RunIn({}, [] {
            Sandbox::Note("flags", std::to_string(HANodeCrmStateGet("host0")));
            // A null host also returns 0. This call supplies the EINVAL line checked below.
            Sandbox::Note("null", std::to_string(HANodeCrmStateGet(nullptr)));
        }, fx);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("flags"), "0") << c.name;
        EXPECT_EQ(r.notes.at("null"), "0") << c.name;
        // Exactly three lines. The first is the open failure carrying the case's errno. The last
        // ends with EINVAL's text.
        ASSERT_EQ(r.log.size(), 3u) << c.name << "\n" << r.Describe();
        EXPECT_NE(r.log[0].text.find("[HA-ERROR] node:"), std::string::npos) << r.log[0].raw;
        EXPECT_NE(r.log[0].text.find(std::string(": Failed to open /tmp/ha/ha_node_status: ") +
                                     std::strerror(c.err)),
                  std::string::npos)
            << c.name << "\n" << r.log[0].raw;
        EXPECT_NE(r.log[2].text.find(std::string(": ") + std::strerror(EINVAL)),
                  std::string::npos)
            << r.log[2].raw;
    }
}

struct StatusCase {
    const char *name;
    Node setup;
    // For example, "036360" on host0 with kFile decodes as follows. Type 0 is 0. Local (1) is
    // online, 3. Peer (2) is offline, 6. Host0 (3) is 3, host1 (4) is 6, and type 5 is 0. The type
    // numbers follow the HostnameCase mapping: 1 local, 2 peer, 3 host0, 4 host1.
    const char *statuses;  // HANodeStatusGet of node types 0 to 5, one digit each
};

// Every node type on host0, on host1 and on a machine that is neither; the cluster stopped.
TEST(HANodeStatusGet, EveryNodeTypeOnEachHost) {
    VEXO_REQUIRE_SANDBOX();
    const char *kFile = "host0:ONLINE\nhost1:OFFLINE\n";
    const StatusCase cases[] = {
        {"on host0", {.status = kFile}, "036360"},
        {"on host1", {.local = "host1\n", .status = kFile}, "063360"},
        {"on host1 by the system host name", {.local = "", .sysname = "host1.example", .status = kFile},
         "063360"},
        {"on neither", {.local = "other\n", .status = kFile}, "000360"},
        {"host0 equal to host1", {.host1 = "host0", .status = kFile}, "000330"},
        {"host1 not configured", {.host1 = nullptr, .status = kFile}, "032320"},
        {"cluster stopped", {.status = kFile, .running = false}, "012122"},
        {"pacemaker down", {.status = kFile, .pacemaker = false}, "012122"},
        {"no status file", {}, "000000"},
    };
    for (const StatusCase &c : cases) {
        // All six types are queried in one sandbox, so the digits reflect a single daemon and file
        // state.
        const Result r = RunIn(c.setup, [] {
            std::string s;
            for (int type = 0; type <= 5; ++type) s += std::to_string(HANodeStatusGet(type));
            Sandbox::Note("statuses", s);
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("statuses"), c.statuses) << c.name << "\n" << r.Describe();
        // Only the case where this machine is neither host checks the info lines. They report that
        // node types 1 and 2, local and peer, could not be resolved.
        if (std::string(c.name) == "on neither") {
            EXPECT_TRUE(r.Logged(": Failed to check node 1", LOG_INFO)) << r.Describe();
            EXPECT_TRUE(r.Logged(": Failed to check node 2", LOG_INFO)) << r.Describe();
        }
    }
}

struct HostnameCase {
    const char *name;
    Node setup;
    const char *names;  // HANodeHostnameGet of node types 1 to 4, "-" for none, joined by ','
};

// This machine and its peer exist only when this machine's name is exactly one of host0 and
// host1; host0 and host1 themselves are always their configured names.
TEST(HANodeHostnameGet, LocalAndPeerOnlyByExactName) {
    VEXO_REQUIRE_SANDBOX();
    const HostnameCase cases[] = {
        {"on host0", {}, "host0,host1,host0,host1"},
        {"on host1", {.local = "host1\n"}, "host1,host0,host0,host1"},
        {"on neither", {.local = "renamed\n"}, "-,-,host0,host1"},
        {"an empty name, host0 empty too", {.local = "\n", .host0 = ""}, "-,-,-,host1"},
        {"the system name, neither", {.local = "", .sysname = "renamed.example"}, "-,-,host0,host1"},
        {"host0 equal to host1", {.host1 = "host0"}, "-,-,host0,host0"},
        {"no peer yet", {.host1 = ""}, "host0,-,host0,-"},
    };
    for (const HostnameCase &c : cases) {
        const Result r = RunIn(c.setup, [] {
            std::string names;
            // HA_NODE_LOCAL through HA_NODE_HOST1 are types 1 to 4, as the names field's comment
            // says.
            for (int type = HA_NODE_LOCAL; type <= HA_NODE_HOST1; ++type) {
                // The buffer is pre-filled so stale content would show. Any rc other than 1 is
                // printed as "-" whatever the buffer holds.
                char name[HA_HOSTNAME_BYTES] = "untouched";
                const int rc = HANodeHostnameGet(type, name, sizeof name);
                names += (names.empty() ? "" : ",") + std::string(rc == 1 ? name : "-");
            }
            Sandbox::Note("names", names);
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("names"), c.names) << c.name << "\n" << r.Describe();
    }
}

// Plain table lookup with no sandbox, since it reads no files. Index 0, index 8 and -1 all give
// "unknown".
TEST(HANodeStatusName, Table) {
    const char *names[] = {"unknown", "standalone",      "none",    "online", "warning_online",
                           "warning_offline", "offline", "error", "unknown"};
    for (int s = 0; s <= 8; ++s) EXPECT_STREQ(HANodeStatusName(s), names[s]) << s;
    EXPECT_STREQ(HANodeStatusName(-1), "unknown");
}

struct ClusterCase {
    const char *name;
    Node setup;
    // Expected HAClusterStateGet result. A one-sided offline node gives 2, the same as
    // warning_online. A configured host missing on one side gives 5.
    int state;
};

TEST(HAClusterStateGet, FromBothNodes) {
    VEXO_REQUIRE_SANDBOX();
    const ClusterCase cases[] = {
        {"both online", {.status = "host0:ONLINE\nhost1:ONLINE\n"}, 1},
        {"host0 online, host1 none", {.host1 = nullptr, .status = "host0:ONLINE\n"}, 5},
        {"host0 none, host1 online", {.local = "host1\n", .host0 = nullptr,
                                      .status = "host1:ONLINE\n"}, 5},
        {"host0 warning_online, host1 online",
         {.status = "host0:ONLINE STANDBY\nhost1:ONLINE\n"}, 2},
        {"host0 error, host1 online", {.status = "host0:ONFAIL\nhost1:ONLINE\n"}, 3},
        {"host0 online, host1 error", {.status = "host0:ONLINE\nhost1:ONLINE ONFAIL\n"}, 3},
        {"host0 offline, host1 online", {.status = "host0:OFFLINE\nhost1:ONLINE\n"}, 2},
        {"cluster stopped: host0 standalone", {.status = "host0:ONLINE\nhost1:ONLINE\n",
                                               .running = false}, 4},
        {"corosync alive, pacemaker dead", {.status = "host0:ONLINE\nhost1:ONLINE\n",
                                            .pacemaker = false}, 4},
    };
    for (const ClusterCase &c : cases) {
        const Result r = RunIn(c.setup, [] {
            Sandbox::Note("state", std::to_string(HAClusterStateGet()));
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("state"), std::to_string(c.state)) << c.name;
    }
}

struct SyncCase {
    const char *name;
    Node setup;
    // Node type passed to HANodeSyncStateGet: 1 local, 2 remote, 3 host0.
    int type;
    int state;
};

// Sync progress from where the real crm_resource locates the resources in the CIB.
TEST(HANodeSyncStateGet, FromTheLocatedResources) {
    VEXO_REQUIRE_SANDBOX();
    // Needs the real crm_resource, which locates the resources laid in the CIB.
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const char *kOnline = "host0:ONLINE\nhost1:ONLINE\n";
    // Four resources all on host0. Locally this gives 2, but the same set gives 0 when the node is
    // offline, the type is host0, or the cluster is stopped.
    const std::vector<cl::Running> kSyncing = {{"CONF_SYNC", "host0"}, {"INFO_SET", "host0"},
                                               {"CHECKPOINT_LAST", "host0"}, {"DRBD", "host0"}};
    const SyncCase cases[] = {
        {"sync done", {.status = kOnline, .resources = {{"DUMMY_END", "host0"},
                                                        {"DUMMY_START", "host0"}}}, 1, 1},
        {"sync starting", {.status = kOnline, .resources = {{"DUMMY_START", "host0"},
                                                            {"DUMMY_END", "host1"}}}, 1, 4},
        {"syncing", {.status = kOnline, .resources = kSyncing}, 1, 2},
        {"DRBD elsewhere",
         {.status = kOnline, .resources = {{"CONF_SYNC", "host0"}, {"INFO_SET", "host0"},
                                           {"CHECKPOINT_LAST", "host0"}, {"DRBD", "host1"}}},
         1, 3},
        {"nothing runs here", {.status = kOnline}, 1, 3},
        {"the remote node, done", {.status = kOnline, .resources = {{"DUMMY_END", "host1"}}}, 2,
         1},
        {"the remote node from host1",
         {.local = "host1\n", .status = kOnline, .resources = {{"DUMMY_START", "host0"}}}, 2, 4},
        {"offline", {.status = "host0:OFFLINE\n", .resources = kSyncing}, 1, 0},
        {"safe mode while offline", {.status = "host0:OFFLINE\n", .safemode = true}, 1, 5},
        {"host0 is no local or remote type", {.status = kOnline, .resources = kSyncing}, 3, 0},
        {"cluster stopped", {.status = kOnline, .running = false, .resources = kSyncing}, 1, 0},
    };
    for (const SyncCase &c : cases) {
        // Copied so the lambda captures an int, not the case.
        const int type = c.type;
        const Result r = RunIn(c.setup, [type] {
            Sandbox::Note("state", std::to_string(HANodeSyncStateGet(type)));
            // Only for the local type must HALocalSyncStateGet agree with HANodeSyncStateGet.
            if (type == HA_NODE_LOCAL)
                Sandbox::Note("local", std::to_string(HALocalSyncStateGet()));
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("state"), std::to_string(c.state)) << c.name;
        if (type == HA_NODE_LOCAL) {
            EXPECT_EQ(r.notes.at("local"), std::to_string(c.state)) << c.name;
        }
        // No location failure is logged in any case, including those with no resources laid.
        EXPECT_FALSE(r.Logged("Failed to get resource location")) << c.name << r.Describe();
    }
}

struct PathCase {
    const char *name;
    Node setup;
    int type;
    // Log kind. 0 selects the vexoha file and 1 the vexologset file. Kind 2 fails with -1 and a
    // prefix error.
    int kind;
    // Size passed for the 64-byte buffer. 20 is too small for a path such as
    // "/var/lib/ha/sync/vexoha_left.log" (32 characters plus the terminator), so the call returns
    // -1.
    int size;
    int result;
    const char *path;    // the buffer afterwards
    const char *logged;  // nullptr: no warning or error
};

// Host0's files end in _left and host1's in _right. Local and remote resolve through this
// machine's name: from host0, remote means host1, so it gets _right.
TEST(HANodeLogPathGet, PathsOfBothHosts) {
    VEXO_REQUIRE_SANDBOX();
    // The buffer's initial content, expected wherever the call writes nothing. This includes type
    // 5, which returns 0 without writing.
    const char *kKept = "kept";
    const PathCase cases[] = {
        {"remote from host0, log set", {}, 2, 1, 64, 0, "/var/lib/ha/sync/vexologset_right.log",
         nullptr},
        {"local on host0", {}, 1, 0, 64, 0, "/var/lib/ha/sync/vexoha_left.log", nullptr},
        {"local on host1", {.local = "host1\n"}, 1, 0, 64, 0, "/var/lib/ha/sync/vexoha_right.log",
         nullptr},
        {"remote from host1", {.local = "host1\n"}, 2, 1, 64, 0,
         "/var/lib/ha/sync/vexologset_left.log", nullptr},
        {"host0", {.local = "other\n"}, 3, 1, 64, 0, "/var/lib/ha/sync/vexologset_left.log",
         nullptr},
        {"host1", {}, 4, 0, 64, 0, "/var/lib/ha/sync/vexoha_right.log", nullptr},
        {"unknown log kind", {}, 2, 2, 64, -1, kKept, "Failed to get log prefix"},
        {"node type 5", {}, 5, 0, 64, 0, kKept, nullptr},
        {"node type 5, log set", {}, 5, 1, 64, 0, kKept, nullptr},
        {"node type 0", {}, 0, 0, 64, -1, kKept, "Unknown node type"},
        {"local on neither", {.local = "other\n"}, 1, 0, 64, -1, kKept, "Unknown node type: 0"},
        {"cluster stopped", {.running = false}, 1, 0, 64, -1, kKept, "HA is not running"},
        {"does not fit", {}, 1, 0, 20, -1, nullptr, nullptr},
    };
    for (const PathCase &c : cases) {
        // The whole case is copied so the lambda owns its fields.
        const PathCase cc = c;
        const Result r = RunIn(c.setup, [cc] {
            char buffer[64] = "kept";
            Sandbox::Note("result",
                          std::to_string(HANodeLogPathGet(cc.type, cc.kind, buffer, cc.size)));
            Sandbox::Note("path", buffer);
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        // A nullptr path leaves the buffer unchecked. This is used for "does not fit", where only
        // the -1 result is asserted.
        if (c.path != nullptr) {
            EXPECT_EQ(r.notes.at("path"), c.path) << c.name;
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(r.Logged(std::string(": ") + c.logged)) << c.name << "\n" << r.Describe();
        } else {
            // With no expected message the log must be empty. That holds for the successes, for
            // type 5, and for the too-small buffer, which fails silently.
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        }
    }
}

}  // namespace
