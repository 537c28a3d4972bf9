// Node membership, standby and unbind: the member list from crm_node, node entries in the
// fixture CIB, a standby that waits for the resources to leave, the wait for the end of a
// synchronisation, and the unbind of the peer from its message to the removal of its
// constraints. The long waits run at once (instant sleep); their checks and log lines count.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cluster_tools.hpp"
#include "ha_internal.h"
#include "ha_test_support.hpp"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;
namespace cl = vexo::test::cluster;
using Args = std::vector<std::string>;
using cl::CibMatch;

// The calls with each program's file name in place of its path.
std::vector<Args> Short(const Result &r) {
    std::vector<Args> calls = cl::Calls(r.File(cl::kCalls).content);
    for (Args &call : calls) call[0] = call[0].substr(call[0].rfind('/') + 1);
    return calls;
}

std::size_t Count(const std::vector<Args> &calls, const Args &call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::size_t LogCount(const Result &r, const std::string &text, int priority) {
    std::size_t n = 0;
    for (const auto &line : r.log) {
        if (line.priority == priority && line.text.find(text) != std::string::npos) ++n;
    }
    return n;
}

struct ListCase {
    const char *name;
    const char *out;
    const char *status;
    int result;
    const char *members;  // the caller's set afterwards, joined by ','
};

TEST(HACrmNodeListGet, MembersThatAreNotLost) {
    VEXO_REQUIRE_SANDBOX();
    const ListCase cases[] = {
        {"member, lost and a double blank", "1 h0 member\n2 h1 lost\n3  h2 member\n", "0", 1,
         "h0"},
        {"trimmed lines, empty lines, a fourth field", "  2 h1 member  \n\n\t\n1 h0 member x\n",
         "0", 1, "h1"},
        {"sorted, each once", "3 hb member\n1 ha member\n4 hb member\n", "0", 2, "ha,hb"},
        {"no members", "", "0", 0, ""},
        {"crm_node fails", "1 h0 member\n", "1", -1, "old"},
        {"crm_node killed", "1 h0 member\n", "KILL", -1, "old"},
    };
    for (const ListCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, {});
        cl::ToolAnswer(fx, "crm_node", c.out, c.status);
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([] {
            std::set<std::string> members{"old"};
            Sandbox::Note("result", std::to_string(HACrmNodeListGet(members)));
            std::string joined;
            for (const std::string &m : members) joined += (joined.empty() ? "" : ",") + m;
            Sandbox::Note("members", joined);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        EXPECT_EQ(r.notes.at("members"), c.members) << c.name;
        EXPECT_EQ(Short(r), (std::vector<Args>{{"crm_node", "--list"}})) << c.name;
    }
}

TEST(HACrmIsNodeExist, NodeEntriesOfTheCib) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    cl::LayAppliance(fx, {.conf = "host0=\"host0\"\nhost1=\"host9\"\n"});
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        std::string answers = std::to_string(HACrmIsNodeExist(HA_NODE_LOCAL));
        answers += std::to_string(HACrmIsNodeExist(HA_NODE_REMOTE));
        answers += std::to_string(HACrmIsNodeExist(9));
        Sandbox::Note("answers", answers);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("answers"), "100");
    EXPECT_EQ(Short(r), (std::vector<Args>{
                            {"cibadmin", "--query", "--local", "--xpath", "//node[@id=\"host0\"]"},
                            {"cibadmin", "--query", "--local", "--xpath", "//node[@id=\"host9\"]"}}));
    EXPECT_TRUE(r.Logged(": HACrmIsNodeExist: 2", LOG_DEBUG)) << r.Describe();
    EXPECT_TRUE(r.Logged(": Query node existence with XPath: //node[@id=\"host9\"]", LOG_INFO));
}

// crm_resource as the live cluster would answer: CONF_SYNC runs on host1 until the file
// /vexo-test/moved exists.
const char kConfSyncOnHost1[] =
    "[ -e /vexo-test/moved ] || [ \"$2\" != CONF_SYNC ] || "
    "echo ' resource CONF_SYNC is running on: host1'\nexit 0\n";

struct StandbyCase {
    const char *name;
    int movedAt;  // the standby command after which the resources have left (0: never)
    bool localFailed;
    int result;
    std::size_t standbys;
    bool marker;
    std::vector<std::string> errors;
};

TEST(HACrmStandby, WaitsForTheResourcesToLeave) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const StandbyCase cases[] = {
        {"left after the third command", 3, false, 1, 3, false, {}},
        {"left, but this node has failed", 2, true, 0, 2, false,
         {"Local has failed CRM operation"}},
        {"never leaves", 0, false, 0, 602, true, {"crm standby timeout (host: host1)"}},
    };
    for (const StandbyCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, {.cib = {.failed = c.localFailed ? std::vector<std::string>{"host0"}
                                                             : std::vector<std::string>{}}});
        cl::ToolStep(fx, "crm_resource", "resource", 1, kConfSyncOnHost1);
        if (c.movedAt > 0) cl::ToolStep(fx, "crm", "node", c.movedAt, "touch /vexo-test/moved\n");
        fx.instant_sleep = true;
        fx.timeout_seconds = 300;
        fx.Collect(cl::kCalls).Collect("/var/lib/ha/ha_standby_failed-host1");
        const Result r = Sandbox(fx).Run([] {
            cl::DaemonsUp();
            Sandbox::Note("result", std::to_string(HACrmStandby(HA_NODE_REMOTE)));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        const auto calls = Short(r);
        EXPECT_EQ(Count(calls, {"crm", "node", "standby", "host1"}), c.standbys) << c.name;
        // Each check asks in order and stops at the first resource that runs there.
        const Args first{"crm_resource", "--resource", "DUMMY_START", "--locate"};
        const Args third{"crm_resource", "--resource", "CONF_SYNC", "--locate"};
        const Args last{"crm_resource", "--resource", "INFO_SET", "--locate"};
        EXPECT_EQ(Count(calls, first), c.standbys) << c.name;
        EXPECT_EQ(Count(calls, third), c.standbys) << c.name;
        EXPECT_EQ(Count(calls, last), c.marker ? 0u : 1u) << c.name;
        EXPECT_EQ(Count(calls, {"crm", "-F", "node", "clearstate", "host1"}), c.marker ? 1u : 0u)
            << c.name;
        if (c.marker) {
            EXPECT_EQ(calls.back(), (Args{"crm", "-F", "node", "clearstate", "host1"}));
        }
        EXPECT_EQ(r.File("/var/lib/ha/ha_standby_failed-host1").type,
                  c.marker ? vexo::test::FileState::Regular : vexo::test::FileState::Missing)
            << c.name;
        std::vector<std::string> errors = ha::test::Messages(r, LOG_ERR);
        EXPECT_EQ(errors, c.errors) << c.name << "\n" << r.Describe();
        EXPECT_TRUE(r.Logged(": HACrmStandby 2", LOG_DEBUG)) << c.name;
    }
}

struct DummyEndCase {
    const char *name;
    cl::CibSpec cib;
    bool standIns;  // crm_resource and the fail-count query answer "nowhere" and "none" quickly
    int result;
    std::size_t dummyEndChecks;  // crm_resource --resource DUMMY_END --locate
    std::size_t failedChecks;    // fail-count queries
    std::vector<std::string> errors;
};

TEST(HACrmWaitDummyEnd, UntilTheSynchronisationEnds) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const DummyEndCase cases[] = {
        {"ended here", {.running = {{"DUMMY_END", "host0"}}}, false, 1, 2, 0, {}},
        {"ended elsewhere, all four run here",
         {.running = {{"DUMMY_END", "host1"}, {"CONF_SYNC", "host0"}, {"INFO_SET", "host0"},
                      {"CHECKPOINT_LAST", "host0"}, {"DRBD", "host0"}}},
         false, 1, 2, 0, {}},
        {"this node has failed", {.failed = {"host0"}}, false, 0, 1, 1,
         {"Local has failed operation"}},
        {"never ends", {}, true, 0, 163, 174,
         {"Timed out on checking DUMMY_END",
          "Timed out on checking all end, try to online again"}},
    };
    for (const DummyEndCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, {.cib = c.cib});
        if (c.standIns) {
            cl::ToolStep(fx, "crm_resource", "resource", 1, cl::Reply(""));
            cl::ToolStep(fx, "cibadmin", "query", 1, cl::Reply("", 105));
        }
        // Only the last row pauses: the others also run under qemu-user.
        fx.instant_sleep = c.standIns;
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([] {
            cl::DaemonsUp();
            Sandbox::Note("result", std::to_string(HACrmWaitDummyEnd()));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        const auto calls = Short(r);
        EXPECT_EQ(Count(calls, {"crm_resource", "--resource", "DUMMY_END", "--locate"}),
                  c.dummyEndChecks)
            << c.name;
        EXPECT_EQ(Count(calls, {"cibadmin", "--query", "--local", "--xpath",
                                "//node_state[@id=\"host0\"]//nvpair[contains(@id,\"fail-count\")]"}),
                  c.failedChecks)
            << c.name;
        std::vector<std::string> errors = ha::test::Messages(r, LOG_ERR);
        EXPECT_EQ(errors, c.errors) << c.name << "\n" << r.Describe();
    }
}

// The peer's part of the fixture: its heartbeat address and the rule constraints it leaves.
const char kPairConf[] = "host0=\"host0\"\nhost1=\"host1\"\ndrbd_ip0=\"169.254.1.2\"\n"
                         "drbd_ip1=\"169.254.1.1\"\n";
const std::vector<std::string> kPeerRules = {"RULE_SYNC_DONE", "RULE_SB_host1"};

const char kBoth[] = "1 host0 member\n2 host1 member\n";
const char kHost0Only[] = "1 host0 member\n2 host1 lost\n";

std::vector<Args> RemovalPass(const char *nodeId, const std::string &peer = "host1") {
    return {
        {"crm", "-F", "node", "fence", peer},
        {"crm", "-F", "node", "clearstate", peer},
        {"crm", "node", "delete", peer},
        {"crm_node", "-R", nodeId, "--force"},
        {"cibadmin", "--delete", "--obj_type", "nodes", "--crm_xml", "<node uname=\"" + peer + "\"/>"},
        {"cibadmin", "--delete", "--obj_type", "status", "--crm_xml",
         "<node_state uname=\"" + peer + "\"/>"},
        {"corosync-objctl", "-d", "runtime.totem.pg.mrp.srp.members." + peer},
    };
}

// The rule constraints of the peer removed, each confirmed.
std::vector<Args> ConstraintRemoval(const std::string &peer = "host1") {
    std::vector<Args> calls;
    for (const std::string &id : std::vector<std::string>{"RULE_SYNC_DONE", "RULE_SPACE_SYNC",
                                                          "RULE_SERV_FAIL", "RULE_MEMSIZE",
                                                          "RULE_PING_SERVER", "RULE_SB_" + peer,
                                                          "RULE_VER_MISMATCH"}) {
        const std::string xpath = "//rsc_location[@id='" + id + "']";
        calls.push_back({"cibadmin", "--delete", "--xpath", xpath});
        calls.push_back({"cibadmin", "-Ql", "--xpath", xpath});
    }
    return calls;
}

struct SideCase {
    const char *local;  // this machine's name for the cluster
    const char *peer;
    const char *nodeId;  // from the peer's heartbeat address in kPairConf
    const char *offline;  // the node status file once the peer has left
};

// End to end, from either host: the peer gets the message and goes offline, leaves the
// member list after a few listings, and its traces and constraints are removed, in this
// order. Nothing names this machine.
TEST(HAUnbindRemote, PeerLeavesAndIsRemoved) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const SideCase cases[] = {
        {"host0\n", "host1", "16907945", "host0:ONLINE\nhost1:OFFLINE\n"},
        {"host1\n", "host0", "33685161", "host0:OFFLINE\nhost1:ONLINE\n"},
    };
    for (const SideCase &c : cases) {
        const std::string peer = c.peer;
        Fixture fx;
        cl::LayAppliance(fx, {.local = c.local,
                              .conf = kPairConf,
                              .cib = {.constraints = {"RULE_SYNC_DONE", "RULE_SB_" + peer}}});
        // The peer answers the message by leaving: offline at once, lost from the fifth listing.
        cl::ToolStep(fx, "crm_node", "node", 1, cl::NewStatus(c.offline));
        cl::ToolStep(fx, "crm_node", "list", 1, cl::Reply(kBoth));
        cl::ToolStep(fx, "crm_node", "list", 5,
                     cl::Reply(peer == "host1" ? kHost0Only : "1 host0 lost\n2 host1 member\n"));
        fx.instant_sleep = true;
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([] {
            cl::DaemonsUp();
            Sandbox::Note("result", std::to_string(HAUnbindRemote("reason text")));
            return CibMatch("//rsc_location[starts-with(@id,'RULE_')]") == 105 ? 0 : 10;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << peer << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), "0") << peer;
        std::vector<Args> expected = {{"crm_node", "--node", peer, "--mesg", "UNBIND  reason text"}};
        for (int i = 0; i < 5; ++i) expected.push_back({"crm_node", "--list"});
        for (const Args &call : RemovalPass(c.nodeId, peer)) expected.push_back(call);
        expected.push_back({"crm_node", "--list"});  // gone
        expected.push_back({"crm_node", "--list"});  // and still gone a while later
        for (const Args &call : ConstraintRemoval(peer)) expected.push_back(call);
        expected.push_back({"cibadmin", "-Ql", "--xpath", "//rsc_location[starts-with(@id,'RULE_')]"});
        EXPECT_EQ(Short(r), expected) << peer << "\n" << r.File(cl::kCalls).content;
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE),
                  (std::vector<std::string>{"HAUnbindRemote", "waiting remote offline:" + peer + ":6....",
                                            "waiting remote lost:" + peer + "...",
                                            "crm remove constraint: 2"}))
            << r.Describe();
    }
}

// A peer that never leaves: every wait runs to its limit, with its NOTICE lines.
TEST(HAUnbindRemote, PeerThatNeverLeaves) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    cl::LayAppliance(fx, {.conf = "host0=\"host0\"\nhost1=\"host1\"\ndrbd_ip1=\"169.254.2.1\"\n"});
    cl::ToolStep(fx, "crm_node", "list", 1, cl::Reply(kBoth));
    fx.instant_sleep = true;
    fx.timeout_seconds = 300;
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        cl::DaemonsUp();
        Sandbox::Note("result", std::to_string(HAUnbindRemote("x")));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("result"), "0");
    // 302 checks of the peer's status, and one more read for each NOTICE line (0, 30 ... 300).
    EXPECT_EQ(LogCount(r, ": node:2. crmst:0x4", LOG_INFO), 302u + 11u);
    EXPECT_EQ(LogCount(r, ": waiting remote offline:host1:3....", LOG_NOTICE), 11u);
    EXPECT_EQ(LogCount(r, ": waiting remote lost:host1...", LOG_NOTICE), 11u);
    const auto calls = Short(r);
    // 302 listings while waiting, one in each of the twelve removal passes.
    EXPECT_EQ(Count(calls, {"crm_node", "--list"}), 302u + 12u);
    for (const Args &call : RemovalPass("33685161")) {
        EXPECT_EQ(Count(calls, call), 12u) << call[0] << " " << call[1];
    }
    std::vector<std::string> errors = ha::test::Messages(r, LOG_ERR);
    EXPECT_EQ(errors, (std::vector<std::string>{"Timed out on waiting remote offline: host1",
                                                "Timed out on waiting remote lost: host1",
                                                "Timed out on waiting remote info deleted: host1"}))
        << r.Describe();
    EXPECT_EQ(Count(calls, {"cibadmin", "--delete", "--xpath",
                            "//rsc_location[@id='RULE_SB_host1']"}),
              1u);
}

struct UnbindCase {
    const char *name;
    std::string conf;
    const char *local;  // this machine's name for the cluster
    const char *listStatus = "0";
    int result;
    std::size_t passes;  // removal passes (fence commands)
    bool constraintsRemoved;
    std::vector<std::string> errors;
    const char *sysname = nullptr;  // the system host name (own UTS namespace) when set
};

// Unbinds that cannot start, and listings that fail. A machine that is not exactly one of
// the two hosts has no peer: nothing at all is run.
TEST(HAUnbindRemote, RefusalsAndFailedListings) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const UnbindCase cases[] = {
        {"no peer", "host0=\"host0\"\nhost1=\"\"\n", "host0\n", "0", -1, 0, true,
         {"Failed to get host name of node type 2"}},
        {"the peer is this machine", "host0=\"host0\"\nhost1=\"host0\"\n", "host0\n", "0", -1, 0,
         false, {"Failed to get remote hostname"}},
        {"the peer is this machine, from host1", "host0=\"host1\"\nhost1=\"host1\"\n",
         "host1\r\n", "0", -1, 0, false, {"Failed to get remote hostname"}},
        {"this machine is neither host", kPairConf, "renamed\n", "0", -1, 0, false,
         {"Failed to get remote hostname"}},
        {"an empty name is not the empty host0", "host0=\"\"\nhost1=\"host1\"\n", "\n", "0", -1, 0,
         false, {"Failed to get remote hostname"}},
        {"no host-name file line: the system name, neither host", kPairConf, "", "0", -1, 0,
         false, {"Failed to get remote hostname"}, "renamed.example"},
        {"no peer address", "host0=\"host0\"\nhost1=\"host1\"\n", "host0\n", "0", -1, 0, true,
         {"Failed to get remote hostname"}},
        {"listings fail", kPairConf, "host0\n", "1", 0, 12, true,
         std::vector<std::string>(1 + 12, "Failed to get all locations")},
    };
    for (const UnbindCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, {.local = c.local,
                              .conf = c.conf,
                              .status = "host0:ONLINE\nhost1:OFFLINE\n",
                              .cib = {.constraints = kPeerRules}});
        cl::ToolAnswer(fx, "crm_node", "", c.listStatus);
        if (c.sysname != nullptr) fx.hostname = c.sysname;
        // Only the last row pauses: the refusals also run under qemu-user.
        fx.instant_sleep = c.passes > 0;
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([] {
            cl::DaemonsUp();
            Sandbox::Note("result", std::to_string(HAUnbindRemote("x")));
            Sandbox::Note("left", std::to_string(CibMatch("//rsc_location[@id='RULE_SYNC_DONE']")));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        EXPECT_EQ(r.notes.at("left"), c.constraintsRemoved ? "105" : "0") << c.name;
        auto calls = Short(r);
        calls.pop_back();  // the test's own query
        EXPECT_EQ(Count(calls, {"crm", "-F", "node", "fence", "host1"}), c.passes) << c.name;
        if (c.passes == 0) {
            // Nothing but the constraint removal, if even that.
            for (const Args &call : calls) EXPECT_EQ(call[0], "cibadmin") << c.name;
            EXPECT_EQ(calls.empty(), !c.constraintsRemoved) << c.name;
        }
        std::vector<std::string> errors = ha::test::Messages(r, LOG_ERR);
        if (c.passes > 0) {
            errors.erase(std::remove(errors.begin(), errors.end(),
                                     "Timed out on waiting remote info deleted: host1"),
                         errors.end());
        }
        EXPECT_EQ(errors, c.errors) << c.name << "\n" << r.Describe();
    }
}

}  // namespace
