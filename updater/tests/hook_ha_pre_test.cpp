// The cluster's pre-update action: the handler's new branch through the real GNU sed (and the
// branch itself run in a shell), and `updater -k pre` end to end on the active node with a
// real rsync daemon as the peer and stand-ins for the cluster package's tool and crm_node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "hooks/hooks.h"
#include "hooks_test_support.hpp"
#include "vexo_appliance.hpp"
#include "vexo_files.hpp"
#include "vexo_other_user.hpp"
#include "vexo_test_support.hpp"

extern char **environ;

namespace {

using namespace hooks_test;

// The handler's case label that the new branch goes in front of.
constexpr char kLabel[] = "    \"STRUCT  \")";

// A message handler as the cluster package writes it, cut down: a log function, one case
// statement (or as many as given) and a wait, so that a run ends with its background jobs.
std::string Handler(int labels, const char *label = kLabel) {
    std::string s =
        "#!/bin/sh\n"
        "log() { echo \"$*\" >> /tmp/ha/handler.log; }\n";
    for (int i = 0; i < labels; ++i) {
        s += "case \"$1\" in\n" + std::string(label) +
             "\n"
             "        log \"[STRUCT]\"\n"
             "        ;;\n"
             "    *)\n"
             "        ;;\n"
             "esac\n";
    }
    return s + "wait\n";
}

// The branch the handler learns, line by line.
const std::vector<std::string> kBranch = {
    "    \"UPDT_PRE\")",
    "        log \"[UPDT_PRE]\"",
    "        {",
    "            n=$($HA_PREFIX/sbin/vexoha --local-name)",
    "            until { [ -f /user@example.com ] || [ -f /upd@te_passv.pat ]; } && /bin/crm "
    "status | grep standby | grep -qw \"$n\"; do sleep 1; done",
    "            i=0",
    "            while :; do",
    "                [ -f /tmp/ha/ha_remote_busy ] && rm -f /tmp/ha/ha_remote_busy",
    "                if [ $i -ge 10 ]; then",
    "                    /bin/crm status | grep Online | grep -qw \"$n\" && break",
    "                    i=0",
    "                else",
    "                    i=$((i+1)); sleep 1",
    "                fi",
    "            done",
    "        } &",
    "        ;;",
};

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The handler as it must read after the insertion: the branch before every label line.
std::string Patched(const std::string &handler) {
    std::string out;
    for (const std::string &line : Lines(handler)) {
        if (line.find("\"STRUCT  \")") != std::string::npos) {
            for (const std::string &b : kBranch) out += b + "\n";
        }
        out += line + "\n";
    }
    return out;
}

int RunProgram(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HandlerInsertion, ThroughGnuSed) {
    vexo::test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char *name;
        std::string handler;
        int branches;
    };
    const Case cases[] = {
        {"one label", Handler(1), 1},
        {"the label twice", Handler(2), 2},
        {"no label (one blank less)", Handler(1, "    \"STRUCT \")"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "handle_ais.sh";
        ASSERT_TRUE(vexo::test::WriteFile(path, c.handler));
        ASSERT_EQ(RunProgram({SZF_SED, "-i", SZ_HA_HANDLER_INSERTION, path}), 0);
        const std::string after = vexo::test::ReadFile(path);
        EXPECT_EQ(Lines(after), Lines(Patched(c.handler)));
        EXPECT_EQ(Lines(after).size(), Lines(c.handler).size() + c.branches * kBranch.size());
        EXPECT_EQ(RunProgram({"/bin/sh", "-n", path}), 0) << after;
    }
}

// The branch run once in a shell: the first loop waits for an update marker and this node on
// standby, the second keeps the busy marker away until this node is online, then both end.
// The sleeps and the cluster's status come from stand-ins that count their calls.
TEST(HandlerInsertion, TheBranchRunsAndBothLoopsEnd) {
    VEXO_REQUIRE_SANDBOX();
    vexo::test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "handle_ais.sh";
    ASSERT_TRUE(vexo::test::WriteFile(path, Handler(1)));
    ASSERT_EQ(RunProgram({SZF_SED, "-i", SZ_HA_HANDLER_INSERTION, path}), 0);

    Fixture fx;
    fx.Dir(kRecords).File(SZF_HA_HANDLER, vexo::test::ReadFile(path), 0755);
    fx.File("/tmp/ha/ha_remote_busy", "");
    fx.File("/usr/vexo/vexoha/sbin/vexoha",
            "#!/bin/sh\n[ \"$1\" = --local-name ] && echo nodeA\n", 0755);
    // Answers by call: online; a standby node whose name only begins with ours; ours on
    // standby; online, but again only the longer name; ours online.
    fx.File("/bin/crm",
            "#!/bin/sh\n"
            "n=$(($(cat /vexo-test/crm.count 2>/dev/null || echo 0) + 1)); echo $n > "
            "/vexo-test/crm.count\n"
            "case $n in\n"
            "1) printf 'Node nodeA: online\\nNode nodeB: online\\n' ;;\n"
            "2) printf 'Node nodeAB: standby\\n' ;;\n"
            "3) printf 'Node nodeB: online\\nNode nodeA: standby\\n' ;;\n"
            "4) printf 'Online: [ nodeAB nodeB ]\\nNode nodeA: standby\\n' ;;\n"
            "*) printf 'Online: [ nodeA nodeB ]\\n' ;;\n"
            "esac\n",
            0755);
    // The first sleep brings the update marker; the fifteenth brings the busy marker back.
    fx.File("/vexo-test/bin/sleep",
            "#!/bin/sh\n"
            "n=$(($(cat /vexo-test/sleep.count 2>/dev/null || echo 0) + 1)); echo $n > "
            "/vexo-test/sleep.count\n"
            "[ $n = 1 ] && : > /upd@te_passv.pat\n"
            "[ $n = 15 ] && : > /tmp/ha/ha_remote_busy\n"
            "exit 0\n",
            0755);
    fx.Collect("/vexo-test/crm.count").Collect("/vexo-test/sleep.count");
    fx.Collect("/tmp/ha/ha_remote_busy").Collect("/tmp/ha/handler.log");
    fx.timeout_seconds = 60;
    const Result r = Sandbox(fx).Run([] {
        const char *argv[] = {"/bin/sh", SZF_HA_HANDLER, "UPDT_PRE", nullptr};
        const char *envp[] = {"PATH=/vexo-test/bin:/usr/bin:/bin", "HA_PREFIX=/usr/vexo/vexoha",
                              nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv),
                        const_cast<char **>(envp)) != 0) {
            return 10;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 11;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File("/tmp/ha/handler.log").content, "[UPDT_PRE]\n");
    // Loop one: a sleep without the marker, two with the marker but not our standby line.
    // Loop two: ten sleeps, a status without our online line, ten more, then ours.
    EXPECT_EQ(r.File("/vexo-test/crm.count").content, "5\n");
    EXPECT_EQ(r.File("/vexo-test/sleep.count").content, "23\n");
    EXPECT_FALSE(r.File("/tmp/ha/ha_remote_busy").exists());
}

// ---- The action end to end ----------------------------------------------------------------

constexpr char kModulePath[] = "/srv/peer";
constexpr char kPeerCopy[] = "/srv/peer/tmp/ha/handle_ais.sh";
constexpr char kCrmNodeArgs[] = "/vexo-test/crm_node.args";

bool PeerListening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(874);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The peer: an rsync daemon on port 874 of the sandbox's own loopback, module vexoha_root.
void StartPeer() {
    pid_t pid = 0;
    const char *argv[] = {"/usr/bin/rsync", "--daemon", "--no-detach", "--port=874",
                          "--config=/etc/rsyncd.conf", nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        throw std::runtime_error("cannot start the rsync daemon");
    }
    for (int i = 0; i < 500 && !PeerListening(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!PeerListening()) throw std::runtime_error("the rsync daemon does not listen");
}

// The handler and its directory: root's, none, a planted link, another user's file, a
// directory anyone may change names in, no directory at all.
enum class HandlerFile {
    Script,
    Missing,
    Link,
    OtherUsers,
    GroupWritable,   // root's, mode 0775
    OthersWritable,  // root's, mode 0757
    OpenDirectory,
    StickyDirectory,
    NoDirectory
};

// The handler with one more line after its first, at the top level of the script.
std::string HandlerWith(const std::string &line) {
    const std::string handler = Handler(1);
    const std::size_t first = handler.find('\n') + 1;
    return handler.substr(0, first) + line + "\n" + handler.substr(first);
}

struct ActionCase {
    const char *name = "";
    bool running = true;
    bool active = true;
    bool package_info = false;       // /var/packages/Twinmere/INFO
    std::string status = "healthy\n";
    std::string remote_name = "peer-b\n";
    std::string remote_ip = "127.0.0.1\n";
    HandlerFile handler = HandlerFile::Script;
    std::string script{};            // set: the handler's text instead of the usual one
    bool peer = true;                // the rsync daemon runs
    std::string sed{};               // set: a stand-in editor with this body
    std::string crm_node = "exit 0\n";
    bool no_crm_node = false;        // the message tool is not there to start
    int exit_code = 0;
    std::vector<std::string> lines{};  // of the action and, on failure, of the runner
    std::string tool_calls{};        // the cluster tool's queries, one a line
    bool patched = true;             // the local handler has learnt the branch
    bool copied = true;              // the peer holds the local handler
    std::string node_args{};         // crm_node's arguments, one a line; empty: not run
};

std::vector<std::string> Failed(const std::string &line) {
    return {"hook_ha_pre:N " + line, "hook_execute:N failed to execute action: 0",
            "run_hooks:N upgrade flow is interruptted by hard type pre-hook, err=255"};
}

std::vector<std::string> Unparsed() {
    std::vector<std::string> lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh");
    lines.insert(lines.begin(),
                 "hook_ha_pre:N the edited handler does not parse, the original stays: "
                 "/tmp/ha/handle_ais.sh");
    return lines;
}

constexpr char kAllQueries[] = "--status\n--remote-name\n--remote-drbdip\n";
constexpr char kMessage[] = "--node=peer-b\n--mesg=UPDT_PRE\n";

Fixture ActionFixture(const ActionCase &c, const std::string &handler) {
    Fixture fx = RunningSystem();
    fx.network = true;
    fx.File("/etc.defaults/VERSION", "buildnumber=\"23723\"\n");
    if (c.running) fx.File("/tmp/.ha.running", "");
    if (c.active) fx.File("/tmp/ha_role_active", "");
    if (c.package_info) fx.File(SZF_HA_PACKAGE_INFO, "package=\"Twinmere\"\n");
    fx.File("/vexo-test/status", c.status)
        .File("/vexo-test/remote-name", c.remote_name)
        .File("/vexo-test/remote-drbdip", c.remote_ip);
    StandIn(fx, SZF_HA_TOOL, "vexoha", "cat \"/vexo-test/${1#--}\"\n");
    if (!c.no_crm_node) {
        StandIn(fx, SZF_CRM_NODE, "crm_node",
                std::string("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > ") +
                    kCrmNodeArgs + "\n" + c.crm_node);
    }
    fx.Collect(kCrmNodeArgs);
    if (!c.sed.empty()) fx.File(SZF_SED, "#!/bin/sh\n" + c.sed, 0755);
    if (c.handler != HandlerFile::NoDirectory) {
        fx.Dir(SZD_HA_HANDLER, c.handler == HandlerFile::OpenDirectory     ? 0777
                               : c.handler == HandlerFile::StickyDirectory ? 01777
                                                                           : 0755);
    }
    if (c.handler == HandlerFile::Script || c.handler == HandlerFile::OpenDirectory ||
        c.handler == HandlerFile::StickyDirectory) {
        fx.File(SZF_HA_HANDLER, handler, 0755);
    }
    if (c.handler == HandlerFile::OtherUsers) fx.File(SZF_HA_HANDLER, handler, 0755, 1000, 1000);
    if (c.handler == HandlerFile::GroupWritable) fx.File(SZF_HA_HANDLER, handler, 0775);
    if (c.handler == HandlerFile::OthersWritable) fx.File(SZF_HA_HANDLER, handler, 0757);
    if (c.handler == HandlerFile::Link) {
        fx.File("/etc/cluster.secret", "secret\n", 0600)
            .Link(SZF_HA_HANDLER, "/etc/cluster.secret");
        fx.Collect("/etc/cluster.secret");
    }
    fx.Collect(SZF_HA_HANDLER).Collect(SZD_HA_HANDLER).Collect(kPeerCopy);
    // Both ends of the copy: the module on the peer, and this node's password for it.
    fx.Dir(kModulePath)
        .File("/etc/rsyncd.conf",
              "use chroot = no\n"
              "pid file = /run/rsyncd.pid\n"
              "log file = /run/rsyncd.log\n"
              "[vexoha_root]\n"
              "    path = /srv/peer\n"
              "    read only = no\n"
              "    uid = root\n"
              "    gid = root\n"
              "    auth users = root\n"
              "    secrets file = /etc/rsyncd.secrets\n")
        .File("/etc/rsyncd.secrets", "root:peer-secret\n", 0600)
        .File(SZF_RSYNC_PASSWORD, "peer-secret\n", 0600);
    if (c.peer) fx.prepare = StartPeer;
    return fx;
}

TEST(ClusterPreHook, EndToEnd) {
    VEXO_REQUIRE_SANDBOX();
    const std::string usual = Handler(1);
    const std::string word63(63, 'w');
    const std::string name1023(1023, 'n');
    const ActionCase cases[] = {
        {.name = "active node of a healthy cluster: patched, copied, peer told",
         .tool_calls = kAllQueries, .node_args = kMessage},
        {.name = "passive node", .active = false, .patched = false, .copied = false},
        {.name = "stopped cluster", .running = false, .active = false, .patched = false,
         .copied = false},
        {.name = "the cluster package's INFO is there", .package_info = true, .patched = false,
         .copied = false},
        {.name = "not healthy", .status = "degraded\nhealthy\n",
         .lines = {"hook_ha_pre:N HA is not healthy(degraded), skip run pre hook"},
         .tool_calls = "--status\n", .patched = false, .copied = false},
        {.name = "a status word of 63 characters fits", .status = word63 + "\n",
         .lines = {"hook_ha_pre:N HA is not healthy(" + word63 + "), skip run pre hook"},
         .tool_calls = "--status\n", .patched = false, .copied = false},
        {.name = "a status word of 64 characters is refused", .status = word63 + "y",
         .exit_code = 255, .lines = Failed("Failed to get HA status"),
         .tool_calls = "--status\n", .patched = false, .copied = false},
        {.name = "no status", .status = " \n", .exit_code = 255,
         .lines = Failed("Failed to get HA status"), .tool_calls = "--status\n",
         .patched = false, .copied = false},
        {.name = "no peer name", .remote_name = "", .exit_code = 255,
         .lines = Failed("Failed to get remote host name"),
         .tool_calls = "--status\n--remote-name\n", .patched = false, .copied = false},
        {.name = "a peer name of 1024 characters is refused", .remote_name = name1023 + "n\n",
         .exit_code = 255, .lines = Failed("Failed to get remote host name"),
         .tool_calls = "--status\n--remote-name\n", .patched = false, .copied = false},
        {.name = "a peer name of 1023 characters is one argument",
         .remote_name = name1023 + "\n", .tool_calls = kAllQueries,
         .node_args = "--node=" + name1023 + "\n--mesg=UPDT_PRE\n"},
        {.name = "shell characters in the peer name stay in its one argument",
         .remote_name = "peer-b;reboot$(id)`id`\n", .tool_calls = kAllQueries,
         .node_args = "--node=peer-b;reboot$(id)`id`\n--mesg=UPDT_PRE\n"},
        {.name = "no replication address", .remote_ip = "\n", .exit_code = 255,
         .lines = Failed("Failed to get remote drbd ip"), .tool_calls = kAllQueries,
         .patched = false, .copied = false},
        {.name = "a replication address with shell characters is refused",
         .remote_ip = "127.0.0.1;touch /tmp/x\n", .exit_code = 255,
         .lines = Failed("Failed to get remote drbd ip"), .tool_calls = kAllQueries,
         .patched = false, .copied = false},
        {.name = "an address without line end", .remote_ip = "127.0.0.1",
         .tool_calls = kAllQueries, .node_args = kMessage},
        {.name = "an IPv6 address", .remote_ip = "::1\n", .tool_calls = kAllQueries,
         .node_args = kMessage},
        {.name = "a host name and a Windows line end", .remote_ip = "localhost\r\n",
         .tool_calls = kAllQueries, .node_args = kMessage},
        {.name = "an editor that fails: the handler stays, nothing goes to the peer",
         .sed = "echo partial\nexit 4\n", .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "no handler: refused before the edit", .handler = HandlerFile::Missing,
         .exit_code = 255, .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        // The label where no case branch may begin: the edit would break the handler here
        // and on the peer, so it is refused and the original stays.
        {.name = "the label in a comment", .script = HandlerWith("# \"STRUCT  \") is logged"),
         .exit_code = 255, .lines = Unparsed(), .tool_calls = kAllQueries, .patched = false,
         .copied = false},
        {.name = "the label in a string",
         .script = HandlerWith("echo '\"STRUCT  \")' > /dev/null"), .exit_code = 255,
         .lines = Unparsed(), .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "the label in a one-line case",
         .script = HandlerWith("case \"$1\" in \"STRUCT  \") log one ;; esac"),
         .exit_code = 255, .lines = Unparsed(), .tool_calls = kAllQueries, .patched = false,
         .copied = false},
        {.name = "a handler planted as a link is neither edited nor sent",
         .handler = HandlerFile::Link, .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "a handler of another user is neither edited nor sent",
         .handler = HandlerFile::OtherUsers, .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        // Another user may have rewritten a handler root's in name only: the peer would run it.
        {.name = "a handler of root's that the group may write is neither edited nor sent",
         .handler = HandlerFile::GroupWritable, .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "a handler of root's that others may write is neither edited nor sent",
         .handler = HandlerFile::OthersWritable, .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "a handler in a directory anyone may change is neither edited nor sent",
         .handler = HandlerFile::OpenDirectory, .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "a handler in a sticky directory anyone may write is neither edited nor sent",
         .handler = HandlerFile::StickyDirectory, .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "no handler directory: refused before the edit",
         .handler = HandlerFile::NoDirectory, .exit_code = 255,
         .lines = Failed("Failed to sed file: /tmp/ha/handle_ais.sh"),
         .tool_calls = kAllQueries, .patched = false, .copied = false},
        {.name = "no peer: the handler stays patched here", .peer = false, .exit_code = 255,
         .lines = Failed("Failed to sync the updated handle ais file to remote"),
         .tool_calls = kAllQueries, .copied = false},
        {.name = "a message tool that fails passes", .crm_node = "exit 1\n",
         .tool_calls = kAllQueries, .node_args = kMessage},
        {.name = "a message tool that cannot start fails: the peer was never told",
         .no_crm_node = true, .exit_code = 255, .lines = Failed("Failed to send ais to remote"),
         .tool_calls = kAllQueries},
        {.name = "a message tool killed by a signal fails", .crm_node = "kill -KILL $$\n",
         .exit_code = 255, .lines = Failed("Failed to send ais to remote"),
         .tool_calls = kAllQueries, .node_args = kMessage},
    };
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &handler = c.script.empty() ? usual : c.script;
        const std::string patched = Patched(handler);
        const Result r = RunUpdater(ActionFixture(c, handler), {"-k", "pre"});
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.exit_code(), c.exit_code) << r.Describe();
        EXPECT_EQ(EngineLines(r, {"run_hooks", "hook_execute", "hook_ha_pre"}), c.lines)
            << r.Describe();
        std::string calls;
        for (const std::string &line : Lines(r.File("/vexo-test/vexoha.calls").content)) {
            calls += line + "\n";
        }
        EXPECT_EQ(calls, c.tool_calls);
        const auto &local = r.File(SZF_HA_HANDLER);
        if (c.handler == HandlerFile::Script || c.handler == HandlerFile::OtherUsers ||
            c.handler == HandlerFile::GroupWritable || c.handler == HandlerFile::OthersWritable ||
            c.handler == HandlerFile::OpenDirectory ||
            c.handler == HandlerFile::StickyDirectory) {
            EXPECT_EQ(local.content, c.patched ? patched : handler);
            // The edited handler keeps its owner and mode, and no temporary file stays.
            EXPECT_EQ(local.mode & 07777, c.handler == HandlerFile::GroupWritable    ? 0775u
                                          : c.handler == HandlerFile::OthersWritable ? 0757u
                                                                                     : 0755u);
            EXPECT_EQ(local.uid, c.handler == HandlerFile::OtherUsers ? 1000u : 0u);
            EXPECT_EQ(r.File(SZD_HA_HANDLER).entries.size(), 1u);
        }
        if (c.handler == HandlerFile::Link) {
            EXPECT_EQ(local.type, vexo::test::FileState::Symlink);
            EXPECT_EQ(r.File("/etc/cluster.secret").content, "secret\n");
        }
        const auto &copy = r.File(kPeerCopy);
        EXPECT_EQ(copy.exists(), c.copied);
        if (c.copied) {
            EXPECT_EQ(copy.content, local.content);
        }
        EXPECT_EQ(r.File(kCrmNodeArgs).content, c.node_args);
    }
}

// Another user's FUSE mount at the handler's directory, where the cluster has made none yet,
// its server saying it is root's directory (allow_other, so root could look into it, or not):
// the mount is taken off the name and never asked anything, and with no directory of root's
// there nothing is edited and nothing goes to the peer.
TEST(ClusterPreHook, AnotherUsersMountAtTheHandlersDirectoryIsTakenOffAndNothingIsSent) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const bool allowOther : {true, false}) {
        SCOPED_TRACE(allowOther ? "allow_other" : "root kept out");
        Fixture fx = ActionFixture({.handler = HandlerFile::NoDirectory}, Handler(1));
        vexo::test::FusePlantFixture(fx, allowOther);
        const Result r = Sandbox(fx).Run([allowOther] {
            vexo::test::FusePlant plant;
            const std::string why =
                plant.Mount(SZD_HA_HANDLER, 65534,
                            std::string("fsname=handler,subtype=plant") +
                                (allowOther ? ",allow_other" : ""));
            if (!why.empty()) {
                Sandbox::Note("plant", why);
                return 1;
            }
            Sandbox::Note("exit", std::to_string(
                                      vexo::test::RunUpdater(VEXO_UPDATER_PROGRAM, {"-k", "pre"})
                                          .exit_code));
            Sandbox::Note("asked", plant.Requests());
            Sandbox::Note("mounted", vexo::IsMountRoot(SZD_HA_HANDLER) ? "yes" : "no");
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("exit"), "255") << r.Describe();
        EXPECT_EQ(r.notes.at("asked"), "");
        EXPECT_EQ(r.notes.at("mounted"), "no");
        EXPECT_EQ(EngineLines(r, {"run_hooks", "hook_execute", "hook_ha_pre"}),
                  Failed("Failed to sed file: /tmp/ha/handle_ais.sh"));
        EXPECT_TRUE(r.Logged("/tmp/ha taken back: a mount of [handler] (fuse.plant) by uid "
                             "65534 detached",
                             LOG_ERR))
            << r.Describe();
        EXPECT_FALSE(r.File(kPeerCopy).exists());
        EXPECT_EQ(r.File(kCrmNodeArgs).content, "");
    }
}

}  // namespace
