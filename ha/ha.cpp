// Does the cluster run on this machine, is this node the active one, and the cluster
// client's log line. The tests keep nothing in memory: every call reads the markers and
// configuration keys again.
#include <cerrno>
#include <fcntl.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace {

// One record of the interface list from slot i's keys, each value cut to its field; a field
// that cannot be read stays empty.
void FillIfRecord(HA_IF_INFO *pRecord, int slot, int nameType, int addressType,
                  int netmaskType) {
    char szValue[1024] = {};
    if (HAConfGet(nameType, slot, szValue, sizeof szValue) == 0) {
        (void)HASnprintf(pRecord->szName, sizeof pRecord->szName, "%s", szValue);
    } else {
        HA_LOG(LOG_ERR, "Failed to get if from conf. %d.", slot);
    }
    std::memset(szValue, 0, sizeof szValue);
    if (HAConfGet(addressType, slot, szValue, sizeof szValue) == 0) {
        (void)HASnprintf(pRecord->szAddress, sizeof pRecord->szAddress, "%s", szValue);
    } else {
        HA_LOG(LOG_ERR, "Failed to get ip from conf. %d.", slot);
    }
    std::memset(szValue, 0, sizeof szValue);
    if (HAConfGet(netmaskType, slot, szValue, sizeof szValue) == 0) {
        (void)HASnprintf(pRecord->szNetmask, sizeof pRecord->szNetmask, "%s", szValue);
    } else {
        HA_LOG(LOG_ERR, "Failed to get if from conf. %d.", slot);
    }
}

}  // namespace

extern "C" {

int HAIsRunning(void) {
    // The running marker wins over everything, the not-running marker included.
    if (KOVACFileIsRootMarker(SZF_HA_RUNNING) == 1) {
        return 1;
    }
    // Found not running earlier on this boot: answer without reading any configuration.
    if (KOVACFileIsRootMarker(SZF_HA_NOT_RUNNING) == 1) {
        return 0;
    }
    // The switch is read only on a model that supports the cluster. A positive answer
    // leaves nothing behind, so it is found again on the next call.
    if (KOVACFileCheckKeyValue(SZF_HA_DEFAULT_INFO, SZK_HA_SUPPORT, "yes", 0) == 1 &&
        KOVACFileCheckKeyValue(SZF_HA_INFO, SZK_HA_RUN, "yes", 0) == 1) {
        return 1;
    }
    // Remember the answer for this boot; a marker that cannot be made changes nothing.
    (void)KOVACFileTouch(SZF_HA_NOT_RUNNING);
    return 0;
}

int HAIsActiveRole(void) {
    if (HAIsRunning() != 1) {
        return 0;
    }
    return KOVACFileIsRootMarker(SZF_HA_ROLE_ACTIVE) == 1 ? 1 : 0;
}

void HALogPrint(int priority, const char *szFormat, ...) {
    // Opened on every call, with the program's own name: a caller may have opened the log
    // under another identity or facility in between. It is never closed.
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    va_list args;
    va_start(args, szFormat);
    vsyslog(priority, szFormat, args);
    va_end(args);
}

int HAIsCorosyncRunning(void) {
    return KOVACProcIsAliveByPidFile(SZF_HA_COROSYNC_PID) == 1 ? 1 : 0;
}

int HAIsPacemakerRunning(void) {
    return KOVACProcIsAliveByPidFile(SZF_HA_PACEMAKER_PID) == 1 ? 1 : 0;
}

int HAIsClusterRunning(void) {
    const int corosync = HAIsCorosyncRunning();
    const int pacemaker = HAIsPacemakerRunning();
    if (corosync != pacemaker) {
        HA_LOG(LOG_ERR, "ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    }
    return corosync == 1 && pacemaker == 1 ? 1 : 0;
}

int HAConfIfListGet(HA_IF_INFO *pRecords, int count) {
    const ha::detail::PriorityBoost boost;
    if (pRecords == nullptr || count != HA_IF_SLOTS) {
        HA_LOG(LOG_ERR, "%s", std::strerror(EINVAL));
        return -1;
    }
    std::memset(pRecords, 0, sizeof(HA_IF_INFO) * HA_IF_SLOTS);
    int n = 0;
    // Each slot's plain interface, then its bond. The caller has room for twelve records:
    // interfaces enabled beyond that are left out.
    for (int i = 0; i < HA_IF_SLOTS && n < HA_IF_SLOTS; ++i) {
        char szValue[1024] = {};
        if (HAConfGet(HA_CONF_HA_IF_ENABLED, i, szValue, sizeof szValue) != 0) {
            HA_LOG(LOG_ERR, "Failed to get if from conf. %d.", i);
        }
        if (std::strcmp(szValue, "true") == 0) {
            FillIfRecord(&pRecords[n++], i, HA_CONF_HA_IF, HA_CONF_HA_IP, HA_CONF_HA_NETMASK);
        }
        if (n == HA_IF_SLOTS) {
            break;
        }
        std::memset(szValue, 0, sizeof szValue);
        if (HAConfGet(HA_CONF_HA_BOND_IF_ENABLED, i, szValue, sizeof szValue) != 0) {
            HA_LOG(LOG_ERR, "Failed to get bond if from conf. %d.", i);
        }
        if (std::strcmp(szValue, "true") == 0) {
            FillIfRecord(&pRecords[n++], i, HA_CONF_HA_BOND_IF, HA_CONF_HA_BOND_IP,
                         HA_CONF_HA_BOND_NETMASK);
        }
    }
    return n;
}

int HAIsHaIp(const char *szAddress) {
    if (szAddress == nullptr || HAIsRunning() == 0) {
        return 0;
    }
    return HAFileHasLine(SZF_HA_IP_LOCAL, szAddress) == 1 ||
                   HAFileHasLine(SZF_HA_IP_REMOTE, szAddress) == 1
               ? 1
               : 0;
}

}  // extern "C"

namespace {

// One progress number of the status file; the caller's value is 0 unless it was read.
int ProgressGet(const char *szKey, int *pProgress) {
    if (pProgress == nullptr) {
        return -1;
    }
    *pProgress = 0;
    char szValue[1024] = {};
    // A status file that root did not make reads as no status file. It is checked and read
    // through one descriptor, so nothing planted after the check is read.
    const vexo::UniqueFile file = vexo::OpenRegularForReading(SZF_HA_STATUS, vexo::kRootOwn);
    if (!file) {
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    if (vexo::FileGetKeyValue(file.get(), szKey, szValue, sizeof szValue, 0) <= 0) {
        return -1;
    }
    *pProgress = static_cast<int>(std::strtol(szValue, nullptr, 10));
    return 0;
}

unsigned ErrCode() { return static_cast<unsigned>(KOVACErrGet()); }

int ProgressSet(const char *szKey, int progress) {
    // Whatever someone else put at the fixed name goes (its owner and mode would be kept),
    // and root's own file stands there before it is rewritten.
    if (!vexo::UniqueFd(vexo::TakeBackFixedName(SZF_HA_STATUS, O_WRONLY, 0644))) {
        return -1;
    }
    const std::string text = std::to_string(progress);
    return KOVACFileSetKeyValue(SZF_HA_STATUS, szKey, text.c_str(), "%s=\"%s\"\n") == 1 ? 0 : -1;
}

}  // namespace

extern "C" {

int HABindingProgressGet(int *pProgress) {
    if (ProgressGet(SZK_HA_BINDING, pProgress) != 0) {
        HA_LOG(LOG_ERR, "Failed to get binding progress [0x%04X %s:%d]", ErrCode(),
               KOVACErrFileGet(), KOVACErrLineGet());
        return -1;
    }
    return 0;
}

int HABindingProgressSet(int progress) {
    if (ProgressSet(SZK_HA_BINDING, progress) != 0) {
        HA_LOG(LOG_ERR, "Failed to set binding progress [0x%04X %s:%d]", ErrCode(),
               KOVACErrFileGet(), KOVACErrLineGet());
        return -1;
    }
    return 0;
}

int HAUnbindingProgressGet(int *pProgress) {
    if (ProgressGet(SZK_HA_UNBINDING, pProgress) != 0) {
        HA_LOG(LOG_ERR, "Failed to get unbinding progress [0x%04X %s:%d]", ErrCode(),
               KOVACErrFileGet(), KOVACErrLineGet());
        return -1;
    }
    return 0;
}

int HAUnbindingProgressSet(int progress) {
    if (ProgressSet(SZK_HA_UNBINDING, progress) != 0) {
        HA_LOG(LOG_ERR, "Failed to set unbinding progress [0x%04X %s:%d]", ErrCode(),
               KOVACErrFileGet(), KOVACErrLineGet());
        return -1;
    }
    return 0;
}

int HAIsPassiveBinding(void) {
    if (KOVACFileIsRootMarker(SZF_HA_PASSIVE_BINDING) == 1) {
        return 1;
    }
    int progress = 0;
    return KOVACFileIsRootMarker(SZF_HA_STATUS) == 1 && HABindingProgressGet(&progress) == 0 &&
                   progress != HA_BINDING_DONE
               ? 1
               : 0;
}

int HASetEnv(void) {
    const char *szPath = std::getenv("PATH");
    std::string path = szPath != nullptr ? szPath : "";
    if (path.find(SZ_HA_PATH_SBIN) == std::string::npos) {
        path.insert(0, SZ_HA_PATH_SBIN);
    }
    if (path.find(SZ_HA_PATH_BIN) == std::string::npos) {
        path.insert(0, SZ_HA_PATH_BIN);
    }
    if (path.find(SZ_HA_PATH_LOCAL) == std::string::npos) {
        path += SZ_HA_PATH_LOCAL;
    }
    if (::setenv("PATH", path.c_str(), 1) != 0) {
        HA_LOG(LOG_ERR, "%s", std::strerror(errno));
        return -1;
    }
    if (::setenv("OCF_ROOT", SZ_HA_OCF_ROOT, 1) != 0) {
        HA_LOG(LOG_ERR, "%s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int HAFilePopFirstLine(const char *szPath, char *szBuffer, int cbSize) {
    if (szPath == nullptr || szBuffer == nullptr || cbSize <= 0) {
        HA_LOG(LOG_ERR, "%s", std::strerror(EINVAL));
        return -1;
    }
    // The file that is rewritten (a link outside shared directories names it), opened only
    // when it is a regular file; its owner and mode stay those of the new version.
    std::string target;
    vexo::UniqueFile in;
    struct stat st {};
    vexo::FileStep step = vexo::FileStep::kNone;
    if (vexo::OpenForReplacing(szPath, target, in, &st, &step) != 0 || !in) {
        return -1;
    }
    vexo::FileReplace out;
    if (out.Open(target.c_str()) != 0) {
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    vexo::LineBuffer line;
    ssize_t n = line.Read(in.get());
    if (n >= 0) {
        std::snprintf(szBuffer, static_cast<size_t>(cbSize), "%s", line.data());
    }
    while (n >= 0 && (n = line.Read(in.get())) >= 0) {
        if (std::fwrite(line.data(), 1, static_cast<size_t>(n), out.Stream()) !=
            static_cast<size_t>(n)) {
            KOVAC_ERR_SET(0x0B00);
            return -1;
        }
    }
    if (std::ferror(in.get())) {
        KOVAC_ERR_SET(0x0B00);
        return -1;
    }
    if (out.Commit(st.st_uid, st.st_gid, st.st_mode) != 0) {
        KOVAC_ERR_SET(out.Failed() == vexo::FileStep::kRename ? 0x2800 : 0x0B00);
        return -1;
    }
    return 0;
}

}  // extern "C"
