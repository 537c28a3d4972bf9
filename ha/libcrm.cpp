// The cluster tool runner: the fixed commands the client issues through the cluster stack's
// tools, the CIB queries that confirm them, the run-until-confirmed loop, the IP agent, the
// rule constraint ids, the IP resource's managed switch and where a resource runs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace ha::crm {

namespace {

// Joins the fixed directory and the tool name as adjacent string literals at compile time, so
// every argv[0] in the table is an absolute path. The macro is undefined right after the table.
#define HA_TOOL(name) "/var/packages/Twinmere/target/usr/bin/" name

// FixedCmdGet indexes this table by the integer value of a Cmd, so each entry's position must
// match the Cmd it serves. kFill marks a slot that Argv::Build fills from the caller's values, in
// order. An entry with a host prefix wraps its fill, for example "h2" becomes <node uname="h2"/>,
// and the corosync entry gives runtime.totem.pg.mrp.srp.members.h2.
constexpr FixedCmd kFixedCmds[] = {
    {{HA_TOOL("cibadmin"), "-Ql", "--xpath", kFill, nullptr}},
    {{HA_TOOL("crm"), "configure", "delete", "cli-standby-DUMMY_START", nullptr}},
    {{HA_TOOL("crm"), "configure", "delete", "cli-prefer-DUMMY_START", nullptr}},
    {{HA_TOOL("crm_resource"), "--resource", "INFO_SET", "--delete-parameter", "target-role",
      "--meta", nullptr}},
    {{HA_TOOL("crm_resource"), "--resource", "CONF_SYNC", "--delete-parameter", "target-role",
      "--meta", nullptr}},
    {{HA_TOOL("crm_resource"), "--resource", "CHECKPOINT_LAST", "--delete-parameter",
      "target-role", "--meta", nullptr}},
    {{HA_TOOL("crm_resource"), "--resource", "DRBD", "--delete-parameter", "target-role",
      "--meta", nullptr}},
    {{HA_TOOL("crm_resource"), "--resource", "DRBD", "--delete-parameter", "is-managed",
      "--meta", nullptr}},
    {{HA_TOOL("cibadmin"), "--create", "-X", kFill, nullptr}},
    {{HA_TOOL("cibadmin"), "--delete", "--xpath", kFill, nullptr}},
    {{HA_TOOL("crm_node"), "--node", kFill, "--mesg", kFill, nullptr}},
    {{HA_TOOL("crm"), "-F", "node", "fence", kFill, nullptr}},
    {{HA_TOOL("crm"), "-F", "node", "clearstate", kFill, nullptr}},
    {{HA_TOOL("crm"), "node", "delete", kFill, nullptr}},
    {{HA_TOOL("crm_node"), "-R", kFill, "--force", nullptr}},
    {{HA_TOOL("cibadmin"), "--delete", "--obj_type", "nodes", "--crm_xml", kFill, nullptr},
     "<node uname=\"", "\"/>"},
    {{HA_TOOL("cibadmin"), "--delete", "--obj_type", "status", "--crm_xml", kFill, nullptr},
     "<node_state uname=\"", "\"/>"},
    {{HA_TOOL("corosync-objctl"), "-d", kFill, nullptr},
     "runtime.totem.pg.mrp.srp.members.", ""},
};
// This check catches a missing or extra entry, but not two entries that are swapped.
static_assert(std::size(kFixedCmds) == static_cast<std::size_t>(Cmd::kCount));

#undef HA_TOOL

// Text of at most 1023 characters, as the tools' 1024-byte buffers hold.
constexpr std::size_t kTextMax = 1023;

}  // namespace

// There is no range check, so cmd must be below Cmd::kCount.
const FixedCmd &FixedCmdGet(Cmd cmd) { return kFixedCmds[static_cast<int>(cmd)]; }

// Accepts 1 to 255 characters drawn only from ASCII letters, digits, '.', '_' and '-'. Quotes,
// blanks, slashes and angle brackets are all refused, so an accepted name cannot close an XPath
// string or an XML attribute it is placed in. For example, "node-1.local" passes, while "a b" and
// a null pointer fail.
bool NameIsSafe(const char *szName) {
    if (szName == nullptr) {
        return false;
    }
    const std::size_t len = std::strlen(szName);
    if (len == 0 || len > 255) {
        return false;
    }
    for (const char *p = szName; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Rebuilds from scratch on each call, so one Argv can be reused. It returns false when there are
// too few fills, a null fill, too many fills, a refused host name, or a finished value over
// kTextMax. For example, kNodeMessage with {"h2", "UNBIND  x"} yields the crm_node path, then
// --node h2 --mesg "UNBIND  x".
bool Argv::Build(Cmd cmd, std::initializer_list<const char *> fills) {
    const FixedCmd &fixed = FixedCmdGet(cmd);
    args_.clear();
    ptrs_.clear();
    auto fill = fills.begin();
    for (const char *const *arg = fixed.argv; *arg != nullptr; ++arg) {
        if (*arg != kFill) {
            args_.emplace_back(*arg);
            continue;
        }
        // A null fill counts as missing, so it never reaches std::string construction.
        if (fill == fills.end() || *fill == nullptr) {
            return false;
        }
        std::string value = *fill++;
        // Only entries with a prefix get the name check. Other fills, such as whole XPaths or XML
        // texts, are limited only by length.
        if (fixed.hostPrefix != nullptr) {
            if (!NameIsSafe(value.c_str())) {
                return false;
            }
            value = fixed.hostPrefix + value + fixed.hostSuffix;
        }
        // The limit applies after wrapping, so the prefix and suffix count toward the 1023
        // characters.
        if (value.size() > kTextMax) {
            return false;
        }
        args_.push_back(std::move(value));
    }
    // Leftover fills mean the caller and the table disagree, so the command is refused.
    if (fill != fills.end()) {
        return false;
    }
    // The pointers are taken only after args_ has stopped growing, because a later push_back could
    // reallocate and leave them dangling. data() gives the non-const char* that exec-style argv
    // arrays need.
    for (std::string &arg : args_) {
        ptrs_.push_back(arg.data());
    }
    ptrs_.push_back(nullptr);
    return true;
}

}  // namespace ha::crm

namespace {

using ha::crm::Argv;
using ha::crm::Cmd;
using ha::crm::NameIsSafe;

// Five runs with four 3-second pauses between them means HACrmRunUntil sleeps at most 12 seconds,
// plus the time the commands take.
constexpr int kRunAttempts = 5;
constexpr unsigned kRunPauseSeconds = 3;
constexpr int kCrmLockRetries = 10;

// The XPath of a query about id: prefix, id, suffix. false (logged) when id may not go into
// a query, or the query would not fit the 1024 bytes it is built in.
bool QueryFor(const char *szId, const char *szPrefix, const char *szSuffix, std::string *xpath) {
    // The id is limited to safe characters, and the whole text to 1023 bytes. For
    // HACrmIsConstraintExist, a 20-character id adds 16 bytes of prefix and suffix, giving 36
    // bytes.
    if (!NameIsSafe(szId) ||
        std::strlen(szPrefix) + std::strlen(szId) + std::strlen(szSuffix) > 1023) {
        HA_LOG(LOG_ERR, "Refused name for a CIB query: %s", szId != nullptr ? szId : "(null)");
        return false;
    }
    *xpath = std::string(szPrefix) + szId + szSuffix;
    return true;
}

// The exit status of cibadmin -Ql --xpath XPATH; -1 when it cannot be run.
int CibQuery(const std::string &xpath) {
    // A build failure gives -1, the same kind of non-zero result as a query that finds nothing.
    Argv argv;
    if (!argv.Build(Cmd::kCibQuery, {xpath.c_str()})) {
        return -1;
    }
    return KOVACProcExecArgv(argv.path(), argv.get(), 1);
}

}  // namespace

extern "C" {

int HACrmIsResourceManaged(const char *szResource) {
    std::string xpath;
    // For "IP" this builds //nvpair[@id="IP-meta_attributes-is-managed" and @name="is-managed" and
    // @value="false"].
    if (!QueryFor(szResource, "//nvpair[@id=\"",
                  "-meta_attributes-is-managed\" and @name=\"is-managed\" and "
                  "@value=\"false\"]",
                  &xpath)) {
        // A refused name reads as managed, the same as a missing nvpair.
        return 1;
    }
    // Only a zero exit, meaning the false nvpair was found, gives 0. A failed run (-1) or a miss
    // both give 1.
    return CibQuery(xpath) != 0 ? 1 : 0;
}

// Returns 1 only when a target-role nvpair is found. A refused name or a failed query gives 0,
// which a wait for 0 in HACrmCleanState accepts at once.
int HACrmHasTargetRole(const char *szResource) {
    std::string xpath;
    if (!QueryFor(szResource, "//nvpair[@id=\"",
                  "-meta_attributes-target-role\" and @name=\"target-role\"]", &xpath)) {
        return 0;
    }
    return CibQuery(xpath) == 0 ? 1 : 0;
}

// This query quotes the id with single quotes, which NameIsSafe also excludes. It runs through
// SZF_HA_CIBADMIN rather than the fixed table. Only exit 0 gives 1.
int HACrmIsConstraintExist(const char *szConstraint) {
    std::string xpath;
    if (!QueryFor(szConstraint, "//rsc_location[@id='", "']", &xpath)) {
        return 0;
    }
    return KOVACProcExeclDefault(SZF_HA_CIBADMIN, "-Ql", "--xpath", xpath.c_str(), nullptr) == 0
               ? 1
               : 0;
}

// Success is judged only by check(szName) after each run; the command's own exit status is
// ignored. argv[0] serves as both the program path and the first argument. For example, if the
// check never gives wanted, the command runs 5 times with 4 pauses of 3 seconds, logs a timeout
// and returns 0.
int HACrmRunUntil(const char *szName, HA_CRM_CHECK check, int wanted, char *const argv[]) {
    if (check == nullptr || argv == nullptr || argv[0] == nullptr) {
        HA_LOG(LOG_ERR, "%s", std::strerror(EINVAL));
        return 0;
    }
    for (int attempt = 1;; ++attempt) {
        (void)KOVACProcExecArgv(argv[0], argv, 1);
        if (check(szName) == wanted) {
            return 1;
        }
        if (attempt == kRunAttempts) {
            HA_LOG(LOG_ERR, "check %s timeout", szName != nullptr ? szName : "(null)");
            return 0;
        }
        ::sleep(kRunPauseSeconds);
    }
}

// Everything the child needs is built before fork. The child uses _exit when execve returns, so it
// runs no parent cleanup and does not flush the parent's stdio buffers a second time. The result
// is 1 only for a normal exit with status 0; a fork failure, a wait failure or death by a signal
// all give 0.
int HACrmIpAgentRun(int stop) {
    // Everything the child needs is made before fork.
    char *const argv[] = {const_cast<char *>(SZF_HA_IP_AGENT),
                          const_cast<char *>(stop != 0 ? "stop" : "start"), nullptr};
    char *const envp[] = {const_cast<char *>(SZ_HA_AGENT_ENV), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        HA_LOG(LOG_ERR, "Failed to fork process: %m");
        return 0;
    }
    if (pid == 0) {
        ::execve(SZF_HA_IP_AGENT, argv, envp);
        ::_exit(1);
    }
    int status = -1;
    pid_t waited;
    // waitpid is repeated when a signal interrupts it. Any other error leaves waited different
    // from pid.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        return 0;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

// szOut must hold 1024 bytes, because HASnprintf is given that size. Every type other than
// HA_RULE_STANDBY copies its fixed id from the table by index. The standby id is built from the
// host, so "h1" gives "RULE_SB_h1".
int HACrmRuleIdGet(char *szOut, int ruleType, const char *szHost) {
    static constexpr const char *kRuleIds[] = {"RULE_SYNC_DONE",  "RULE_SPACE_SYNC",
                                               "RULE_SERV_FAIL",  "RULE_MEMSIZE",
                                               "RULE_PING_SERVER", nullptr,
                                               "RULE_VER_MISMATCH"};
    if (szOut == nullptr || ruleType < 0 || ruleType > HA_RULE_VER_MISMATCH) {
        return 0;
    }
    // The id is built in a local buffer first, so a failed standby build leaves szOut untouched.
    char szId[1024] = {};
    if (ruleType == HA_RULE_STANDBY) {
        // The id goes into queries and constraint texts of the CIB.
        if (szHost == nullptr || !NameIsSafe(szHost) ||
            HASnprintf(szId, sizeof szId, "RULE_SB_%s", szHost) < 0) {
            return 0;
        }
    } else {
        std::snprintf(szId, sizeof szId, "%s", kRuleIds[ruleType]);
    }
    return HASnprintf(szOut, 1024, "%s", szId) < 0 ? 0 : 1;
}

// Sets the IP resource's is-managed meta attribute to "true" or "false" under the crm operation
// lock. A lock failure is only logged and the command still runs. The unlock is called either way.
// The wait's outcome is dropped, so 0 is returned in every case.
int HACrmSetIpManaged(int manage) {
    char *const argv[] = {const_cast<char *>(SZF_HA_CRM_RESOURCE),
                          const_cast<char *>("--resource"),
                          const_cast<char *>("IP"),
                          const_cast<char *>("--set-parameter"),
                          const_cast<char *>("is-managed"),
                          const_cast<char *>("--meta"),
                          const_cast<char *>("--parameter-value"),
                          const_cast<char *>(manage != 0 ? "true" : "false"),
                          nullptr};
    // Stays null when the lock is not taken; HAResourceUnlock is still given its address.
    FILE *lock = nullptr;
    if (HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, kCrmLockRetries) != 0) {
        HA_LOG(LOG_ERR, "Failed to lock file for operating %s", "IP");
    }
    // The check answers 1 or 0: any non-zero request waits for 1.
    (void)HACrmRunUntil("IP", HACrmIsResourceManaged, manage != 0 ? 1 : 0, argv);
    (void)HAResourceUnlock(&lock);
    return 0;
}

// Runs crm_resource --locate and collects the node name from each line that has a colon. It
// returns 0 for a null resource (after setting an error code), for a stopped cluster, or for a
// failed listing. With szNode null, the answer is whether any node was found; otherwise it is
// whether szNode is among the nodes found.
int HACrmResourceLocate(const char *szNode, const char *szResource) {
    if (szResource == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return 0;
    }
    if (HAIsClusterRunning() == 0) {
        return 0;
    }
    std::set<std::string> nodes;
    bool ok = false;
    if (FILE *out = KOVACProcPopen(SZF_HA_CRM_RESOURCE, "r", "--resource", szResource,
                                   "--locate", static_cast<const char *>(nullptr))) {
        vexo::LineBuffer line;
        while (line.Read(out) >= 0) {
            char *text = line.data();
            // A line the trim cannot take (it refuses nothing it is given) is skipped too.
            if (KOVACStrTrimSpace(text, nullptr) <= 0) {
                continue;
            }
            const char *colon = std::strchr(text, ':');
            if (colon == nullptr) {
                continue;
            }
            // The name follows the colon and one blank, up to the next blank.
            const char *name = colon + 1;
            // Exactly one character after the colon is skipped, whatever it is. For example,
            // "resource X is running on: h1 Master" yields "h1". A colon at the end of the line
            // leaves an empty name, so len is 0 and nothing is added.
            if (*name != '\0') {
                ++name;
            }
            const std::size_t len = std::strcspn(name, " \t");
            if (len > 0) {
                nodes.emplace(name, len);
            }
        }
        // The read error is taken before pclose, because the stream cannot be asked once it is
        // closed. Exit status 0 and 234 are both accepted; a negative status or a death by a
        // signal is not.
        const bool readError = std::ferror(out) != 0;
        const int status = KOVACProcPclose(out);
        ok = !readError && status >= 0 && WIFEXITED(status) &&
             (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 234);
    }
    if (!ok) {
        HA_LOG(LOG_ERR, "Failed to get resource location of %s", szResource);
        return 0;
    }
    // Names are held in a set, so a node listed twice counts once.
    if (szNode == nullptr) {
        return nodes.empty() ? 0 : 1;
    }
    return nodes.count(szNode) != 0 ? 1 : 0;
}

int HACrmIsResourceRunning(const char *szResource) {
    // A null node asks whether the resource runs on any node at all.
    return HACrmResourceLocate(nullptr, szResource);
}

}  // extern "C"

// ---- Resources and constraints ----------------------------------------------------------------
namespace {

// At most 5 passes, with 10-second pauses both for confirming online and between passes.
constexpr unsigned kOnlinePauseSeconds = 10;
constexpr int kOnlinePasses = 5;

// A host name that is to go into a query or a constraint; false (logged) when it could
// change the text.
bool HostFitsQuery(const char *szHost) {
    if (NameIsSafe(szHost)) {
        return true;
    }
    HA_LOG(LOG_ERR, "Refused name for a CIB query: %s", szHost);
    return false;
}

// The crm operation lock for the lifetime of the object. Without it the operation goes on
// unlocked, after the caller's line.
class CrmLock {
public:
    // lock_ is declared before held_, so its nullptr initialiser runs before HAResourceLock writes
    // the handle. Reversing the two fields would overwrite the handle with nullptr after locking.
    CrmLock() : held_(HAResourceLock(&lock_, HA_LOCK_CRM_OPERATION, kCrmLockRetries) == 0) {}
    // Copying is deleted so that exactly one destructor unlocks.
    CrmLock(const CrmLock &) = delete;
    CrmLock &operator=(const CrmLock &) = delete;
    // Unlocks whether or not the lock was taken.
    ~CrmLock() { (void)HAResourceUnlock(&lock_); }
    bool held() const { return held_; }

private:
    FILE *lock_ = nullptr;
    bool held_;
};

// 1 when cibadmin --query --local finds the XPath in the CIB, else 0.
int CibMatchesLocal(char *szXpath) {
    // The XPath is non-const only because exec-style argv arrays are char *const. --local asks the
    // local copy of the CIB.
    char *const argv[] = {const_cast<char *>(SZF_HA_CIBADMIN), const_cast<char *>("--query"),
                          const_cast<char *>("--local"), const_cast<char *>("--xpath"), szXpath,
                          nullptr};
    return KOVACProcExecArgv(SZF_HA_CIBADMIN, argv, 1) == 0 ? 1 : 0;
}

// Runs a fixed command until check(name) gives wanted.
void RunFixedUntil(Cmd cmd, const char *szName, HA_CRM_CHECK check, int wanted,
                   std::initializer_list<const char *> fills = {}) {
    // If the build is refused, nothing runs and nothing is logged.
    Argv argv;
    if (argv.Build(cmd, fills)) {
        (void)HACrmRunUntil(szName, check, wanted, argv.get());
    }
}

}  // namespace

extern "C" {

int HACrmHasFailedOperation(int nodeType) {
    char szHost[HA_HOSTNAME_BYTES] = {};
    // A host that cannot be read, or that would change the XPath, counts as having no failed
    // operation.
    if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1 || !HostFitsQuery(szHost)) {
        return 0;
    }
    char szXpath[1024] = {};
    // For "h1" this builds //node_state[@id="h1"]//nvpair[contains(@id,"fail-count")], which
    // matches any fail-count attribute recorded for that node.
    if (HASnprintf(szXpath, sizeof szXpath,
                   "//node_state[@id=\"%s\"]//nvpair[contains(@id,\"fail-count\")]",
                   szHost) < 0) {
        HA_LOG(LOG_ERR, "Failed to prepare XPath for query");
        return 0;
    }
    HA_LOG(LOG_INFO, "Query failed operations with XPath: %s", szXpath);
    return CibMatchesLocal(szXpath);
}

// Returns 1 on every path, including the timeout, so the result does not tell whether the node
// came online. Any status at or below HA_NODE_STATUS_ONLINE ends the work at once.
int HACrmNodeOnline(int nodeType) {
    char szHost[HA_HOSTNAME_BYTES] = {};
    if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1) {
        return 1;
    }
    if (HANodeStatusGet(nodeType) <= HA_NODE_STATUS_ONLINE) {
        HA_LOG(LOG_DEBUG, "Remote node is online");
        return 1;
    }
    (void)KOVACProcExeclDefault(SZF_HA_CRM, "-F", "node", "clearstate", szHost);
    (void)KOVACProcExeclDefault(SZF_HA_CRM, "node", "online", szHost, nullptr);
    // Online counts only if it still holds after 10 seconds. Every pass except the last then
    // pauses 10 seconds and reissues "node online", and pass 3 also reissues one right after a
    // failed confirmation. For example, a node that never comes online gives 5 status reads, 4
    // pauses and then the timeout log.
    for (int pass = 0; pass < kOnlinePasses; ++pass) {
        const int status = HANodeStatusGet(nodeType);
        if (status == HA_NODE_STATUS_ONLINE) {
            // Online is believed only when it lasts.
            ::sleep(kOnlinePauseSeconds);
            if (HANodeStatusGet(nodeType) == HA_NODE_STATUS_ONLINE) {
                return 1;
            }
            HA_LOG(LOG_NOTICE, "node online retry: %d", pass);
            if (pass == 3) {
                (void)KOVACProcExeclDefault(SZF_HA_CRM, "node", "online", szHost, nullptr);
            }
        } else if (status < HA_NODE_STATUS_ONLINE) {
            return 1;
        }
        if (pass + 1 < kOnlinePasses) {
            ::sleep(kOnlinePauseSeconds);
            (void)KOVACProcExeclDefault(SZF_HA_CRM, "node", "online", szHost, nullptr);
        }
    }
    HA_LOG(LOG_ERR, "node online timeout: %d", HANodeStatusGet(nodeType));
    return 1;
}

// Inverts the check: 1 only when the is-managed="false" nvpair is found for IP.
int HACrmIsIpUnmanaged(void) { return HACrmIsResourceManaged("IP") == 0 ? 1 : 0; }

int HACrmUnmanageIp(void) {
    HA_LOG(LOG_NOTICE, "HA crm unmanage IP");
    return HACrmSetIpManaged(0);
}

int HACrmManageIp(void) {
    HA_LOG(LOG_NOTICE, "HA crm manage IP");
    return HACrmSetIpManaged(1);
}

// The IP resource is unmanaged around the direct agent stop and start. When either agent run
// fails, the function returns -1 before HACrmManageIp, so IP stays unmanaged.
int HACrmRestartIp(void) {
    (void)HACrmUnmanageIp();
    if (HACrmIpAgentRun(1) == 0) {
        HA_LOG(LOG_ERR, "Failed to stop ip");
        return -1;
    }
    if (HACrmIpAgentRun(0) == 0) {
        HA_LOG(LOG_ERR, "Failed to start ip");
        return -1;
    }
    (void)HACrmManageIp();
    return 0;
}

// Each cleanup command, run under one lock, is retried until its check agrees. The constraints and
// target-role nvpairs must be gone (0). Removing DRBD's is-managed meta must leave no false nvpair
// (1). A lock failure is only logged, and 0 is returned in every case.
int HACrmCleanState(void) {
    const CrmLock lock;
    if (!lock.held()) {
        HA_LOG(LOG_ERR, "Failed to lock for clean state");
    }
    RunFixedUntil(Cmd::kDeleteCliStandby, "cli-standby-DUMMY_START", HACrmIsConstraintExist, 0);
    RunFixedUntil(Cmd::kDeleteCliPrefer, "cli-prefer-DUMMY_START", HACrmIsConstraintExist, 0);
    RunFixedUntil(Cmd::kDeleteInfoSetRole, "INFO_SET", HACrmHasTargetRole, 0);
    RunFixedUntil(Cmd::kDeleteConfSyncRole, "CONF_SYNC", HACrmHasTargetRole, 0);
    RunFixedUntil(Cmd::kDeleteCheckpointRole, "CHECKPOINT_LAST", HACrmHasTargetRole, 0);
    RunFixedUntil(Cmd::kDeleteDrbdRole, "DRBD", HACrmHasTargetRole, 0);
    RunFixedUntil(Cmd::kDeleteDrbdManaged, "DRBD", HACrmIsResourceManaged, 1);
    return 0;
}

int HACrmSetConstraint(int add, int nodeType, int ruleType) {
    char szHost[HA_HOSTNAME_BYTES] = {};
    // Removing a fixed rule needs no host, since its id does not contain one. Only add == 1 adds a
    // constraint; any other value, non-zero ones included, takes the removal branch.
    if (add != 0 || ruleType == HA_RULE_STANDBY) {
        if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1) {
            HA_LOG(LOG_ERR, "Failed to get host name of node type %d", nodeType);
            return -1;
        }
        // The name goes into the constraint's XML text.
        if (add == 1 && !HostFitsQuery(szHost)) {
            return -1;
        }
    }
    char szId[1024] = {};
    if (HACrmRuleIdGet(szId, ruleType, szHost) != 1) {
        return -1;
    }
    const CrmLock lock;
    if (!lock.held()) {
        HA_LOG(LOG_ERR, "Failed to lock for setting constraint");
    }
    char szText[1024] = {};
    if (add == 1) {
        // With add=1, the standby rule and host "h1", this gives an rsc_location with id
        // RULE_SB_h1, node "h1" and score -INFINITY for DUMMY_START. The wait then lasts until
        // HACrmIsConstraintExist finds that id.
        if (HASnprintf(szText, sizeof szText,
                       "<configuration ><constraints ><rsc_location id=\"%s\" node=\"%s\" "
                       "rsc=\"DUMMY_START\" score=\"-INFINITY\"/></constraints></configuration>",
                       szId, szHost) >= 0) {
            RunFixedUntil(Cmd::kCibCreate, szId, HACrmIsConstraintExist, 1, {szText});
        }
        HA_LOG(LOG_INFO, "Add constraint %s on node %s", szId, szHost);
    } else {
        // Removal goes by id alone, so the node in the constraint does not matter.
        if (HASnprintf(szText, sizeof szText, "//rsc_location[@id='%s']", szId) >= 0) {
            RunFixedUntil(Cmd::kCibDeleteXpath, szId, HACrmIsConstraintExist, 0, {szText});
        }
        HA_LOG(LOG_INFO, "Remove constraint %s", szId);
    }
    return 0;
}

int HACrmIsConstraintOnNode(int nodeType, int ruleType) {
    // A remote node in a degraded cluster is reported as having no constraint, without any query.
    if (nodeType == HA_NODE_REMOTE && HAClusterStateGet() == HA_CLUSTER_STATE_DEGRADED) {
        return 0;
    }
    char szHost[HA_HOSTNAME_BYTES] = {};
    if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1) {
        HA_LOG(LOG_ERR, "Failed to get host name of node type %d", nodeType);
        return 0;
    }
    char szId[1024] = {};
    if (!HostFitsQuery(szHost) || HACrmRuleIdGet(szId, ruleType, szHost) != 1) {
        return 0;
    }
    char szXpath[1024] = {};
    // Matches only when both the id and the node agree. Unlike the other queries here, it does not
    // use --local.
    if (HASnprintf(szXpath, sizeof szXpath, "//rsc_location[@id=\"%s\" and @node=\"%s\"]", szId,
                   szHost) < 0) {
        return 0;
    }
    char *const argv[] = {const_cast<char *>(SZF_HA_CIBADMIN), const_cast<char *>("--query"),
                          const_cast<char *>("--xpath"), szXpath, nullptr};
    return KOVACProcExecArgv(SZF_HA_CIBADMIN, argv, 1) == 0 ? 1 : 0;
}

int HACrmHasRuleConstraint(int nodeType) {
    char szHost[HA_HOSTNAME_BYTES] = {};
    if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1 || !HostFitsQuery(szHost)) {
        return 0;
    }
    char szStandby[1024] = {};
    if (HASnprintf(szStandby, sizeof szStandby, "RULE_SB_%s", szHost) < 0) {
        HA_LOG(LOG_ERR, "Failed to prepare args");
        return 0;
    }
    char szXpath[1024] = {};
    // One query covers every rule id, including this host's standby id, restricted to this node.
    // Any match gives 1.
    if (HASnprintf(szXpath, sizeof szXpath,
                   "//rsc_location[(@id=\"RULE_SYNC_DONE\" or @id=\"RULE_SPACE_SYNC\" or "
                   "@id=\"RULE_SERV_FAIL\" or @id=\"RULE_MEMSIZE\" or @id=\"RULE_PING_SERVER\" or "
                   "@id=\"RULE_VER_MISMATCH\" or @id=\"%s\") and (@node=\"%s\")]",
                   szStandby, szHost) < 0) {
        HA_LOG(LOG_ERR, "Failed to prepare command");
        return 0;
    }
    return KOVACProcExeclDefault(SZF_HA_CIBADMIN, "--query", "--local", "--xpath", szXpath) == 0
               ? 1
               : 0;
}

int HACrmRemoveConstraints(int nodeType) {
    HA_LOG(LOG_NOTICE, "crm remove constraint: %d", nodeType);
    // Asks for the removal of every rule type from HA_RULE_SYNC_DONE to HA_RULE_VER_MISMATCH. The
    // standby rule fetches the host to build its id. Results are ignored, and the function always
    // returns 0.
    for (int rule = HA_RULE_SYNC_DONE; rule <= HA_RULE_VER_MISMATCH; ++rule) {
        (void)HACrmSetConstraint(0, nodeType, rule);
    }
    return 0;
}

int HACrmBumpAdminEpoch(void) {
    // Returns KOVACProcExeclDefault's result as it stands, not mapped to 1 or 0 like the queries.
    return KOVACProcExeclDefault(SZF_HA_CIBADMIN, "--modify", "--xml-text",
                                 "<cib admin_epoch=\"admin_epoch++\"/>", nullptr);
}

}  // extern "C"

// ---- Node membership, standby and unbind --------------------------------------------------------
namespace {

// At 1 second apart, 602 standby checks give at most 601 seconds of sleep. The dummy-end and
// all-end waits pause 30 seconds between checks. The unbind waits check once a second and log a
// notice every 30 checks. Removal makes 12 passes, 30 seconds apart.
constexpr int kStandbyChecks = 602;
constexpr int kDummyEndChecks = 162;
constexpr int kAllEndChecks = 12;
constexpr unsigned kSyncPauseSeconds = 30;
constexpr int kUnbindWaitChecks = 302;
constexpr int kUnbindNoticeEvery = 30;
constexpr int kRemovalPasses = 12;
constexpr unsigned kRemovalPauseSeconds = 30;

// The resources that must leave a node in standby, in the order they are asked for.
constexpr const char *kStandbyResources[] = {"DUMMY_START", "CHECKPOINT_LAST", "CONF_SYNC",
                                             "DRBD", "INFO_SET"};

// A node is removed from Corosync by its id: the address 169.254.1.1 (the first node's
// heartbeat address) read as a little-endian 32-bit number, else the next address's.
const char *RemoteNodeId(const char *szDrbdAddress) {
    // Only an exact string match picks the first id. Any other text, including an empty one, picks
    // the second. The argument must not be null.
    return std::strcmp(szDrbdAddress, "169.254.1.1") == 0 ? "16907945" : "33685161";
}

// Whether the member list holds the host: 1, 0, or -1 when it cannot be had (logged).
int MemberListHolds(const std::string &host) {
    std::set<std::string> members;
    if (HACrmNodeListGet(members) < 0) {
        HA_LOG(LOG_ERR, "Failed to get all locations");
        return -1;
    }
    return members.count(host) != 0 ? 1 : 0;
}

// One removal pass: every trace of the host in the cluster manager and in Corosync.
void RemoveNodeTraces(const char *szHost, const char *szNodeId) {
    // Every step is built and run once, with its exit status ignored. A step whose name is refused
    // is skipped. Only the crm_node -R step takes the node id; all the others take the host name.
    struct Step {
        Cmd cmd;
        const char *fill;
    };
    const Step steps[] = {
        {Cmd::kNodeFence, szHost},       {Cmd::kNodeClearState, szHost},
        {Cmd::kNodeDelete, szHost},      {Cmd::kNodeRemove, szNodeId},
        {Cmd::kCibDeleteNode, szHost},   {Cmd::kCibDeleteNodeState, szHost},
        {Cmd::kObjctlDeleteMember, szHost},
    };
    for (const Step &step : steps) {
        Argv argv;
        if (argv.Build(step.cmd, {step.fill})) {
            (void)KOVACProcExecArgv(argv.path(), argv.get(), 1);
        }
    }
}

// The waits and the removal of an unbind, once the message is sent.
void UnbindWaitAndRemove(const char *szRemote, const char *szNodeId) {
    // This wait ends once the remote status is neither online nor warning-online. A timeout only
    // logs, and the next phase still runs.
    for (int i = 0; i < kUnbindWaitChecks; ++i) {
        if (i % kUnbindNoticeEvery == 0) {
            HA_LOG(LOG_NOTICE, "waiting remote offline:%s:%d....", szRemote,
                   HANodeStatusGet(HA_NODE_REMOTE));
        }
        const int status = HANodeStatusGet(HA_NODE_REMOTE);
        if (status != HA_NODE_STATUS_ONLINE && status != HA_NODE_STATUS_WARNING_ONLINE) {
            break;
        }
        if (i + 1 == kUnbindWaitChecks) {
            HA_LOG(LOG_ERR, "Timed out on waiting remote offline: %s", szRemote);
            break;
        }
        ::sleep(1);
    }
    // This wait ends once the member list does not hold the remote, or cannot be read. After about
    // 301 seconds it logs and goes on anyway.
    for (int i = 0; i < kUnbindWaitChecks; ++i) {
        if (i % kUnbindNoticeEvery == 0) {
            HA_LOG(LOG_NOTICE, "waiting remote lost:%s...", szRemote);
        }
        if (MemberListHolds(szRemote) != 1) {
            break;
        }
        if (i + 1 == kUnbindWaitChecks) {
            HA_LOG(LOG_ERR, "Timed out on waiting remote lost: %s", szRemote);
            break;
        }
        ::sleep(1);
    }
    // If the host never leaves the list, there are 12 removal passes with 11 pauses of 30 seconds
    // between them, then a timeout log.
    for (int pass = 1;; ++pass) {
        RemoveNodeTraces(szRemote, szNodeId);
        if (MemberListHolds(szRemote) == 0) {
            // Gone once may be a moment's view: it must still be gone a while later. A
            // listing that fails then leaves the first one standing.
            ::sleep(kRemovalPauseSeconds);
            if (MemberListHolds(szRemote) != 1) {
                return;
            }
        }
        if (pass == kRemovalPasses) {
            HA_LOG(LOG_ERR, "Timed out on waiting remote info deleted: %s", szRemote);
            return;
        }
        ::sleep(kRemovalPauseSeconds);
    }
}

}  // namespace

extern "C" {

int HACrmIsNodeExist(int nodeType) {
    char szHost[HA_HOSTNAME_BYTES] = {};
    if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1) {
        return 0;
    }
    HA_LOG(LOG_DEBUG, "%s: %d", "HACrmIsNodeExist", nodeType);
    // For "h1" this queries //node[@id="h1"] in the local CIB.
    char szXpath[1024] = {};
    if (!HostFitsQuery(szHost)) {
        return 0;
    }
    if (HASnprintf(szXpath, sizeof szXpath, "//node[@id=\"%s\"]", szHost) < 0) {
        HA_LOG(LOG_ERR, "Failed to prepare XPath for query");
        return 0;
    }
    HA_LOG(LOG_INFO, "Query node existence with XPath: %s", szXpath);
    return CibMatchesLocal(szXpath);
}

// Asks for standby, then checks each second whether any of the standby resources still runs on the
// host, repeating the request each time. It returns 1 only when none runs and the local node has
// no failed operation. That failure check is always on the local node, whatever nodeType is.
int HACrmStandby(int nodeType) {
    char szHost[HA_HOSTNAME_BYTES] = {};
    if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1) {
        return 0;
    }
    HA_LOG(LOG_DEBUG, "%s %d", "HACrmStandby", nodeType);
    (void)KOVACProcExeclDefault(SZF_HA_CRM, "node", "standby", szHost, nullptr);
    for (int check = 1;; ++check) {
        bool running = false;
        for (const char *resource : kStandbyResources) {
            if (HACrmResourceLocate(szHost, resource) == 1) {
                running = true;
                break;
            }
        }
        if (!running) {
            if (HACrmHasFailedOperation(HA_NODE_LOCAL) == 1) {
                HA_LOG(LOG_ERR, "Local has failed CRM operation");
                return 0;
            }
            return 1;
        }
        if (check == kStandbyChecks) {
            break;
        }
        (void)KOVACProcExeclDefault(SZF_HA_CRM, "node", "standby", szHost, nullptr);
        ::sleep(1);
    }
    // The marker's name carries the host name: never one that leaves the directory.
    char szMarker[1024] = {};
    // A timeout leaves the marker file SZF_HA_STANDBY_FAILED-host, then clears the node's state
    // and returns 0.
    if (std::strchr(szHost, '/') == nullptr &&
        HASnprintf(szMarker, sizeof szMarker, "%s-%s", SZF_HA_STANDBY_FAILED, szHost) >= 0) {
        (void)KOVACFileTouch(szMarker);
    }
    HA_LOG(LOG_ERR, "crm standby timeout (host: %s)", szHost);
    (void)KOVACProcExeclDefault(SZF_HA_CRM, "-F", "node", "clearstate", szHost);
    return 0;
}

int HACrmWaitDummyEnd(void) {
    char szLocal[HA_HOSTNAME_BYTES] = {};
    if (HANodeHostnameGet(HA_NODE_LOCAL, szLocal, sizeof szLocal) != 1) {
        HA_LOG(LOG_ERR, "Failed to get local hostname");
        return 0;
    }
    // First waits until DUMMY_END runs anywhere, checking for a local failed operation before each
    // pause. After 162 checks the wait only logs and falls through without pausing.
    for (int check = 1; HACrmIsResourceRunning("DUMMY_END") != 1; ++check) {
        if (HACrmHasFailedOperation(HA_NODE_LOCAL) == 1) {
            HA_LOG(LOG_ERR, "Local has failed operation");
            return 0;
        }
        if (check == kDummyEndChecks) {
            HA_LOG(LOG_ERR, "Timed out on checking %s", "DUMMY_END");
            break;
        }
        ::sleep(kSyncPauseSeconds);
    }
    // DUMMY_END on the local node is success by itself.
    if (HACrmResourceLocate(szLocal, "DUMMY_END") == 1) {
        return 1;
    }
    // Otherwise all four resources must run locally. After 12 checks it tries to bring the local
    // node online and returns 0.
    for (int check = 1;; ++check) {
        bool all = true;
        for (const char *resource : {"CONF_SYNC", "INFO_SET", "CHECKPOINT_LAST", "DRBD"}) {
            if (HACrmResourceLocate(szLocal, resource) != 1) {
                all = false;
                break;
            }
        }
        if (all) {
            return 1;
        }
        if (HACrmHasFailedOperation(HA_NODE_LOCAL) == 1) {
            HA_LOG(LOG_ERR, "Local has failed operation");
            return 0;
        }
        if (check == kAllEndChecks) {
            HA_LOG(LOG_ERR, "Timed out on checking all end, try to online again");
            (void)HACrmNodeOnline(HA_NODE_LOCAL);
            return 0;
        }
        ::sleep(kSyncPauseSeconds);
    }
}

// Every early exit returns -1, and all of them except the missing local index still remove the
// peer's constraints. Once the message step is reached, the function waits, removes the node and
// returns 0, whatever the outcome.
int HAUnbindRemote(const char *szText) {
    HA_LOG(LOG_WARNING, "HAUnbindRemote");
    // The node about to be fenced, cleared and deleted must be the peer: this machine must
    // be exactly one of the two hosts, else nothing at all is done (not even the constraint
    // removal, which names the peer too).
    ha::detail::PairNames hosts;
    hosts.Read();
    const int local = hosts.LocalIndex();
    if (local < 0) {
        HA_LOG(LOG_ERR, "Failed to get remote hostname");
        return -1;
    }
    const char *szRemote = hosts.Name(1 - local);
    if (szRemote[0] == '\0') {
        HA_LOG(LOG_WARNING, "No remote already");
        (void)HACrmRemoveConstraints(HA_NODE_REMOTE);
        return -1;
    }
    // The name goes into the removal's XML texts and keys.
    if (!HostFitsQuery(szRemote)) {
        HA_LOG(LOG_ERR, "Failed to get remote hostname");
        (void)HACrmRemoveConstraints(HA_NODE_REMOTE);
        return -1;
    }
    char szMessage[1024] = {};
    if (szText == nullptr || HASnprintf(szMessage, sizeof szMessage, "UNBIND  %s", szText) < 0) {
        HA_LOG(LOG_ERR, "Failed to prepare ais msg [%s]", szText != nullptr ? szText : "(null)");
        (void)HACrmRemoveConstraints(HA_NODE_REMOTE);
        return -1;
    }
    char szDrbd[20] = {};
    // The peer's address is read from the other index's key: local 0 reads HA_CONF_DRBD_IP1, and
    // local 1 reads HA_CONF_DRBD_IP0.
    if (HAConfGet(local == 0 ? HA_CONF_DRBD_IP1 : HA_CONF_DRBD_IP0, 0, szDrbd, sizeof szDrbd) < 0) {
        HA_LOG(LOG_ERR, "Failed to get remote hostname");
        (void)HACrmRemoveConstraints(HA_NODE_REMOTE);
        return -1;
    }
    Argv message;
    // A refused message, for example one longer than 1023 characters, is not sent, but the waits
    // and the removal still follow.
    if (message.Build(Cmd::kNodeMessage, {szRemote, szMessage})) {
        (void)KOVACProcExecArgv(message.path(), message.get(), 1);
    }
    UnbindWaitAndRemove(szRemote, RemoteNodeId(szDrbd));
    (void)HACrmRemoveConstraints(HA_NODE_REMOTE);
    return 0;
}

}  // extern "C"

// Runs crm_node --list and collects the name of every member whose state is not "lost". out is
// replaced only on full success; on any failure it is left as it was, and -1 is returned.
// Otherwise the member count is returned.
int HACrmNodeListGet(std::set<std::string> &out) {
    vexo::SzListOwner fields(KOVACSzListAlloc(1024));
    if (!fields) {
        return -1;
    }
    FILE *stream = KOVACProcPopen(SZF_HA_CRM_NODE, "r", "--list",
                                  static_cast<const char *>(nullptr));
    if (stream == nullptr) {
        return -1;
    }
    std::set<std::string> members;
    vexo::LineBuffer line;
    while (line.Read(stream) >= 0) {
        char *text = line.data();
        if (KOVACStrTrimSpace(text, nullptr) <= 0) {
            continue;
        }
        // The field list is reused, so it is reset before each split.
        KOVACSzListReset(fields.get());
        // Fields are split at each single blank: "1  h2 member" has four and is no member line.
        const int count = KOVACStrSep(text, " ", fields.addr());
        if (count != 3) {
            continue;
        }
        // In "2 h2 member", field 1 is "h2" and field 2 is "member", so h2 is added. "2 h2 lost"
        // adds nothing.
        const char *name = KOVACSzListGet(fields.get(), 1);
        const char *state = KOVACSzListGet(fields.get(), 2);
        if (name != nullptr && state != nullptr && name[0] != '\0' &&
            std::strcmp(state, "lost") != 0) {
            members.emplace(name);
        }
    }
    if (std::ferror(stream) != 0) {
        (void)KOVACProcPclose(stream);
        return -1;
    }
    // Unlike HACrmResourceLocate, only a zero close status is accepted here.
    if (KOVACProcPclose(stream) != 0) {
        return -1;
    }
    out = std::move(members);
    return static_cast<int>(out.size());
}
