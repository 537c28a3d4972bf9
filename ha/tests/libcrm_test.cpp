// The cluster tool runner against Debian's Pacemaker tools and crm shell run offline on a
// fixture CIB, and against stand-ins for what needs a live cluster: the fixed commands, the
// CIB queries, the run-until loop, the IP agent, the rule ids, the IP resource's managed
// switch and where a resource runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cluster_tools.hpp"
#include "ha_internal.h"
#include "vexo_sandbox.hpp"

namespace {

using ha::crm::Argv;
using ha::crm::Cmd;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;
namespace cl = vexo::test::cluster;

using Args = std::vector<std::string>;
using vexo::test::cluster::CibSpec;

// Inside a scenario: the exit status of cibadmin -Ql --xpath on the test's CIB.
int CibMatch(const std::string &xpath) {
    Argv argv;
    if (!argv.Build(Cmd::kCibQuery, {xpath.c_str()})) return -2;
    return KOVACProcExecArgv(argv.path(), argv.get(), 1);
}

int Always1(const char *) { return 1; }

// Argv::Build with no, one or two fills from a list.
bool BuildWith(Argv &argv, Cmd cmd, const std::vector<const char *> &fills) {
    switch (fills.size()) {
    case 0: return argv.Build(cmd, {});
    case 1: return argv.Build(cmd, {fills[0]});
    default: return argv.Build(cmd, {fills[0], fills[1]});
    }
}

struct FixedCase {
    Cmd cmd;
    std::vector<const char *> fills;
    Args expected;  // after the tool's path
    // The CIB afterwards: a check of the client's and the answer it must give (nullptr: the
    // command has no effect the CIB shows offline, and runs once all the same).
    HA_CRM_CHECK check;
    const char *name;
    int wanted;
};

// Every fixed command, filled and run once through the client's runner: the tool sees
// exactly the vector, and the CIB shows what the command did.
TEST(HACrmFixedCommands, EachRunsWithItsWholeVector) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const char *kCreate =
        "<constraints><rsc_location id=\"RULE_MEMSIZE\" rsc=\"DUMMY_START\" node=\"host1\" "
        "score=\"-INFINITY\"/></constraints>";
    const std::vector<FixedCase> cases = {
        {Cmd::kCibQuery, {"//nvpair[@name='target-role']"},
         {"cibadmin", "-Ql", "--xpath", "//nvpair[@name='target-role']"}, nullptr, "", 1},
        {Cmd::kDeleteCliStandby, {}, {"crm", "configure", "delete", "cli-standby-DUMMY_START"},
         HACrmIsConstraintExist, "cli-standby-DUMMY_START", 0},
        {Cmd::kDeleteCliPrefer, {}, {"crm", "configure", "delete", "cli-prefer-DUMMY_START"},
         HACrmIsConstraintExist, "cli-prefer-DUMMY_START", 0},
        {Cmd::kDeleteInfoSetRole, {},
         {"crm_resource", "--resource", "INFO_SET", "--delete-parameter", "target-role",
          "--meta"},
         HACrmHasTargetRole, "INFO_SET", 0},
        {Cmd::kDeleteConfSyncRole, {},
         {"crm_resource", "--resource", "CONF_SYNC", "--delete-parameter", "target-role",
          "--meta"},
         HACrmHasTargetRole, "CONF_SYNC", 0},
        {Cmd::kDeleteCheckpointRole, {},
         {"crm_resource", "--resource", "CHECKPOINT_LAST", "--delete-parameter", "target-role",
          "--meta"},
         HACrmHasTargetRole, "CHECKPOINT_LAST", 0},
        {Cmd::kDeleteDrbdRole, {},
         {"crm_resource", "--resource", "DRBD", "--delete-parameter", "target-role", "--meta"},
         HACrmHasTargetRole, "DRBD", 0},
        {Cmd::kDeleteDrbdManaged, {},
         {"crm_resource", "--resource", "DRBD", "--delete-parameter", "is-managed", "--meta"},
         HACrmIsResourceManaged, "DRBD", 1},
        {Cmd::kCibCreate, {kCreate}, {"cibadmin", "--create", "-X", kCreate},
         HACrmIsConstraintExist, "RULE_MEMSIZE", 1},
        {Cmd::kCibDeleteXpath, {"//rsc_location[@id='RULE_SYNC_DONE']"},
         {"cibadmin", "--delete", "--xpath", "//rsc_location[@id='RULE_SYNC_DONE']"},
         HACrmIsConstraintExist, "RULE_SYNC_DONE", 0},
        {Cmd::kNodeMessage, {"host1", "UPDT_PRE"},
         {"crm_node", "--node", "host1", "--mesg", "UPDT_PRE"}, nullptr, "", 1},
        {Cmd::kNodeFence, {"host1"}, {"crm", "-F", "node", "fence", "host1"}, nullptr, "", 1},
        {Cmd::kNodeClearState, {"host1"}, {"crm", "-F", "node", "clearstate", "host1"}, nullptr,
         "", 1},
        {Cmd::kNodeDelete, {"host1"}, {"crm", "node", "delete", "host1"}, nullptr, "", 1},
        {Cmd::kNodeRemove, {"2"}, {"crm_node", "-R", "2", "--force"}, nullptr, "", 1},
        // Debian 12's cibadmin no longer knows --obj_type: these two exit 64 offline.
        {Cmd::kCibDeleteNode, {"host1"},
         {"cibadmin", "--delete", "--obj_type", "nodes", "--crm_xml", "<node uname=\"host1\"/>"},
         nullptr, "", 1},
        {Cmd::kCibDeleteNodeState, {"host1"},
         {"cibadmin", "--delete", "--obj_type", "status", "--crm_xml",
          "<node_state uname=\"host1\"/>"},
         nullptr, "", 1},
        {Cmd::kObjctlDeleteMember, {"host1"},
         {"corosync-objctl", "-d", "runtime.totem.pg.mrp.srp.members.host1"}, nullptr, "", 1},
    };
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(Cmd::kCount));
    Fixture fx;
    cl::ClusterTools(fx, {.unmanaged = {"DRBD"},
                          .target_role = {"INFO_SET", "CONF_SYNC", "CHECKPOINT_LAST", "DRBD"},
                          .constraints = {"cli-standby-DUMMY_START", "cli-prefer-DUMMY_START",
                                          "RULE_SYNC_DONE"}});
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([&cases] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const FixedCase &c = cases[i];
            Argv argv;
            if (!BuildWith(argv, c.cmd, c.fills)) return 10 + static_cast<int>(i);
            // Before: the check must not hold yet, or the run would prove nothing.
            if (c.check != nullptr && c.check(c.name) == c.wanted) return 40 + static_cast<int>(i);
            // A command whose effect cannot be seen is confirmed at once: it runs once.
            const int done = HACrmRunUntil(c.name, c.check != nullptr ? c.check : Always1,
                                           c.wanted, argv.get());
            Sandbox::Note("done " + std::to_string(i), std::to_string(done));
        }
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // Every call of the runner and of the checks, in order. The checks are queries; the first
    // command is one too, and no check comes before it.
    const auto calls = cl::Calls(r.File(cl::kCalls).content);
    std::vector<Args> runs;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i == 0 || calls[i].size() < 2 || calls[i][1] != "-Ql") runs.push_back(calls[i]);
    }
    ASSERT_EQ(runs.size(), cases.size()) << r.File(cl::kCalls).content;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Args expected = cases[i].expected;
        expected[0] = cl::Tool(expected[0]);
        EXPECT_EQ(runs[i], expected) << "row " << i;
        EXPECT_EQ(r.notes.at("done " + std::to_string(i)), "1") << "row " << i;
    }
    EXPECT_FALSE(r.Logged("timeout")) << r.Describe();
}

// A host name becomes part of an XML text or a key only when it cannot change it.
TEST(HACrmFixedCommands, FillsAreChecked) {
    struct Case {
        Cmd cmd;
        std::vector<const char *> fills;
        bool built;
    };
    const std::string tooLong(1024, 'a');
    const Case cases[] = {
        {Cmd::kCibDeleteNode, {"host-1.a_b"}, true},
        {Cmd::kCibDeleteNode, {"host1\"/><node uname=\"host0"}, false},
        {Cmd::kCibDeleteNodeState, {"a<b"}, false},
        {Cmd::kCibDeleteNodeState, {"a&b"}, false},
        {Cmd::kCibDeleteNodeState, {"a'b"}, false},
        {Cmd::kObjctlDeleteMember, {"a b"}, false},
        {Cmd::kObjctlDeleteMember, {"a/b"}, false},
        {Cmd::kObjctlDeleteMember, {""}, false},
        {Cmd::kObjctlDeleteMember, {nullptr}, false},
        {Cmd::kNodeFence, {}, false},                     // a placeholder left empty
        {Cmd::kNodeFence, {"host1", "host0"}, false},     // a fill too many
        {Cmd::kDeleteCliPrefer, {"x"}, false},
        {Cmd::kCibQuery, {tooLong.c_str()}, false},  // longer than 1023
    };
    for (const Case &c : cases) {
        Argv argv;
        EXPECT_EQ(BuildWith(argv, c.cmd, c.fills), c.built) << static_cast<int>(c.cmd) << " "
                                  << (c.fills.empty() || c.fills[0] == nullptr ? "" : c.fills[0]);
    }
    // The fixed table itself is never changed by a copy.
    Argv argv;
    ASSERT_TRUE(argv.Build(Cmd::kNodeFence, {"host1"}));
    EXPECT_STREQ(ha::crm::FixedCmdGet(Cmd::kNodeFence).argv[4], "");
}

struct QueryCase {
    const char *name;
    CibSpec spec;
    bool tools = true;  // cibadmin at its path
    int managed;        // HACrmIsResourceManaged("IP")
    int role;           // HACrmHasTargetRole("DUMMY_START")
    int constraint;     // HACrmIsConstraintExist("RULE_SYNC_DONE")
    int status;         // the exit status of the target-role query
};

// The three yes/no queries on real CIB states: a match, no match (the real cibadmin's 105)
// and no tool at all.
TEST(HACrmQueries, MatchNoMatchAndNoTool) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const QueryCase cases[] = {
        {"every query matches",
         {.unmanaged = {"IP"}, .target_role = {"DUMMY_START"}, .constraints = {"RULE_SYNC_DONE"}},
         true, 0, 1, 1, 0},
        {"no query matches", {.constraints = {"RULE_MEMSIZE"}}, true, 1, 0, 0, 105},
        {"no cibadmin", {.unmanaged = {"IP"}, .target_role = {"DUMMY_START"},
                         .constraints = {"RULE_SYNC_DONE"}},
         false, 1, 0, 0, -1},
    };
    for (const QueryCase &c : cases) {
        Fixture fx;
        cl::ClusterTools(fx, c.spec);
        if (!c.tools) {
            fx.prepare = [] {
                if (::unlink(cl::Tool("cibadmin").c_str()) != 0) throw std::runtime_error("rm");
            };
        }
        const Result r = Sandbox(fx).Run([] {
            Sandbox::Note("managed", std::to_string(HACrmIsResourceManaged("IP")));
            Sandbox::Note("role", std::to_string(HACrmHasTargetRole("DUMMY_START")));
            Sandbox::Note("constraint", std::to_string(HACrmIsConstraintExist("RULE_SYNC_DONE")));
            Sandbox::Note("status", std::to_string(CibMatch(
                "//nvpair[@id=\"DUMMY_START-meta_attributes-target-role\"]")));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("managed"), std::to_string(c.managed)) << c.name;
        EXPECT_EQ(r.notes.at("role"), std::to_string(c.role)) << c.name;
        EXPECT_EQ(r.notes.at("constraint"), std::to_string(c.constraint)) << c.name;
        EXPECT_EQ(r.notes.at("status"), std::to_string(c.status)) << c.name;
        EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
    }
}

// A name that could change the query is refused before any tool runs: it is never pasted in.
TEST(HACrmQueries, UnsafeNamesNeverReachTheQuery) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    cl::ClusterTools(fx, {.unmanaged = {"IP"}, .target_role = {"DUMMY_START"},
                          .constraints = {"RULE_SYNC_DONE"}});
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        // Each would match something if pasted in.
        if (HACrmIsResourceManaged("x\" or @value=\"false") != 1) return 10;
        if (HACrmHasTargetRole("x\" or @name=\"target-role") != 0) return 11;
        if (HACrmIsConstraintExist("x' or @id='RULE_SYNC_DONE") != 0) return 12;
        if (HACrmIsConstraintExist("a<b") != 0 || HACrmIsConstraintExist("a&b") != 0 ||
            HACrmIsConstraintExist("a>b") != 0 || HACrmIsConstraintExist("") != 0 ||
            HACrmIsConstraintExist(nullptr) != 0)
            return 13;
        if (HACrmIsConstraintExist(std::string(300, 'a').c_str()) != 0) return 14;
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File(cl::kCalls).content, "");
    ASSERT_EQ(r.log.size(), 9u) << r.Describe();
    EXPECT_NE(r.log[0].text.find("[HA-ERROR] libcrm:"), std::string::npos) << r.log[0].raw;
    EXPECT_NE(r.log[0].text.find(": Refused name for a CIB query: x\" or @value=\"false"),
              std::string::npos)
        << r.log[0].raw;
}

// The loop's runs and pauses: five runs and one line when the check never holds.
TEST(HACrmRunUntil, GivesUpAfterFiveRuns) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    cl::ClusterTools(fx);
    fx.instant_sleep = true;
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        Argv argv;
        if (!argv.Build(Cmd::kNodeFence, {"host1"})) return 10;
        static int checks = 0;
        const int done = HACrmRunUntil("FENCE", [](const char *) { return ++checks, 0; }, 1,
                                       argv.get());
        Sandbox::Note("done", std::to_string(done));
        Sandbox::Note("checks", std::to_string(checks));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("done"), "0");
    EXPECT_EQ(r.notes.at("checks"), "5");
    EXPECT_EQ(cl::Calls(r.File(cl::kCalls).content).size(), 5u);
    ASSERT_EQ(r.log.size(), 1u) << r.Describe();
    EXPECT_NE(r.log[0].text.find("] libcrm:"), std::string::npos);
    EXPECT_NE(r.log[0].text.find(": check FENCE timeout"), std::string::npos);
    EXPECT_EQ(r.log[0].priority, LOG_ERR);
}

struct AgentCase {
    const char *name;
    int stop;
    const char *status;  // the agent's exit status, or KILL
    int result;
};

// The agent runs with its one environment variable, and only a clean exit 0 is success.
TEST(HACrmIpAgentRun, ExitStatusArgumentsAndEnvironment) {
    VEXO_REQUIRE_SANDBOX();
    const AgentCase cases[] = {
        {"start succeeds", 0, "0", 1},
        {"stop succeeds", 1, "0", 1},
        {"start fails", 0, "1", 0},
        {"stop fails with 7", 5, "7", 0},
        {"killed", 0, "KILL", 0},
    };
    for (const AgentCase &c : cases) {
        Fixture fx;
        cl::ClusterTools(fx);
        cl::ToolAnswer(fx, "IPaddr2", "", c.status);
        fx.Collect(cl::kCalls).Collect(cl::kAgentEnv);
        const int stop = c.stop;
        const Result r = Sandbox(fx).Run([stop] {
            ::setenv("CIB_file", "/elsewhere", 1);
            ::setenv("OCF_ROOT", "/wrong", 1);
            Sandbox::Note("result", std::to_string(HACrmIpAgentRun(stop)));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        const auto calls = cl::Calls(r.File(cl::kCalls).content);
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0], (Args{cl::kAgent, c.stop != 0 ? "stop" : "start"})) << c.name;
        EXPECT_EQ(r.File(cl::kAgentEnv).content,
                  "OCF_ROOT=/var/packages/Twinmere/target/lib/ocf\n")
            << c.name;
    }
}

// A signal that interrupts the wait does not lose the agent's answer.
TEST(HACrmIpAgentRun, WaitRepeatedWhenInterrupted) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    cl::ClusterTools(fx);
    cl::ToolAnswer(fx, "IPaddr2", "", "0");
    fx.File(std::string(cl::kAnswers) + "IPaddr2.delay", "0.3\n");
    const Result r = Sandbox(fx).Run([] {
        static int ticks = 0;
        struct sigaction sa {};
        sa.sa_handler = [](int) { ++ticks; };
        sa.sa_flags = 0;  // no SA_RESTART: the wait is interrupted
        if (::sigaction(SIGALRM, &sa, nullptr) != 0) return 10;
        const itimerval every{{0, 20000}, {0, 20000}};
        if (::setitimer(ITIMER_REAL, &every, nullptr) != 0) return 11;
        const int result = HACrmIpAgentRun(0);
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        Sandbox::Note("result", std::to_string(result));
        Sandbox::Note("interrupted", ticks > 0 ? "yes" : "no");
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("interrupted"), "yes");
    EXPECT_EQ(r.notes.at("result"), "1");
}

TEST(HACrmRuleIdGet, Table) {
    struct Case {
        int type;
        const char *host;
        int result;
        const char *id;  // the text in out afterwards
    };
    const Case cases[] = {
        {0, nullptr, 1, "RULE_SYNC_DONE"},   {1, "host0", 1, "RULE_SPACE_SYNC"},
        {2, nullptr, 1, "RULE_SERV_FAIL"},   {3, nullptr, 1, "RULE_MEMSIZE"},
        {4, nullptr, 1, "RULE_PING_SERVER"}, {5, "host-1", 1, "RULE_SB_host-1"},
        {6, nullptr, 1, "RULE_VER_MISMATCH"},
        {5, nullptr, 0, "untouched"},        {7, "host0", 0, "untouched"},
        {-1, nullptr, 0, "untouched"},       {5, "h'] | //*[@id='x", 0, "untouched"},
        {5, "", 0, "untouched"},
    };
    for (const Case &c : cases) {
        char out[1024] = "untouched";
        EXPECT_EQ(HACrmRuleIdGet(out, c.type, c.host), c.result) << c.type;
        EXPECT_STREQ(out, c.id) << c.type;
    }
}

// Inside a scenario: both daemons alive, as their pid files say.
void DaemonsUp() {
    cl::StartDaemon("corosync", SZF_HA_COROSYNC_PID);
    cl::StartDaemon("pacemakerd", SZF_HA_PACEMAKER_PID);
}

// The switch of the IP resource, against the real crm_resource, under the crm lock.
TEST(HACrmSetIpManaged, SetsTheCibAndWaitsForIt) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    struct Case {
        const char *name;
        bool unmanaged;  // IP before
        int manage;
        const char *value;  // is-managed afterwards
    };
    const Case cases[] = {
        {"unmanage", false, 0, "false"},
        {"manage", true, 1, "true"},
        {"any non-zero manages", true, 2, "true"},
    };
    for (const Case &c : cases) {
        Fixture fx;
        cl::ClusterTools(fx, {.unmanaged = c.unmanaged ? std::vector<std::string>{"IP"}
                                                       : std::vector<std::string>{}});
        fx.Collect(cl::kCalls).Collect("/tmp/ha/.ha.crm_operation.lock");
        const int manage = c.manage;
        const std::string value = c.value;
        const Result r = Sandbox(fx).Run([manage, value] {
            if (HACrmSetIpManaged(manage) != 0) return 10;
            Sandbox::Note("match", std::to_string(CibMatch(
                "//nvpair[@id=\"IP-meta_attributes-is-managed\" and @value=\"" + value + "\"]")));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("match"), "0") << c.name;
        const auto calls = cl::Calls(r.File(cl::kCalls).content);
        // The command, its one confirming query, then the test's own query.
        ASSERT_EQ(calls.size(), 3u) << c.name << "\n" << r.File(cl::kCalls).content;
        EXPECT_EQ(calls[0], (Args{cl::Tool("crm_resource"), "--resource", "IP", "--set-parameter",
                                  "is-managed", "--meta", "--parameter-value", value}))
            << c.name;
        EXPECT_EQ(calls[1][1], "-Ql") << c.name;
        EXPECT_TRUE(r.File("/tmp/ha/.ha.crm_operation.lock").exists()) << c.name;
        EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
    }
}

// With the crm lock held elsewhere the change is still made, after the lock's retries.
TEST(HACrmSetIpManaged, GoesOnWithoutTheLock) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    Fixture fx;
    cl::ClusterTools(fx);
    fx.instant_sleep = true;
    fx.Collect(cl::kCalls);
    const Result r = Sandbox(fx).Run([] {
        FILE *held = nullptr;
        if (HAResourceLock(&held, HA_LOCK_CRM_OPERATION, 0) != 0) return 10;
        const pid_t child = ::fork();
        if (child == 0) ::_exit(HACrmSetIpManaged(0));
        int status = 0;
        if (::waitpid(child, &status, 0) != child || status != 0) return 11;
        Sandbox::Note("match", std::to_string(CibMatch(
            "//nvpair[@id=\"IP-meta_attributes-is-managed\" and @value=\"false\"]")));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("match"), "0");
    ASSERT_EQ(r.log.size(), 1u) << r.Describe();
    EXPECT_NE(r.log[0].text.find(": Failed to lock file for operating IP"), std::string::npos);
    EXPECT_EQ(cl::Calls(r.File(cl::kCalls).content)[0][0], cl::Tool("crm_resource"));
}

struct LocateCase {
    const char *name;
    std::vector<cl::Running> running;  // in the CIB's status section
    const char *out = nullptr;         // set: crm_resource's answer instead of the real tool
    const char *status = "0";
    // HACrmResourceLocate(node, "DUMMY_START") for host0, host1, host2, "host", NULL
    const char *answers;
    bool logged;  // "Failed to get resource location of DUMMY_START" each time
    bool tool = true;  // crm_resource at its path
};

TEST(HACrmResourceLocate, NodesFromTheLocateLines) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    const LocateCase cases[] = {
        {"runs on both nodes", {{"DUMMY_START", "host0"}, {"DUMMY_START", "host1"}}, nullptr,
         "0", "11001", false},
        {"runs on host1", {{"DUMMY_START", "host1"}, {"DUMMY_END", "host0"}}, nullptr, "0",
         "01001", false},
        {"runs nowhere", {{"DUMMY_END", "host0"}}, nullptr, "0", "00000", false},
        {"234 without lines", {}, "", "234", "00000", false},
        {"234 after a line", {}, "resource DUMMY_START is running on: host1 extra words\n",
         "234", "01001", false},
        {"a line ending in its colon", {}, "  resource DUMMY_START is running on:  \n\nno colon\n",
         "0", "00000", false},
        {"exit 1", {}, "resource DUMMY_START is running on: host0\n", "1", "00000", true},
        {"killed", {}, "resource DUMMY_START is running on: host0\n", "KILL", "00000", true},
        {"no crm_resource", {{"DUMMY_START", "host0"}}, nullptr, "0", "00000", true, false},
    };
    for (const LocateCase &c : cases) {
        Fixture fx;
        cl::ClusterTools(fx, {.running = c.running});
        if (c.out != nullptr) cl::ToolAnswer(fx, "crm_resource", c.out, c.status);
        if (!c.tool) {
            fx.prepare = [] {
                if (::unlink(cl::Tool("crm_resource").c_str()) != 0) throw std::runtime_error("rm");
            };
        }
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([] {
            DaemonsUp();
            std::string answers;
            for (const char *node : {"host0", "host1", "host2", "host", (const char *)nullptr})
                answers += std::to_string(HACrmResourceLocate(node, "DUMMY_START"));
            Sandbox::Note("answers", answers);
            Sandbox::Note("running", std::to_string(HACrmIsResourceRunning("DUMMY_START")));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("answers"), c.answers) << c.name;
        EXPECT_EQ(r.notes.at("running"), std::string(1, c.answers[4])) << c.name;
        const auto calls = cl::Calls(r.File(cl::kCalls).content);
        ASSERT_EQ(calls.size(), c.tool ? 6u : 0u) << c.name;
        if (c.tool) {
            EXPECT_EQ(calls[0],
                      (Args{cl::Tool("crm_resource"), "--resource", "DUMMY_START", "--locate"}))
                << c.name;
        }
        if (c.logged) {
            ASSERT_EQ(r.log.size(), 6u) << c.name << "\n" << r.Describe();
            EXPECT_NE(r.log[0].text.find("] libcrm:"), std::string::npos);
            EXPECT_NE(r.log[0].text.find(": Failed to get resource location of DUMMY_START"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        }
    }
}

// Without both daemons no tool is started; a missing resource id is a bad parameter.
TEST(HACrmResourceLocate, ClusterDownAndBadArgument) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    for (const bool pacemaker : {false, true}) {
        Fixture fx;
        cl::ClusterTools(fx, {.running = {{"DUMMY_START", "host0"}}});
        fx.Collect(cl::kCalls);
        const Result r = Sandbox(fx).Run([pacemaker] {
            cl::StartDaemon("corosync", SZF_HA_COROSYNC_PID);
            if (pacemaker) cl::StartDaemon("pacemakerd", SZF_HA_PACEMAKER_PID);
            KOVACErrSet(0, "", 0);
            const int located = HACrmResourceLocate(nullptr, nullptr);
            Sandbox::Note("null", std::to_string(located) + " " + std::to_string(KOVACErrGet()));
            Sandbox::Note("running", std::to_string(HACrmIsResourceRunning("DUMMY_START")));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("null"), "0 " + std::to_string(0x0D00));
        EXPECT_EQ(r.notes.at("running"), pacemaker ? "1" : "0");
        EXPECT_EQ(cl::Calls(r.File(cl::kCalls).content).size(), pacemaker ? 1u : 0u);
        // The daemons disagree: the cluster test says so.
        EXPECT_EQ(r.Logged("ERROR. corosync:1. pcmk:0.", LOG_ERR), !pacemaker) << r.Describe();
    }
}

}  // namespace
