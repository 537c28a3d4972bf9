// Node status: a node's host name, its state in the cluster manager's node status file, the
// progress of its data synchronisation, its sync log path, and the cluster's state derived
// from both nodes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace {

using Hosts = ha::detail::PairNames;

// Pairs a word looked for in a node's state text with the flag bit it sets.
struct Flag {
    const char *word;
    int flag;
};

// Matched by substring, not by whole word, so one state text can set several bits. For example,
// "ONLINE STANDBY" sets both the ONLINE and the STANDBY bits.
constexpr Flag kFlags[] = {
    {"UNCLEAN", HA_CRM_STATE_UNCLEAN}, {"ONLINE", HA_CRM_STATE_ONLINE},
    {"OFFLINE", HA_CRM_STATE_OFFLINE}, {"STANDBY", HA_CRM_STATE_STANDBY},
    {"ONFAIL", HA_CRM_STATE_ONFAIL},   {"PENDING", HA_CRM_STATE_PENDING},
};

// ORs together the bit of every listed word found anywhere in the text, so a text that holds none
// of the words gives 0. "OFFLINE" does not contain "ONLINE", so an offline text never sets the
// online bit as well.
int FlagsOf(const char *szState) {
    int flags = 0;
    for (const Flag &f : kFlags) {
        if (std::strstr(szState, f.word) != nullptr) {
            flags |= f.flag;
        }
    }
    return flags;
}

// Both checks must answer nonzero; either one alone counts as the cluster not running.
bool ClusterRuns() { return HAIsRunning() != 0 && HAIsClusterRunning() != 0; }

}  // namespace

// Fills the local name, host0 and host1, leaving each empty when it cannot be read. localRead
// records only whether the local lookup returned a positive count.
void ha::detail::PairNames::Read() {
    localRead = HAGetLocalHostname(local) > 0;
    if (!localRead) {
        local[0] = '\0';
    }
    // A host-name file's line end is no part of the name the configuration holds.
    std::size_t cch = std::strlen(local);
    // Strips every trailing CR and LF, so "nodeA\r\n" becomes "nodeA" before it is compared with
    // the configured names.
    while (cch > 0 && (local[cch - 1] == '\n' || local[cch - 1] == '\r')) {
        local[--cch] = '\0';
    }
    // Any nonzero answer counts as failure, and the name is emptied rather than left holding
    // partial text.
    if (HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0) != 0) {
        host0[0] = '\0';
    }
    if (HAConfGet(HA_CONF_HOST1, 0, host1, sizeof host1) != 0) {
        host1[0] = '\0';
    }
}

// Gives -1 when the local name is empty, matches neither host, or matches both. For example, host0
// "a", host1 "a" and local "a" make is0 and is1 both true, so the machine is neither host.
int ha::detail::PairNames::LocalIndex() const {
    const bool is0 = std::strcmp(host0, local) == 0;
    const bool is1 = std::strcmp(host1, local) == 0;
    if (local[0] == '\0' || is0 == is1) {
        return -1;
    }
    return is0 ? 0 : 1;
}

extern "C" {

// The status number indexes the table directly, so 0, negative values and anything above 7 all
// give "unknown".
const char *HANodeStatusName(int status) {
    static constexpr const char *kNames[] = {"unknown",         "standalone",     "none",
                                             "online",          "warning_online", "warning_offline",
                                             "offline",         "error"};
    return status >= 1 && status <= 7 ? kNames[status] : kNames[0];
}

// Returns 1 when a non-empty name was written and 0 otherwise. Node types with no configuration
// key are rejected with EINVAL.
int HANodeHostnameGet(int nodeType, char *szOut, int cbSize) {
    const int type = HAConfTypeOfNodeType(nodeType);
    if (type == HA_CONF_NONE) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return 0;
    }
    if (nodeType == HA_NODE_LOCAL || nodeType == HA_NODE_REMOTE) {
        // Every action on "this machine" or "the peer" starts here: a machine that is not
        // exactly one of the two hosts has neither, whatever the virtual keys would answer.
        Hosts hosts;
        hosts.Read();
        const int local = hosts.LocalIndex();
        // The peer is the other index, so a local index of 0 picks host1 and 1 picks host0.
        const char *szName = local < 0 ? "" : hosts.Name(nodeType == HA_NODE_LOCAL ? local : 1 - local);
        if (szOut == nullptr || cbSize <= 0 || szName[0] == '\0') {
            HA_LOG(LOG_DEBUG, "Failed to get host");
            return 0;
        }
        // A name longer than cbSize - 1 is cut to fit, and the call still returns 1.
        std::snprintf(szOut, static_cast<std::size_t>(cbSize), "%s", szName);
        return 1;
    }
    // Every other node type reads its mapped configuration key. A negative answer or an empty
    // value counts as failure.
    if (HAConfGet(type, 0, szOut, cbSize) < 0 || szOut[0] == '\0') {
        HA_LOG(LOG_DEBUG, "Failed to get host");
        return 0;
    }
    return 1;
}

// Parses the whole status file into a map from host name to flags on every call. When a host
// appears twice, the later line wins. An unreadable file or an unknown host gives 0.
int HANodeCrmStateGet(const char *szHost) {
    std::map<std::string, int> states;
    // Only root's own directory and file: anyone may create names in /tmp.
    vexo::UniqueFile file;
    // When the directory check fails, errno is set so that the %m in the log below reports the
    // refusal.
    if (ha::detail::TmpDirTrusted("/tmp/ha")) {
        file = vexo::OpenRegularForReading(SZF_HA_NODE_STATUS, vexo::kRootOwn);
    } else {
        errno = EPERM;
    }
    if (!file) {
        HA_LOG(LOG_ERR, "Failed to open /tmp/ha/ha_node_status: %m");
    } else {
        vexo::LineBuffer line;
        // Reads until Read returns a negative value. The key is the exact text before the first
        // colon, with no trimming, and lines without a colon are skipped.
        while (line.Read(file.get()) >= 0) {
            const char *text = line.data();
            const char *colon = std::strchr(text, ':');
            if (colon != nullptr) {
                states[std::string(text, colon)] = FlagsOf(colon + 1);
            }
        }
        // The file is closed before the lookup; the map alone answers the query.
        file.reset();
    }
    if (szHost == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return 0;
    }
    const auto found = states.find(szHost);
    return found != states.end() ? found->second : 0;
}

// Maps a node's state flags to one status value. The order of the tests below decides which status
// wins when several flags are set.
int HANodeStatusGet(int nodeType) {
    if (nodeType == 0) {
        return HA_NODE_STATUS_UNKNOWN;
    }
    // When the cluster is not running, the local node and host0 count as standalone, and every
    // other node type answers none.
    if (!ClusterRuns()) {
        return nodeType == HA_NODE_LOCAL || nodeType == HA_NODE_HOST0 ? HA_NODE_STATUS_STANDALONE
                                                                      : HA_NODE_STATUS_NONE;
    }
    Hosts hosts;
    hosts.Read();
    // The failure is only logged. host0 and host1 still resolve, while local and remote then fail
    // in LocalIndex because the local name is empty.
    if (!hosts.localRead) {
        HA_LOG(LOG_ERR, "Failed to get host name");
    }
    const char *host = nullptr;
    switch (nodeType) {
    case HA_NODE_LOCAL:
    case HA_NODE_REMOTE: {
        const int local = hosts.LocalIndex();
        if (local < 0) {
            HA_LOG(LOG_INFO, "Failed to check node %d", nodeType);
            return HA_NODE_STATUS_UNKNOWN;
        }
        host = hosts.Name(nodeType == HA_NODE_LOCAL ? local : 1 - local);
        break;
    }
    case HA_NODE_HOST0:
        host = hosts.host0;
        break;
    case HA_NODE_HOST1:
        host = hosts.host1;
        break;
    default:
        return HA_NODE_STATUS_UNKNOWN;
    }
    // A host with no configured name is none rather than unknown.
    if (host[0] == '\0') {
        return HA_NODE_STATUS_NONE;
    }
    const int flags = HANodeCrmStateGet(host);
    HA_LOG(LOG_INFO, "node:%d. crmst:0x%x", nodeType, static_cast<unsigned>(flags));
    // An ONFAIL flag wins over everything else, even over ONLINE.
    if ((flags & HA_CRM_STATE_ONFAIL) != 0) {
        return HA_NODE_STATUS_ERROR;
    }
    // UNCLEAN is ignored here, so OFFLINE|UNCLEAN is plainly offline, while OFFLINE|STANDBY falls
    // through to warning_offline.
    if ((flags & ~HA_CRM_STATE_UNCLEAN) == HA_CRM_STATE_OFFLINE) {
        return HA_NODE_STATUS_OFFLINE;
    }
    if ((flags & HA_CRM_STATE_OFFLINE) != 0) {
        return HA_NODE_STATUS_WARNING_OFFLINE;
    }
    // This covers 0 as well, which is the answer for an unknown host or an unread file.
    if ((flags & HA_CRM_STATE_ONLINE) == 0) {
        return HA_NODE_STATUS_UNKNOWN;
    }
    // Only ONLINE with no other bit is a clean online. ONLINE|STANDBY or ONLINE|UNCLEAN gives
    // warning_online.
    return flags == HA_CRM_STATE_ONLINE ? HA_NODE_STATUS_ONLINE : HA_NODE_STATUS_WARNING_ONLINE;
}

// Only the local and remote nodes have a sync state, and the node must be online before any
// resource is probed.
int HANodeSyncStateGet(int nodeType) {
    if ((nodeType != HA_NODE_LOCAL && nodeType != HA_NODE_REMOTE) || HAIsRunning() == 0) {
        return HA_SYNC_STATE_UNKNOWN;
    }
    if (HAIsSafeMode() == 1) {
        return HA_SYNC_STATE_SAFEMODE;
    }
    if (HANodeStatusGet(nodeType) != HA_NODE_STATUS_ONLINE) {
        return HA_SYNC_STATE_UNKNOWN;
    }
    char szHost[HA_HOSTNAME_BYTES] = {};
    if (HANodeHostnameGet(nodeType, szHost, sizeof szHost) != 1) {
        HA_LOG(LOG_ERR, "Failed to get node's hostname");
        return HA_SYNC_STATE_UNKNOWN;
    }
    // DUMMY_END located on the host means done, and it is checked before DUMMY_START, so a host
    // holding both counts as done.
    if (HACrmResourceLocate(szHost, "DUMMY_END") == 1) {
        return HA_SYNC_STATE_DONE;
    }
    if (HACrmResourceLocate(szHost, "DUMMY_START") == 1) {
        return HA_SYNC_STATE_STARTING;
    }
    // Syncing needs all four resources on the host. The first one not located, meaning any answer
    // other than 1, gives online.
    for (const char *resource : {"CONF_SYNC", "INFO_SET", "CHECKPOINT_LAST", "DRBD"}) {
        if (HACrmResourceLocate(szHost, resource) != 1) {
            return HA_SYNC_STATE_ONLINE;
        }
    }
    return HA_SYNC_STATE_SYNCING;
}

int HALocalSyncStateGet(void) {
    // The boost object lives until the return, so it spans the whole sync-state query.
    const ha::detail::PriorityBoost boost;
    return HANodeSyncStateGet(HA_NODE_LOCAL);
}

// Returns 0 after writing the path and -1 on any failure.
int HANodeLogPathGet(int nodeType, int logKind, char *szOut, int cbSize) {
    if (nodeType == 0) {
        HA_LOG(LOG_WARNING, "Unknown node type");
        return -1;
    }
    if (!ClusterRuns()) {
        HA_LOG(LOG_WARNING, "HA is not running");
        return -1;
    }
    Hosts hosts;
    hosts.Read();
    int host = -1;  // 0 host0, 1 host1, -1 unresolved
    // When the local name is unreadable, host stays -1 for every node type, so host0 and host1
    // also reach the -1 return below.
    if (!hosts.localRead) {
        HA_LOG(LOG_ERR, "Failed to get host name");
    } else if (nodeType == HA_NODE_LOCAL || nodeType == HA_NODE_REMOTE) {
        const int local = hosts.LocalIndex();
        if (local >= 0) {
            host = nodeType == HA_NODE_LOCAL ? local : 1 - local;
        }
    } else if (nodeType == HA_NODE_HOST0 || nodeType == HA_NODE_HOST1) {
        host = nodeType == HA_NODE_HOST0 ? 0 : 1;
    }
    // Log kind 0 and log kind 1 each have a prefix; any other kind fails before the node is
    // checked.
    const char *prefix = logKind == 0 ? "vexoha_" : logKind == 1 ? "vexologset_" : nullptr;
    if (prefix == nullptr) {
        HA_LOG(LOG_ERR, "Failed to get log prefix");
        return -1;
    }
    if (nodeType > HA_NODE_HOST1) {
        return 0;
    }
    if (host < 0) {
        HA_LOG(LOG_ERR, "Unknown node type: %d", 0);
        return -1;
    }
    // host0 maps to the left log and host1 to the right. For example, log kind 1 with host 1 gives
    // /var/lib/ha/sync/vexologset_right.log.
    const int written = host == 0
                            ? HASnprintf(szOut, cbSize, "/var/lib/ha/sync/%sleft.log", prefix)
                            : HASnprintf(szOut, cbSize, "/var/lib/ha/sync/%sright.log", prefix);
    return written < 0 ? -1 : 0;
}

// Combines the two hosts' statuses. The order of the checks below makes error win over degraded,
// and it makes standalone win over everything else.
int HAClusterStateGet(void) {
    if (!ClusterRuns()) {
        return HA_CLUSTER_STATE_STANDALONE;
    }
    const int host0 = HANodeStatusGet(HA_NODE_HOST0);
    const int host1 = HANodeStatusGet(HA_NODE_HOST1);
    // HANodeStatusGet answers standalone only when its own cluster check fails, so this holds only
    // if the cluster stops between that check and this one.
    if (host0 == HA_NODE_STATUS_STANDALONE || host1 == HA_NODE_STATUS_STANDALONE) {
        return HA_CLUSTER_STATE_STANDALONE;
    }
    if (host0 == HA_NODE_STATUS_ONLINE && host1 == HA_NODE_STATUS_ONLINE) {
        return HA_CLUSTER_STATE_ONLINE;
    }
    if (host0 == HA_NODE_STATUS_ERROR || host1 == HA_NODE_STATUS_ERROR) {
        return HA_CLUSTER_STATE_ERROR;
    }
    // Degraded means one host is online and the other has no configured name. Online with offline,
    // or any unknown status, falls to warning.
    if ((host0 == HA_NODE_STATUS_ONLINE && host1 == HA_NODE_STATUS_NONE) ||
        (host0 == HA_NODE_STATUS_NONE && host1 == HA_NODE_STATUS_ONLINE)) {
        return HA_CLUSTER_STATE_DEGRADED;
    }
    return HA_CLUSTER_STATE_WARNING;
}

}  // extern "C"
