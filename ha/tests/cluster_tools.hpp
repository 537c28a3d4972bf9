// The cluster stack in the appliance sandbox. cibadmin, crm_resource and crm at the client's
// fixed paths are wrappers that run Debian's Pacemaker tools and crm shell offline on the
// test's own copy of a fixture CIB (CIB_file); what needs a live cluster (crm_node,
// corosync-objctl, the controller and fencer commands of crm, crm_resource --cleanup and
// --refresh, the IP agent) are stand-ins that answer from the fixture. Every call records
// its arguments. The daemons are real processes whose pids are in the cluster's pid files.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kovac.h"
#include "vexo_sandbox.hpp"

namespace vexo::test::cluster {

inline constexpr char kToolDir[] = "/var/packages/Twinmere/target/usr/bin/";
inline constexpr char kAgent[] =
    "/var/packages/Twinmere/target/lib/ocf/resource.d/quorvane/IPaddr2";
inline constexpr char kCib[] = "/vexo-test/cib.xml";
// One line per tool call: the program's path and each argument, each ended by \037.
inline constexpr char kCalls[] = "/vexo-test/calls";
// The IP agent's environment, one variable a line, as it saw it.
inline constexpr char kAgentEnv[] = "/vexo-test/ipaddr2.env";
// A stand-in's answer: <tool>.out is printed, <tool>.status is the exit status (KILL: the
// tool is killed by SIGKILL). A wrapper with an answer answers instead of the real tool.
inline constexpr char kAnswers[] = "/vexo-test/answers/";

inline std::string Tool(const std::string &name) { return kToolDir + name; }

// Empty when Debian's Pacemaker tools and crm shell are installed here; otherwise why not
// (the armv7 guest of the system tier has none).
inline std::string RealToolsMissing() {
    for (const char *tool : {"/usr/sbin/cibadmin", "/usr/sbin/crm_resource", "/usr/sbin/crm"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed (packages pacemaker-cli-utils, crmsh)";
        }
    }
    return "";
}

// A resource running on a node, in the CIB's status section.
struct Running {
    std::string resource;
    std::string node;
};

// A location constraint on DUMMY_START pinned to a node, as the client adds them.
struct Pinned {
    std::string id;
    std::string node;
};

struct CibSpec {
    std::vector<Running> running = {};
    std::vector<std::string> unmanaged = {};    // resources with is-managed=false
    std::vector<std::string> target_role = {};  // resources with a target-role meta attribute
    std::vector<std::string> constraints = {};  // location constraints on DUMMY_START by id
    std::vector<std::string> failed = {};       // nodes whose status holds a fail-count
    std::vector<Pinned> pinned = {};
};

// The fixture CIB: nodes host0 and host1 (the appliance's cluster names its nodes by their
// host names, ids included), quorum, the client's resources.
inline std::string FixtureCib(const CibSpec &spec) {
    auto meta = [&](const std::string &id) {
        std::string pairs;
        bool unmanaged = false;
        for (const std::string &r : spec.unmanaged) unmanaged |= r == id;
        // IP always says whether it is managed; the others only when they are not.
        if (id == "IP" || unmanaged) {
            pairs += "<nvpair id=\"" + id + "-meta_attributes-is-managed\" name=\"is-managed\" "
                     "value=\"" + (unmanaged ? "false" : "true") + "\"/>";
        }
        for (const std::string &r : spec.target_role) {
            if (r == id) {
                pairs += "<nvpair id=\"" + id + "-meta_attributes-target-role\" "
                         "name=\"target-role\" value=\"Started\"/>";
            }
        }
        return pairs.empty() ? std::string()
                             : "<meta_attributes id=\"" + id + "-meta_attributes\">" + pairs +
                                   "</meta_attributes>";
    };
    std::string xml =
        "<cib crm_feature_set=\"3.16.1\" validate-with=\"pacemaker-3.9\" epoch=\"1\" "
        "num_updates=\"0\" admin_epoch=\"0\" have-quorum=\"1\" dc-uuid=\"host0\">\n"
        "<configuration><crm_config><cluster_property_set id=\"cib-bootstrap-options\">"
        "<nvpair id=\"opt-stonith-enabled\" name=\"stonith-enabled\" value=\"false\"/>"
        "</cluster_property_set></crm_config>\n"
        "<nodes><node id=\"host0\" uname=\"host0\"/><node id=\"host1\" uname=\"host1\"/></nodes>\n"
        "<resources>\n";
    for (const char *id : {"IP", "DRBD", "INFO_SET", "CONF_SYNC", "CHECKPOINT_LAST",
                           "DUMMY_START", "DUMMY_END"}) {
        xml += std::string("<primitive id=\"") + id +
               "\" class=\"ocf\" provider=\"heartbeat\" type=\"Dummy\">" + meta(id) +
               "</primitive>\n";
    }
    xml += "</resources>\n<constraints>\n";
    for (const std::string &c : spec.constraints) {
        xml += "<rsc_location id=\"" + c + "\" rsc=\"DUMMY_START\"><rule id=\"" + c +
               "-rule\" score=\"-INFINITY\"><expression id=\"" + c +
               "-expr\" attribute=\"#uname\" operation=\"eq\" value=\"host1\"/></rule>"
               "</rsc_location>\n";
    }
    for (const Pinned &p : spec.pinned) {
        xml += "<rsc_location id=\"" + p.id + "\" node=\"" + p.node +
               "\" rsc=\"DUMMY_START\" score=\"-INFINITY\"/>\n";
    }
    xml += "</constraints></configuration>\n<status>\n";
    int call = 1;
    for (const std::string node : {"host0", "host1"}) {
        xml += "<node_state id=\"" + node + "\" uname=\"" + node +
               "\" in_ccm=\"true\" crmd=\"online\" join=\"member\" expected=\"member\">";
        for (const std::string &f : spec.failed) {
            if (f != node) continue;
            xml += "<transient_attributes id=\"" + node + "\"><instance_attributes id=\"status-" +
                   node + "\"><nvpair id=\"status-" + node +
                   "-fail-count-DRBD\" name=\"fail-count-DRBD\" value=\"1\"/>"
                   "</instance_attributes></transient_attributes>";
        }
        xml += "<lrm id=\"" + node + "\"><lrm_resources>\n";
        for (const Running &r : spec.running) {
            if (r.node != node) continue;
            xml += "<lrm_resource id=\"" + r.resource +
                   "\" class=\"ocf\" provider=\"heartbeat\" type=\"Dummy\"><lrm_rsc_op id=\"" +
                   r.resource + "_last_0\" operation_key=\"" + r.resource +
                   "_start_0\" operation=\"start\" crm-debug-origin=\"fixture\" "
                   "crm_feature_set=\"3.16.1\" transition-key=\"1:1:0:fixture\" "
                   "transition-magic=\"0:0;1:1:0:fixture\" call-id=\"" +
                   std::to_string(call++) +
                   "\" rc-code=\"0\" op-status=\"0\" interval=\"0\" exec-time=\"1\" "
                   "queue-time=\"0\" on_node=\"" + node + "\"/></lrm_resource>\n";
        }
        xml += "</lrm_resources></lrm></node_state>\n";
    }
    xml += "</status>\n</cib>\n";
    return xml;
}

namespace detail {

inline constexpr char kRecord[] =
    "#!/bin/sh\n"
    "printf '%s\\037' \"$0\" \"$@\" >> /vexo-test/calls\n"
    "printf '\\n' >> /vexo-test/calls\n";

// Answers from the fixture when it holds an answer for name (or always, for a stand-in).
inline std::string Answer(const std::string &name, bool always) {
    const std::string a = std::string(kAnswers) + name;
    std::string s = always ? "answer=1\n" : "answer=; [ -e " + a + ".status ] && answer=1\n";
    s += "if [ -n \"$answer\" ]; then\n"
         "  [ -f " + a + ".out ] && cat " + a + ".out\n"
         "  s=0; [ -f " + a + ".status ] && s=$(cat " + a + ".status)\n"
         "  [ \"$s\" = KILL ] && kill -KILL $$\n"
         "  exit \"$s\"\n"
         "fi\n";
    return s;
}

// A tool's steps: each call of a verb (the first argument without its leading dashes) is
// counted; from the K-th call on, <tool>.<verb>.K.sh (the largest K reached) is run in the
// tool's shell with its arguments, before anything else. A step that does not exit falls
// through to the tool's usual answer.
inline std::string Step(const std::string &name) {
    const std::string b = std::string(kAnswers) + name;
    return "v=${1#-}; v=${v#-}; B=\"" + b + ".$v\"\n"
           "if [ -n \"$v\" ]; then\n"
           "  n=0; [ -f \"$B.count\" ] && read n < \"$B.count\"; n=$((n + 1)); echo $n > \"$B.count\"\n"
           "  pick=\n"
           "  for f in \"$B\".*.sh; do\n"
           "    [ -f \"$f\" ] || continue; k=${f#\"$B\".}; k=${k%.sh}\n"
           "    case $k in ''|*[!0-9]*) continue;; esac\n"
           "    if [ \"$k\" -le \"$n\" ] && { [ -z \"$pick\" ] || [ \"$k\" -gt \"$pick\" ]; }; then pick=$k; fi\n"
           "  done\n"
           "  if [ -n \"$pick\" ]; then . \"$B.$pick.sh\"; fi\n"
           "fi\n";
}

inline std::string Real(const std::string &program) {
    return std::string("CIB_file=") + kCib + "\nexport CIB_file\nexec " + program +
           " \"$@\"\n";
}

}  // namespace detail

// Lays the cluster tools, the IP agent and the fixture CIB into fx.
inline void ClusterTools(Fixture &fx, const CibSpec &spec = {}) {
    using detail::Answer;
    using detail::kRecord;
    using detail::Real;
    using detail::Step;
    fx.File(kCib, FixtureCib(spec)).File(kCalls, "").Dir(kAnswers);
    fx.File(Tool("cibadmin"), kRecord + Step("cibadmin") + Answer("cibadmin", false) + Real("/usr/sbin/cibadmin"),
            0755);
    // --cleanup and --refresh need the controller.
    fx.File(Tool("crm_resource"),
            std::string(kRecord) + Step("crm_resource") +
                "for a in \"$@\"; do case \"$a\" in --cleanup|--refresh) exit 0;; esac; done\n" +
                Answer("crm_resource", false) + Real("/usr/sbin/crm_resource"),
            0755);
    // Node and standby commands need the controller or the fencer.
    fx.File(Tool("crm"),
            std::string(kRecord) + Step("crm") + "live=\n" +
                "for a in \"$@\"; do case \"$a\" in node|standby) live=1;; esac; done\n" +
                "if [ -n \"$live\" ]; then\n" + Answer("crm", true) + "fi\n" +
                Answer("crm", false) + "HOME=/root\nexport HOME\n" + Real("/usr/sbin/crm"),
            0755);
    fx.File(Tool("crm_node"), kRecord + Step("crm_node") + Answer("crm_node", true), 0755);
    fx.File(Tool("corosync-objctl"), kRecord + Step("corosync-objctl") + Answer("corosync-objctl", true),
            0755);
    // The environment the agent was started with (the shell adds its own to `env`); an
    // optional pause keeps it running for a while.
    fx.File(kAgent,
            std::string(kRecord) + "tr '\\000' '\\n' < /proc/$$/environ > " + kAgentEnv + "\n" +
                Step("IPaddr2") +
                "[ -f " + kAnswers + "IPaddr2.delay ] && sleep $(cat " + kAnswers +
                "IPaddr2.delay)\n" + Answer("IPaddr2", true),
            0755);
}

// A stand-in's (or wrapper's) answer: output and exit status ("KILL": killed by SIGKILL).
inline void ToolAnswer(Fixture &fx, const std::string &tool, const std::string &out,
                       const std::string &status) {
    fx.File(kAnswers + tool + ".out", out).File(kAnswers + tool + ".status", status + "\n");
}

// From the fromCall-th call of a tool's verb ("list" for crm_node --list, "create" for
// cibadmin --create, "node" for crm node ...) on, script runs first in the tool's shell
// with its arguments ("$@"); it answers by exiting, or falls through to the usual answer.
inline void ToolStep(Fixture &fx, const std::string &tool, const std::string &verb,
                     int fromCall, const std::string &script) {
    fx.File(kAnswers + tool + "." + verb + "." + std::to_string(fromCall) + ".sh", script);
}

// A step's script that prints out and exits with status.
inline std::string Reply(const std::string &out, int status = 0) {
    std::string s;
    if (!out.empty()) s = "cat <<'VEXO_END'\n" + out + (out.back() == '\n' ? "" : "\n") + "VEXO_END\n";
    return s + "exit " + std::to_string(status) + "\n";
}

// The recorded calls, each the program's path and its arguments.
inline std::vector<std::vector<std::string>> Calls(const std::string &text) {
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> call;
    std::string field;
    for (const char c : text) {
        if (c == '\037') {
            call.push_back(field);
            field.clear();
        } else if (c == '\n' && field.empty()) {
            calls.push_back(call);
            call.clear();
        } else {
            field += c;
        }
    }
    return calls;
}

// Inside a scenario: a process standing for a cluster daemon, its pid in pidFile. It ends
// with the sandbox.
inline pid_t StartDaemon(const char *name, const char *pidFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, name);
        for (;;) ::pause();
    }
    if (pid > 0) {
        if (FILE *f = std::fopen(pidFile, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(pid));
            std::fclose(f);
        }
    }
    return pid;
}

// Inside a scenario: the exit status of a read-only XPath query of the test's CIB (0 match,
// 105 none).
inline int CibMatch(const std::string &xpath) {
    const std::string tool = Tool("cibadmin");
    char *const argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("-Ql"),
                          const_cast<char *>("--xpath"), const_cast<char *>(xpath.c_str()),
                          nullptr};
    return KOVACProcExecArgv(tool.c_str(), argv, 1);
}

// Inside a scenario: both daemons alive, as their pid files say.
inline void DaemonsUp() {
    StartDaemon("corosync", "/var/run/corosync.pid");
    StartDaemon("pacemakerd", "/var/run/pacemaker.pid");
}

// One appliance of a pair: its name for the cluster, ha.conf, the node status file, whether
// the cluster runs here, and the cluster tools on the fixture CIB.
struct Appliance {
    std::string local = "host0\n";  // /tmp/.ha.hostname.original, as the package writes it
    std::string conf = "host0=\"host0\"\nhost1=\"host1\"\n";
    std::string status = "host0:ONLINE\nhost1:ONLINE\n";  // /tmp/ha/ha_node_status
    bool running = true;                                  // /tmp/.ha.running
    CibSpec cib = {};
};

inline constexpr char kConf[] = "/usr/vexo/etc/packages/Twinmere/ha.conf";
inline constexpr char kNodeStatus[] = "/tmp/ha/ha_node_status";
inline constexpr char kCrmLock[] = "/tmp/ha/.ha.crm_operation.lock";

inline void LayAppliance(Fixture &fx, const Appliance &a) {
    fx.File(kConf, a.conf).File("/tmp/.ha.hostname.original", a.local);
    fx.Dir("/run/vexosdk/lock").Dir("/tmp/ha", 0755).Dir("/var/lib/ha", 0755);
    fx.File(kNodeStatus, a.status);
    if (a.running) fx.File("/tmp/.ha.running", "");
    ClusterTools(fx, a.cib);
}

// A step's script that replaces the node status file (the cluster manager's new view).
inline std::string NewStatus(const std::string &status) {
    return "cat > /tmp/ha/ha_node_status.new <<'VEXO_END'\n" + status +
           "VEXO_END\nmv /tmp/ha/ha_node_status.new /tmp/ha/ha_node_status\n";
}

// The recorded calls of a tool (its file name), in order.
inline std::vector<std::vector<std::string>> CallsOf(const std::string &text,
                                                     const std::string &tool) {
    std::vector<std::vector<std::string>> of;
    for (auto &call : Calls(text)) {
        if (!call.empty() && call[0].size() >= tool.size() &&
            call[0].compare(call[0].size() - tool.size(), tool.size(), tool) == 0 &&
            (call[0].size() == tool.size() || call[0][call[0].size() - tool.size() - 1] == '/'))
            of.push_back(call);
    }
    return of;
}

}  // namespace vexo::test::cluster

// Skips a test that runs the real Pacemaker tools where they are not installed.
#define VEXO_REQUIRE_CLUSTER_TOOLS()                                              \
    do {                                                                          \
        const std::string vexo_why_ = ::vexo::test::cluster::RealToolsMissing();  \
        if (!vexo_why_.empty()) GTEST_SKIP() << "cluster tools: " << vexo_why_;   \
    } while (0)
