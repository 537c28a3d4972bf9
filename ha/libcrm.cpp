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

#define HA_TOOL(name) "/var/packages/Twinmere/target/usr/bin/" name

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
static_assert(std::size(kFixedCmds) == static_cast<std::size_t>(Cmd::kCount));

#undef HA_TOOL

// Text of at most 1023 characters, as the tools' 1024-byte buffers hold.
constexpr std::size_t kTextMax = 1023;

}  // namespace

const FixedCmd &FixedCmdGet(Cmd cmd) { return kFixedCmds[static_cast<int>(cmd)]; }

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
        if (fill == fills.end() || *fill == nullptr) {
            return false;
        }
        std::string value = *fill++;
        if (fixed.hostPrefix != nullptr) {
            if (!NameIsSafe(value.c_str())) {
                return false;
            }
            value = fixed.hostPrefix + value + fixed.hostSuffix;
        }
        if (value.size() > kTextMax) {
            return false;
        }
        args_.push_back(std::move(value));
    }
    if (fill != fills.end()) {
        return false;
    }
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

constexpr int kRunAttempts = 5;
constexpr unsigned kRunPauseSeconds = 3;
constexpr int kCrmLockRetries = 10;

// The XPath of a query about id: prefix, id, suffix. false (logged) when id may not go into
// a query, or the query would not fit the 1024 bytes it is built in.
bool QueryFor(const char *szId, const char *szPrefix, const char *szSuffix, std::string *xpath) {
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
    if (!QueryFor(szResource, "//nvpair[@id=\"",
                  "-meta_attributes-is-managed\" and @name=\"is-managed\" and "
                  "@value=\"false\"]",
                  &xpath)) {
        return 1;
    }
    return CibQuery(xpath) != 0 ? 1 : 0;
}

int HACrmHasTargetRole(const char *szResource) {
    std::string xpath;
    if (!QueryFor(szResource, "//nvpair[@id=\"",
                  "-meta_attributes-target-role\" and @name=\"target-role\"]", &xpath)) {
        return 0;
    }
    return CibQuery(xpath) == 0 ? 1 : 0;
}

int HACrmIsConstraintExist(const char *szConstraint) {
    std::string xpath;
    if (!QueryFor(szConstraint, "//rsc_location[@id='", "']", &xpath)) {
        return 0;
    }
    return KOVACProcExeclDefault(SZF_HA_CIBADMIN, "-Ql", "--xpath", xpath.c_str(), nullptr) == 0
               ? 1
               : 0;
}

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
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        return 0;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int HACrmRuleIdGet(char *szOut, int ruleType, const char *szHost) {
    static constexpr const char *kRuleIds[] = {"RULE_SYNC_DONE",  "RULE_SPACE_SYNC",
                                               "RULE_SERV_FAIL",  "RULE_MEMSIZE",
                                               "RULE_PING_SERVER", nullptr,
                                               "RULE_VER_MISMATCH"};
    if (szOut == nullptr || ruleType < 0 || ruleType > HA_RULE_VER_MISMATCH) {
        return 0;
    }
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
    FILE *lock = nullptr;
    if (HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, kCrmLockRetries) != 0) {
        HA_LOG(LOG_ERR, "Failed to lock file for operating %s", "IP");
    }
    // The check answers 1 or 0: any non-zero request waits for 1.
    (void)HACrmRunUntil("IP", HACrmIsResourceManaged, manage != 0 ? 1 : 0, argv);
    (void)HAResourceUnlock(&lock);
    return 0;
}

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
            if (*name != '\0') {
                ++name;
            }
            const std::size_t len = std::strcspn(name, " \t");
            if (len > 0) {
                nodes.emplace(name, len);
            }
        }
        const bool readError = std::ferror(out) != 0;
        const int status = KOVACProcPclose(out);
        ok = !readError && status >= 0 && WIFEXITED(status) &&
             (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 234);
    }
    if (!ok) {
        HA_LOG(LOG_ERR, "Failed to get resource location of %s", szResource);
        return 0;
    }
    if (szNode == nullptr) {
        return nodes.empty() ? 0 : 1;
    }
    return nodes.count(szNode) != 0 ? 1 : 0;
}

int HACrmIsResourceRunning(const char *szResource) {
    return HACrmResourceLocate(nullptr, szResource);
}

}  // extern "C"
