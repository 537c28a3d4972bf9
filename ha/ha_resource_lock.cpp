// Cluster resource locks: one exclusive flock per kind of cluster operation, on a lock file
// in /tmp/ha/ that stays open in the holder.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace {

struct LockRow {
    HA_LOCK_TYPE type;
    const char *path;
};

constexpr LockRow kLockFiles[] = {
    {HA_LOCK_SPACE, "/tmp/ha/.ha.space.lock"},
    {HA_LOCK_HDINFO_SET, "/tmp/ha/.ha.hdinfoset.lock"},
    {HA_LOCK_MDINFO_SET, "/tmp/ha/.ha.mdinfoset.lock"},
    {HA_LOCK_IFINFO_SET, "/tmp/ha/.ha.ifinfoset.lock"},
    {HA_LOCK_NODEINFO_SET, "/tmp/ha/.ha.nodeinfoset.lock"},
    {HA_LOCK_UPGRADE, "/tmp/ha/.ha.upgrade.lock"},
    {HA_LOCK_VEXOLOG_SEND, "/tmp/ha/.ha.vexolog.send.lock"},
    {HA_LOCK_SPACE_CHECK_TASK, "/tmp/ha/.ha.space.check.task.lock"},
    {HA_LOCK_LOAD_OVERVIEW, "/tmp/ha/.ha.load_overview.lock"},
    {HA_LOCK_LOAD_SPACE, "/tmp/ha/.ha.load_space.lock"},
    {HA_LOCK_CRM_OPERATION, "/tmp/ha/.ha.crm_operation.lock"},
    {HA_LOCK_DISK_INFO, "/tmp/ha/.ha.disk_info.lock"},
    {HA_LOCK_HB_OPERATION, "/tmp/ha/.ha.hb_operation.lock"},
    {HA_LOCK_USER_ACTION_IMPACT_CONF, "/tmp/ha/.ha.user_action_impact_conf.lock"},
};
static_assert(std::size(kLockFiles) == 14);

const char *LockPath(HA_LOCK_TYPE type) {
    for (const LockRow &row : kLockFiles) {
        if (row.type == type) {
            return row.path;
        }
    }
    return nullptr;
}

// Drops the lock (if any) and closes the stream in the slot.
void Release(FILE **ppLock) {
    if (*ppLock != nullptr) {
        std::fclose(*ppLock);
        *ppLock = nullptr;
    }
}

// The lock file opened as "w+" would, but only in a directory that root alone writes, never
// through a link, and only a regular file is emptied. errno tells why not.
FILE *OpenLockFile(const char *szPath) {
    // Without the trailing slash, which would make lstat follow a link.
    if (!ha::detail::TmpDirTrusted("/tmp/ha")) {
        errno = EPERM;
        return nullptr;
    }
    // Made when missing (O_EXCL: never through a link; only root makes names here), then
    // opened as only a regular file is. Not inherited by the tools the holder runs: a child
    // left behind would keep the lock.
    if (const int made = ::open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        made >= 0) {
        ::close(made);
    } else if (errno != EEXIST) {
        return nullptr;
    }
    vexo::UniqueFd fd(vexo::OpenRegular(szPath, O_RDWR, 0));
    if (!fd) {
        return nullptr;
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return nullptr;
    }
    FILE *file = ::fdopen(fd.get(), "w+");
    if (file != nullptr) {
        fd.release();
    }
    return file;
}

}  // namespace

extern "C" {

int HAResourceLock(FILE **ppLock, HA_LOCK_TYPE type, int retry) {
    if (ppLock == nullptr) {
        HA_LOG(LOG_ERR, "Error parameter");
        return -1;
    }
    const char *path = LockPath(type);
    if (path == nullptr) {
        HA_LOG(LOG_ERR, "Error file lock type : %d", type);
        Release(ppLock);
        return -1;
    }
    // A stream still in the slot would be lost with its lock held until the process ends.
    Release(ppLock);
    if (::mkdir(SZD_HA_LOCK, 0755) != 0 && errno != EEXIST) {
        HA_LOG(LOG_ERR, "mkdir failed %s", std::strerror(errno));
    }
    *ppLock = OpenLockFile(path);
    if (*ppLock == nullptr) {
        HA_LOG(LOG_ERR, "failed to fopen %s, errno=%m", path);
        return -1;
    }
    // Polled, so that the caller bounds its wait by the retry count.
    for (int failed = 0;; ++failed) {
        if (::flock(::fileno(*ppLock), LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        if (failed == retry) {
            break;
        }
        ::sleep(1);
    }
    Release(ppLock);
    return -1;
}

int HAResourceUnlock(FILE **ppLock) {
    if (ppLock == nullptr || *ppLock == nullptr) {
        return -1;
    }
    if (::flock(::fileno(*ppLock), LOCK_UN) != 0) {
        HA_LOG(LOG_ERR, "failed to unlock, errno=%m");
    }
    Release(ppLock);
    return 0;
}

}  // extern "C"
