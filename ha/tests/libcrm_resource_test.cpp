// Resources and constraints against Debian's Pacemaker tools on a fixture CIB: rule
// constraints added and removed and confirmed by the CIB (also when a tool reports success
// and changes nothing, or changes it only at a later attempt), the clean-up after a
// switch-over, the IP resource's restart, the queries, the admin epoch, and bringing a node
// back online against a node status file that the stand-in crm changes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

// One call of HACrmSetConstraint and what it must leave behind. add 1 adds a constraint and 0
// removes one. nodeType and ruleType are passed through as numbers.
struct ConstraintCase {
    const char *name;
    int add, nodeType, ruleType;
    // By default both host names are set. Rows that clear host1 test what works without a peer
    // name.
    std::string conf = "host0=\"host0\"\nhost1=\"host1\"\n";
    std::vector<std::string> before = {};  // constraints in the CIB (on host1)
    int createdFrom = 0;  // > 0: cibadmin --create succeeds without effect until this call
    // The expected return value. A row that runs out of attempts still expects 0.
    int result = 0;
    int creates = 0;      // cibadmin --create runs
    int deletes = 0;      // cibadmin --delete runs
    const char *xpath = nullptr;  // must match afterwards
    const char *gone = nullptr;   // constraint id that must be absent afterwards
    std::vector<std::string> messages = {};  // the whole log, in order
};

// Each change is issued, then confirmed by the CIB, and repeated while the CIB does not show it.
TEST(HACrmSetConstraint, IssuedAndConfirmedByTheCib) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    // Every create in every row must carry exactly this XML: the version-mismatch rule for host0
    // on DUMMY_START at -INFINITY.
    const std::string kAdd =
        "<configuration ><constraints ><rsc_location id=\"RULE_VER_MISMATCH\" node=\"host0\" "
        "rsc=\"DUMMY_START\" score=\"-INFINITY\"/></constraints></configuration>";
    // Worked rows: "remove without a peer name" deletes RULE_SYNC_DONE and leaves RULE_MEMSIZE,
    // needing no host1. The standby rule's id carries the peer's name, so with host1 empty it
    // fails with -1 and two error lines. Rule 7 gives -1 without running any tool. With no effect
    // until the third run there are three creates. With no effect ever there are five, then a
    // timeout line is logged before the add line.
    const ConstraintCase cases[] = {
        {.name = "add on this node", .add = 1, .nodeType = 1, .ruleType = 6, .creates = 1,
         .xpath = "//rsc_location[@id='RULE_VER_MISMATCH' and @node='host0' and "
                  "@rsc='DUMMY_START' and @score='-INFINITY']",
         .messages = {"Add constraint RULE_VER_MISMATCH on node host0"}},
        {.name = "remove without a peer name", .add = 0, .nodeType = 2, .ruleType = 0,
         .conf = "host0=\"host0\"\nhost1=\"\"\n", .before = {"RULE_SYNC_DONE", "RULE_MEMSIZE"},
         .deletes = 1, .xpath = "//rsc_location[@id='RULE_MEMSIZE']", .gone = "RULE_SYNC_DONE",
         .messages = {"Remove constraint RULE_SYNC_DONE"}},
        {.name = "remove the peer's standby rule", .add = 0, .nodeType = 2, .ruleType = 5,
         .before = {"RULE_SB_host1"}, .deletes = 1, .gone = "RULE_SB_host1",
         .messages = {"Remove constraint RULE_SB_host1"}},
        {.name = "standby rule without a peer name", .add = 0, .nodeType = 2, .ruleType = 5,
         .conf = "host0=\"host0\"\nhost1=\"\"\n", .result = -1,
         .messages = {"Failed to get host", "Failed to get host name of node type 2"}},
        {.name = "no such rule", .add = 0, .nodeType = 1, .ruleType = 7, .result = -1},
        {.name = "no effect until the third run", .add = 1, .nodeType = 1, .ruleType = 6,
         .createdFrom = 3, .creates = 3, .xpath = "//rsc_location[@id='RULE_VER_MISMATCH']",
         .messages = {"Add constraint RULE_VER_MISMATCH on node host0"}},
        {.name = "never any effect", .add = 1, .nodeType = 1, .ruleType = 6, .createdFrom = 99,
         .creates = 5, .gone = "RULE_VER_MISMATCH",
         .messages = {"check RULE_VER_MISMATCH timeout",
                      "Add constraint RULE_VER_MISMATCH on node host0"}},
    };
    for (const ConstraintCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, {.conf = c.conf, .cib = {.constraints = c.before}});
        // The first create run answers with an empty reply and changes nothing. From run
        // createdFrom on, the step changes again, and with 99 that never happens within the five
        // attempts.
        if (c.createdFrom > 0) {
            cl::ToolStep(fx, "cibadmin", "create", 1, cl::Reply(""));
            cl::ToolStep(fx, "cibadmin", "create", c.createdFrom, "");
        }
        // Only the repeated runs pause (the last rows: the rest also run under qemu-user).
        fx.instant_sleep = c.createdFrom > 0;
        // Collects the record of tool calls and the crm lock file, so the test can count the runs
        // and see whether the lock was taken.
        fx.Collect(cl::kCalls).Collect(cl::kCrmLock);
        // The row is copied into the lambda, so the sandboxed run holds its own data.
        const ConstraintCase k = c;
        const Result r = Sandbox(fx).Run([k] {
            cl::DaemonsUp();
            Sandbox::Note("result", std::to_string(HACrmSetConstraint(k.add, k.nodeType,
                                                                      k.ruleType)));
            // CibMatch returns 0 when the XPath matches and 105 when nothing matches. The exit
            // codes 10 and 11 tell which check failed.
            if (k.xpath != nullptr && CibMatch(k.xpath) != 0) return 10;
            if (k.gone != nullptr &&
                CibMatch(std::string("//rsc_location[@id='") + k.gone + "']") != 105)
                return 11;
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        const std::string calls = r.File(cl::kCalls).content;
        std::size_t creates = 0, deletes = 0;
        // Only create and delete runs are counted. The confirming queries (-Ql) fall into neither
        // count.
        for (const Args &call : cl::CallsOf(calls, "cibadmin")) {
            if (call[1] == "--create") {
                ++creates;
                EXPECT_EQ(call, (Args{cl::Tool("cibadmin"), "--create", "-X", kAdd})) << c.name;
            }
            if (call[1] == "--delete") {
                ++deletes;
                EXPECT_EQ(call[2], "--xpath") << c.name;
            }
        }
        EXPECT_EQ(creates, static_cast<std::size_t>(c.creates)) << c.name << "\n" << calls;
        EXPECT_EQ(deletes, static_cast<std::size_t>(c.deletes)) << c.name << "\n" << calls;
        // LOG_DEBUG is the largest priority value, so this compares every line logged, in order.
        EXPECT_EQ(ha::test::Messages(r, LOG_DEBUG), c.messages) << c.name << "\n" << r.Describe();
        // The lock is taken only once there is something to do.
        EXPECT_EQ(r.File(cl::kCrmLock).exists(), c.creates + c.deletes > 0) << c.name;
    }
}

// With the crm lock held by another process the change is still made, after the lock's
// retries and its line.
TEST(HACrmSetConstraint, GoesOnWithoutTheLock) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    cl::LayAppliance(fx, {.cib = {.constraints = {"RULE_SYNC_DONE"}}});
    fx.instant_sleep = true;
    const Result r = Sandbox(fx).Run([] {
        cl::DaemonsUp();
        FILE *held = nullptr;
        // The parent takes the crm lock before forking, so the child meets it already held.
        if (HAResourceLock(&held, HA_LOCK_CRM_OPERATION, 0) != 0) return 10;
        const pid_t child = ::fork();
        // The child exits with the result plus one. Success (0) becomes exit code 1, which waitpid
        // reports as status 256 (1 shifted left by 8); the failure value -1 would become 0.
        if (child == 0) ::_exit(HACrmSetConstraint(0, HA_NODE_LOCAL, HA_RULE_SYNC_DONE) + 1);
        int status = 0;
        if (::waitpid(child, &status, 0) != child || status != 256) return 11;
        // The constraint is gone even though the lock was never obtained.
        return CibMatch("//rsc_location[@id='RULE_SYNC_DONE']") == 105 ? 0 : 12;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The lock failure is the only line at LOG_ERR or more urgent, so the retries themselves log
    // nothing that severe.
    EXPECT_EQ(ha::test::Messages(r, LOG_ERR),
              std::vector<std::string>{"Failed to lock for setting constraint"})
        << r.Describe();
}

// The removal command is the id's own: its XPath, whole.
TEST(HACrmSetConstraint, RemovalCommand) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    cl::LayAppliance(fx, {.cib = {.constraints = {"RULE_SB_host1"}}});
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        cl::DaemonsUp();
        return HACrmSetConstraint(0, HA_NODE_REMOTE, HA_RULE_STANDBY) == 0 ? 0 : 10;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const auto calls = cl::Calls(r.File(cl::kCalls).content);
    // Exactly two runs: the delete, then a single query that confirms it. When the first delete
    // takes effect there is no repeat.
    ASSERT_EQ(calls.size(), 2u) << r.File(cl::kCalls).content;
    EXPECT_EQ(calls[0], (Args{cl::Tool("cibadmin"), "--delete", "--xpath",
                              "//rsc_location[@id='RULE_SB_host1']"}));
    EXPECT_EQ(calls[1], (Args{cl::Tool("cibadmin"), "-Ql", "--xpath",
                              "//rsc_location[@id='RULE_SB_host1']"}));
}

// All seven rules of the peer, one after the other, each under the lock.
TEST(HACrmRemoveConstraints, AllSevenRules) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    // The CIB holds only three of the seven rule ids, plus a cli-prefer constraint that must
    // survive.
    cl::LayAppliance(fx, {.cib = {.constraints = {"RULE_SYNC_DONE", "RULE_SB_host1",
                                                  "RULE_VER_MISMATCH", "cli-prefer-DUMMY_START"}}});
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        cl::DaemonsUp();
        if (HACrmRemoveConstraints(HA_NODE_REMOTE) != 0) return 10;
        if (CibMatch("//rsc_location[starts-with(@id,'RULE_')]") != 105) return 11;
        if (CibMatch("//rsc_location[@id='cli-prefer-DUMMY_START']") != 0) return 12;
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    Args removed;
    for (const Args &call : cl::CallsOf(r.File(cl::kCalls).content, "cibadmin")) {
        // call[3] is the XPath that follows "--delete --xpath". All seven deletes are issued, in a
        // fixed order, even for ids the CIB never held.
        if (call[1] == "--delete") removed.push_back(call[3]);
    }
    EXPECT_EQ(removed, (Args{"//rsc_location[@id='RULE_SYNC_DONE']",
                             "//rsc_location[@id='RULE_SPACE_SYNC']",
                             "//rsc_location[@id='RULE_SERV_FAIL']",
                             "//rsc_location[@id='RULE_MEMSIZE']",
                             "//rsc_location[@id='RULE_PING_SERVER']",
                             "//rsc_location[@id='RULE_SB_host1']",
                             "//rsc_location[@id='RULE_VER_MISMATCH']"}));
    const auto m = ha::test::Messages(r, LOG_DEBUG);
    ASSERT_FALSE(m.empty());
    // The first line gives the node type as its number, and the last line belongs to the last rule
    // removed.
    EXPECT_EQ(m[0], "crm remove constraint: 2");
    EXPECT_EQ(m.back(), "Remove constraint RULE_VER_MISMATCH");
}

// What a switch-over leaves behind is gone afterwards, removed in the fixed order.
TEST(HACrmCleanState, RemovesTheSwitchOverLeftovers) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    // DRBD is unmanaged, five resources carry a target-role, and there are two cli- constraints
    // plus one rule constraint that must stay.
    cl::LayAppliance(fx, {.cib = {.unmanaged = {"DRBD"},
                                  .target_role = {"INFO_SET", "CONF_SYNC", "CHECKPOINT_LAST",
                                                  "DRBD", "DUMMY_END"},
                                  .constraints = {"cli-standby-DUMMY_START",
                                                  "cli-prefer-DUMMY_START", "RULE_MEMSIZE"}}});
    fx.Collect(cl::kCalls).Collect(cl::kCrmLock);
    const Result r = Sandbox(fx).Run([] {
        cl::DaemonsUp();
        if (HACrmCleanState() != 0) return 10;
        if (CibMatch("//rsc_location[starts-with(@id,'cli-')]") != 105) return 11;
        // One target-role nvpair still matches; per the note, it is DUMMY_END's, which is never
        // touched.
        if (CibMatch("//nvpair[@name='target-role']") != 0) return 12;  // DUMMY_END's stays
        // DRBD loses its target-role and becomes managed again.
        if (HACrmHasTargetRole("DRBD") != 0 || HACrmIsResourceManaged("DRBD") != 1) return 13;
        // Rule constraints are not leftovers: only the cli- ones are removed.
        if (HACrmIsConstraintExist("RULE_MEMSIZE") != 1) return 14;
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::vector<Args> commands;
    for (const Args &call : cl::Calls(r.File(cl::kCalls).content)) {
        // Keeps every run of a tool other than cibadmin, without its first element (the tool
        // itself), so only the commands and their order are compared.
        if (call[0] != cl::Tool("cibadmin")) commands.push_back(Args(call.begin() + 1, call.end()));
    }
    // The order is: both cli- constraints first, then target-role on four resources in a fixed
    // sequence, then is-managed on DRBD last.
    const std::vector<Args> expected = {
        {"configure", "delete", "cli-standby-DUMMY_START"},
        {"configure", "delete", "cli-prefer-DUMMY_START"},
        {"--resource", "INFO_SET", "--delete-parameter", "target-role", "--meta"},
        {"--resource", "CONF_SYNC", "--delete-parameter", "target-role", "--meta"},
        {"--resource", "CHECKPOINT_LAST", "--delete-parameter", "target-role", "--meta"},
        {"--resource", "DRBD", "--delete-parameter", "target-role", "--meta"},
        {"--resource", "DRBD", "--delete-parameter", "is-managed", "--meta"},
    };
    EXPECT_EQ(commands, expected) << r.File(cl::kCalls).content;
    EXPECT_TRUE(r.File(cl::kCrmLock).exists());
    // Cleaning up logs nothing, not even at LOG_DEBUG.
    EXPECT_TRUE(r.log.empty()) << r.Describe();
}

struct RestartCase {
    const char *name;
    // Each holds a number for the exit status, or "KILL" to have the agent killed by a signal.
    const char *stop, *start;  // the agent's exit status for each
    int result;
    Args agent;                   // the agent's runs
    const char *managed;          // is-managed of IP afterwards
    std::vector<std::string> messages;
};

TEST(HACrmRestartIp, UnmanagedAroundTheAgent) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const RestartCase cases[] = {
        {"restarted", "0", "0", 0, {"stop", "start"}, "true",
         {"HA crm unmanage IP", "HA crm manage IP"}},
        {"stop fails", "1", "0", -1, {"stop"}, "false",
         {"HA crm unmanage IP", "Failed to stop ip"}},
        {"start fails", "0", "KILL", -1, {"stop", "start"}, "false",
         {"HA crm unmanage IP", "Failed to start ip"}},
    };
    for (const RestartCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, {});
        // For example, "1" gives a reply exiting with status 1, while "KILL" makes the agent's
        // script send SIGKILL to itself.
        const auto status = [](const std::string &s) {
            return s == "KILL" ? std::string("kill -KILL $$\n") : cl::Reply("", std::stoi(s));
        };
        cl::ToolStep(fx, "IPaddr2", "stop", 1, status(c.stop));
        cl::ToolStep(fx, "IPaddr2", "start", 1, status(c.start));
        fx.Collect(cl::kCalls);
        const std::string managed = c.managed;
        // managed is captured by value, because the lambda runs in the sandbox after this scope's
        // row reference.
        const Result r = Sandbox(fx).Run([managed] {
            cl::DaemonsUp();
            Sandbox::Note("result", std::to_string(HACrmRestartIp()));
            Sandbox::Note("unmanaged", std::to_string(HACrmIsIpUnmanaged()));
            // Exit 10 unless the IP resource's is-managed nvpair holds exactly the expected value.
            return CibMatch("//nvpair[@id='IP-meta_attributes-is-managed' and @value='" +
                            managed + "']") == 0 ? 0 : 10;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        // HACrmIsIpUnmanaged must agree with the CIB: 0 when is-managed is true and 1 when it is
        // false.
        EXPECT_EQ(r.notes.at("unmanaged"), managed == "true" ? "0" : "1") << c.name;
        Args agent;
        for (const Args &call : cl::Calls(r.File(cl::kCalls).content)) {
            // call[1] is the agent's action. A failed stop means no start is run, and in both
            // failure rows the IP is left unmanaged.
            if (call[0] == cl::kAgent) agent.push_back(call[1]);
        }
        EXPECT_EQ(agent, c.agent) << c.name;
        EXPECT_EQ(ha::test::Messages(r, LOG_DEBUG), c.messages) << c.name << "\n" << r.Describe();
    }
}

struct QueryCase {
    const char *name;
    cl::Appliance appliance;
    const char *answers;  // failed(1) failed(2) onNode(1,6) onNode(2,6) rule(1) rule(2)
    std::size_t queries;  // cibadmin runs
};

// The yes/no questions about nodes, on real CIB states.
TEST(HACrmQueries, FailedOperationsAndRuleConstraints) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    // Worked rows: "host0 failed, rule on host0" gives 101010, which is 1 for the local failed
    // operation, 1 for RULE_VER_MISMATCH on the local node, and 1 for any rule on the local node.
    // "No peer" runs only the three local queries, and the peer's three answers come out 0.
    const QueryCase cases[] = {
        {"nothing set", {}, "000000", 6},
        {"host0 failed, rule on host0",
         {.cib = {.failed = {"host0"}, .pinned = {{"RULE_VER_MISMATCH", "host0"}}}}, "101010", 6},
        {"host1 failed, standby rule on host1",
         {.cib = {.failed = {"host1"}, .pinned = {{"RULE_SB_host1", "host1"}}}}, "010001", 6},
        {"a rule of the other node",
         {.cib = {.pinned = {{"RULE_VER_MISMATCH", "host1"}, {"RULE_SB_host0", "host1"}}}},
         "000101", 6},
        // One node online and no peer: the peer's constraint is not asked about, and its
        // missing name is no error.
        {"no peer", {.conf = "host0=\"host0\"\nhost1=\"\"\n", .status = "host0:ONLINE\n",
                     .cib = {.failed = {"host0"}, .pinned = {{"RULE_MEMSIZE", "host0"}}}},
         "100010", 3},
    };
    for (const QueryCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, c.appliance);
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([] {
            cl::DaemonsUp();
            std::string a;
            a += std::to_string(HACrmHasFailedOperation(HA_NODE_LOCAL));
            a += std::to_string(HACrmHasFailedOperation(HA_NODE_REMOTE));
            a += std::to_string(HACrmIsConstraintOnNode(HA_NODE_LOCAL, HA_RULE_VER_MISMATCH));
            a += std::to_string(HACrmIsConstraintOnNode(HA_NODE_REMOTE, HA_RULE_VER_MISMATCH));
            a += std::to_string(HACrmHasRuleConstraint(HA_NODE_LOCAL));
            a += std::to_string(HACrmHasRuleConstraint(HA_NODE_REMOTE));
            Sandbox::Note("answers", a);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("answers"), c.answers) << c.name;
        const auto calls = cl::CallsOf(r.File(cl::kCalls).content, "cibadmin");
        ASSERT_EQ(calls.size(), c.queries) << c.name << "\n" << r.File(cl::kCalls).content;
        // True when some cibadmin run has exactly these arguments after the tool path, in this
        // order.
        const auto ran = [&calls](const Args &args) {
            Args whole{cl::Tool("cibadmin")};
            whole.insert(whole.end(), args.begin(), args.end());
            for (const Args &call : calls) {
                if (call == whole) return true;
            }
            return false;
        };
        EXPECT_TRUE(ran({"--query", "--local", "--xpath",
                         "//node_state[@id=\"host0\"]//nvpair[contains(@id,\"fail-count\")]"}))
            << c.name;
        // Unlike the failed-operation query, the constraint-on-node query has no --local.
        EXPECT_TRUE(ran({"--query", "--xpath",
                         "//rsc_location[@id=\"RULE_VER_MISMATCH\" and @node=\"host0\"]"}))
            << c.name;
        // The rule query lists seven ids. Its standby id is built from the asked node's own name,
        // RULE_SB_host0 here.
        EXPECT_TRUE(ran({"--query", "--local", "--xpath",
                         "//rsc_location[(@id=\"RULE_SYNC_DONE\" or @id=\"RULE_SPACE_SYNC\" or "
                         "@id=\"RULE_SERV_FAIL\" or @id=\"RULE_MEMSIZE\" or "
                         "@id=\"RULE_PING_SERVER\" or @id=\"RULE_VER_MISMATCH\" or "
                         "@id=\"RULE_SB_host0\") and (@node=\"host0\")]"}))
            << c.name;
        EXPECT_TRUE(r.Logged("Query failed operations with XPath: //node_state[@id=\"host0\"]",
                             LOG_INFO))
            << c.name;
        // A missing peer name is not reported as an error, including in the no-peer row.
        EXPECT_FALSE(r.Logged("Failed to get host name of node type", LOG_ERR))
            << c.name << "\n" << r.Describe();
    }
}

// A host name that could change a query is never pasted into one.
TEST(HACrmQueries, UnsafeHostNamesAreRefused) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    // host1's value contains a double quote. Pasted into the XPath strings, which quote with
    // double quotes, it would close the attribute and add a condition of its own.
    cl::LayAppliance(fx, {.conf = "host0=\"host0\"\nhost1=x\" or @id=\"host0\n",
                          .cib = {.failed = {"host0"}}});
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        cl::DaemonsUp();
        std::string a;
        a += std::to_string(HACrmHasFailedOperation(HA_NODE_HOST1));
        a += std::to_string(HACrmHasRuleConstraint(HA_NODE_HOST1));
        a += std::to_string(HACrmIsConstraintOnNode(HA_NODE_HOST1, HA_RULE_SYNC_DONE));
        a += std::to_string(HACrmSetConstraint(1, HA_NODE_HOST1, HA_RULE_SYNC_DONE));
        Sandbox::Note("answers", a);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // All three queries answer 0 and the add returns -1, which gives "000-1".
    EXPECT_EQ(r.notes.at("answers"), "000-1");
    // The record is empty: not one tool was run for the refused name.
    EXPECT_EQ(r.File(cl::kCalls).content, "");
    EXPECT_TRUE(r.Logged("Refused name for a CIB query: x\" or @id=\"host0", LOG_ERR))
        << r.Describe();
}

TEST(HACrmBumpAdminEpoch, RaisesTheEpochByOne) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    cl::LayAppliance(fx, {});
    const Result r = Sandbox(fx).Run([] {
        // Two calls in a row, each adding one, so the epoch ends at 2. Exit 10 if either call
        // fails.
        if (HACrmBumpAdminEpoch() != 0 || HACrmBumpAdminEpoch() != 0) return 10;
        return CibMatch("/cib[@admin_epoch='2']") == 0 ? 0 : 11;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
}

struct OnlineCase {
    const char *name;
    std::string status;  // the node status file at the start (the peer is host1)
    // Applied at the onlineFrom-th crm node run, and it replaces the whole status file.
    int onlineFrom;      // > 0: from this "crm node online" on, the peer is seen online
    std::string after = "host0:ONLINE\nhost1:ONLINE\n";
    Args commands;       // the crm commands, each as "verb host"
    std::vector<std::string> messages;  // the NOTICE and ERROR lines
};

// The peer brought back online: clearstate once, then online until it stays so.
TEST(HACrmNodeOnline, UntilTheNodeStaysOnline) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    // Every row expects HACrmNodeOnline to return 1, even when it gives up. Counting "online"
    // runs, five attempts follow one clearstate. A node that is ONLINE but STANDBY counts as not
    // online. When the peer drops out of the status file after the first attempt, the attempts
    // stop without a message.
    const OnlineCase cases[] = {
        {"already online", "host0:ONLINE\nhost1:ONLINE\n", 0, "", {}, {}},
        {"offline throughout", "host0:ONLINE\nhost1:OFFLINE\n", 0, "",
         {"clearstate", "online", "online", "online", "online", "online"},
         {"node online timeout: 6"}},
        {"online after the second", "host0:ONLINE\nhost1:OFFLINE\n", 2,
         "host0:ONLINE\nhost1:ONLINE\n", {"clearstate", "online", "online"}, {}},
        {"only standing by", "host0:ONLINE\nhost1:ONLINE STANDBY\n", 0, "",
         {"clearstate", "online", "online", "online", "online", "online"},
         {"node online timeout: 4"}},
        {"none after the first", "host0:ONLINE\nhost1:OFFLINE\n", 1, "host0:ONLINE\n",
         {"clearstate", "online"}, {}},
    };
    for (const OnlineCase &c : cases) {
        Fixture fx;
        cl::LayAppliance(fx, {.status = c.status});
        if (c.onlineFrom > 0) cl::ToolStep(fx, "crm", "node", c.onlineFrom, cl::NewStatus(c.after));
        // Pauses are cut short only where commands are expected, since waiting happens only
        // between attempts.
        fx.instant_sleep = !c.commands.empty();
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([] {
            cl::DaemonsUp();
            return HACrmNodeOnline(HA_NODE_REMOTE) == 1 ? 0 : 10;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        Args commands;
        for (const Args &call : cl::CallsOf(r.File(cl::kCalls).content, "crm")) {
            // Every crm run names the peer last and the verb just before it.
            EXPECT_EQ(call.back(), "host1") << c.name;
            commands.push_back(call[call.size() - 2]);
        }
        EXPECT_EQ(commands, c.commands) << c.name;
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE), c.messages) << c.name << "\n" << r.Describe();
        // The "Remote node is online" line at LOG_DEBUG appears exactly when the node was already
        // online and no command ran.
        EXPECT_EQ(r.Logged("Remote node is online", LOG_DEBUG), c.commands.empty()) << c.name;
    }
}

}  // namespace
