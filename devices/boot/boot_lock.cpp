// The boot-device lock (a System V semaphore used as a mutex, with the kernel's install-flag
// count on USB boot) and the mounts of the boot partitions taken under it.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "vexo_files.hpp"
#include "vexo_owners.hpp"
#include "vexodev.h"

// "%s(%d): " + text with this source file and the line.
#define BOOT_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, KOVAC_SRC, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Whether others than root may create names in the directory that holds szPath (the
// shared /tmp): it is not one only root can change.
bool InSharedDirectory(const char *szPath) {
    return !vexo::DirIsRootOnly(vexo::ParentDir(szPath).c_str(), vexo::kStickyAbove);
}


constexpr int kMountOp = 1;
constexpr size_t kDeviceNameBytes = 4096;

// semctl's fourth argument, which the caller defines.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// One operation on the set's only semaphore. The kernel undoes what a process still holds
// when it ends; a signal during the wait does not count as a failure.
int SemOp(int semId, short delta) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    int rc = 0;
    do {
        rc = semop(semId, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Writes "1" (raise) or "0" (lower) to the kernel's install flag; the failing step's
// message is logged. true on success.
bool InstallFlagStep(char value) {
    const vexo::UniqueFd fd(open(SZF_SYS_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", SZF_SYS_INSTALL_FLAG);
        return false;
    }
    if (KOVACProcWrite(fd.get(), &value, 1) != 1) {
        if (value == '1') {
            BOOT_LOG("failed to inc refcnt on %s", SZF_SYS_INSTALL_FLAG);
        } else {
            BOOT_LOG("failed to dec refcnt on %s", SZF_SYS_INSTALL_FLAG);
        }
        return false;
    }
    return true;
}

// Whether this process holds the lock for the mount on one mount point. Only the unmount
// that ends a mount taken under the lock gives it back: a mount that went ahead after a
// failed wait, an unmount that left the partition mounted, or an unmount of a mount point
// this process never mounted gives back nothing (a semaphore above 1 lets two processes at
// the boot device; the install-flag count would fall below its holders).
struct MountPoint {
    const char *szDir;
    bool held;
};
MountPoint gBootPartition{SZ_BOOT_PARTITION_DIR, false};
MountPoint gEfiPartition{SZ_BOOT_EFI_DIR, false};

// Mounts szDevice on the mount point under the lock (op 1), or unmounts it and gives back
// the lock its mount took.
int MountUnderLock(const char *szDevice, MountPoint &point, int op) {
    if (op == kMountOp) {
        // The lock is not re-entrant: a process that still holds it for a mount (an unmount
        // it asked for was refused) would wait on itself for ever.
        if (gBootPartition.held || gEfiPartition.held) {
            BOOT_LOG("the boot-device lock is held by this process already: %s not mounted",
                     point.szDir);
            return -1;
        }
        // A failed wait has been logged; the mount goes ahead all the same.
        const bool held = VEXOBootLockWait() == 1;
        if (VEXOBootDevMount(szDevice, point.szDir) != 0) {
            if (held) {
                VEXOBootLockRelease();
            }
            return -1;
        }
        point.held = held;
        return 0;
    }
    // Nothing mounted there (EINVAL) or no such directory is an unmounted partition; any
    // other failure leaves it mounted, which the caller must see: the lock stays with the
    // mount until an unmount succeeds (or the process ends and the kernel takes it back).
    // A link planted in the mount point's place in a shared directory is not followed: what
    // it points at is none of ours.
    const int flags = InSharedDirectory(point.szDir) ? UMOUNT_NOFOLLOW : 0;
    if (umount2(point.szDir, flags) != 0 && errno != EINVAL && errno != ENOENT) {
        return -1;
    }
    if (point.held) {
        point.held = false;
        VEXOBootLockRelease();
    }
    return 0;
}

}  // namespace

extern "C" int VEXOBootSemGet(int *pSemId) {
    if (pSemId == nullptr) {
        return 0;
    }
    int semId = semget(VEXO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        SemArg arg{};
        arg.val = 1;
        if (semctl(semId, 0, SETVAL, arg) != 0) {
            // A set left at 0 would block every later wait for ever: remove it, so that the
            // next user creates it anew.
            semctl(semId, 0, IPC_RMID);
            return 0;
        }
        *pSemId = semId;
        return 1;
    }
    if (errno != EEXIST) {
        return 0;
    }
    semId = semget(VEXO_BOOT_SEM_KEY, 1, 0666);
    if (semId < 0) {
        return 0;
    }
    *pSemId = semId;
    return 1;
}

extern "C" int VEXOBootLockWait(void) {
    int semId = -1;
    if (!VEXOBootSemGet(&semId)) {
        syslog(LOG_ERR, "VEXOBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (SemOp(semId, -1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!VEXOManutilIsUsbBoot()) {
        return 1;
    }
    // The count changes only while the semaphore is held.
    if (!InstallFlagStep('1')) {
        VEXOBootSemSignal();
        return 0;
    }
    return 1;
}

extern "C" int VEXOBootSemSignal(void) {
    int semId = -1;
    if (!VEXOBootSemGet(&semId)) {
        syslog(LOG_ERR, "VEXOBootSemGet fail\n");
        return 0;
    }
    if (SemOp(semId, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

extern "C" int VEXOBootLockRelease(void) {
    int result = 1;
    if (VEXOManutilIsUsbBoot() && !InstallFlagStep('0')) {
        result = 0;
    }
    if (!VEXOBootSemSignal()) {
        syslog(LOG_ERR, "Signal fail");
    }
    return result;
}


namespace {

// What kind of thing stood at a name, for the log line that names it.
const char *KindOf(mode_t mode) {
    return S_ISDIR(mode)    ? "directory"
           : S_ISREG(mode)  ? "file"
           : S_ISLNK(mode)  ? "link"
           : S_ISFIFO(mode) ? "FIFO"
                            : "device or socket";
}

}  // namespace

extern "C" int VEXOBootDirTakeBack(const char *szDir) {
    if (szDir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    vexo::MovedName moved;
    const int fd = vexo::TakeBackFixedDir(szDir, 0755, &moved);
    const int err = errno;
    if (moved.moved) {
        BOOT_LOG("%s taken back: a %s of uid %u (mode %04o) moved aside to %s", szDir,
                 KindOf(moved.st.st_mode), static_cast<unsigned>(moved.st.st_uid),
                 static_cast<unsigned>(moved.st.st_mode & 07777), moved.aside.c_str());
    }
    if (fd < 0) {
        struct stat st {};
        if (::lstat(szDir, &st) == 0) {
            BOOT_LOG("%s refused: a %s of uid %u (mode %04o) stays there (errno:%d)", szDir,
                     KindOf(st.st_mode), static_cast<unsigned>(st.st_uid),
                     static_cast<unsigned>(st.st_mode & 07777), err);
        } else {
            BOOT_LOG("%s refused (errno:%d)", szDir, err);
        }
    }
    errno = err;
    return fd;
}

extern "C" int VEXOBootDevMount(const char *szDevice, const char *szDir) {
    if (szDevice == nullptr || szDir == nullptr) {
        return -1;
    }
    // A mount point in the shared /tmp is taken back from whatever another user planted at
    // it, and mounted on through the descriptor of the directory that was checked. One in a
    // directory only root writes (/boot/efi) is the system's own layout.
    vexo::UniqueFd dir;
    std::string target = szDir;
    if (InSharedDirectory(szDir)) {
        dir.reset(VEXOBootDirTakeBack(szDir));
        if (!dir) {
            BOOT_LOG("failed to mkdir.");
            return -1;
        }
        target = "/proc/self/fd/" + std::to_string(dir.get());
    } else if (KOVACProcExeclDefault("/bin/mkdir", "-p", "-m", "0755", szDir) != 0) {
        // Made as root's own directory closed to others, whatever the caller's umask.
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (mount(szDevice, target.c_str(), "ext2", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno == EBUSY) {
        return -1;
    }
    if (mount(szDevice, target.c_str(), "vfat", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        BOOT_LOG("failed to mount boot device %s %s (errno:%d)", szDevice, szDir, errno);
    }
    return -1;
}

extern "C" int VEXOBootMount(const char *szDevice, int op) {
    char szDev[kDeviceNameBytes];
    snprintf(szDev, sizeof(szDev), "%s", szDevice != nullptr ? szDevice : SZ_BOOT_PARTITION_DEV);
    return MountUnderLock(szDev, gBootPartition, op);
}

extern "C" int VEXOBootDirDetach(const char *szDir) {
    if (szDir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // What was written reaches the device before the mount leaves the namespace; the busy
    // process keeps the detached mount alive.
    if (const vexo::UniqueFd fd(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        fd) {
        syncfs(fd.get());
    }
    const int flags = MNT_DETACH | (InSharedDirectory(szDir) ? UMOUNT_NOFOLLOW : 0);
    if (umount2(szDir, flags) != 0 && errno != EINVAL && errno != ENOENT) {
        return -1;
    }
    return 0;
}

extern "C" int VEXOBootPartitionDetach(void) {
    MountPoint &point = gBootPartition;
    // The busy process keeps the detached mount alive, not the lock.
    if (VEXOBootDirDetach(point.szDir) != 0) {
        BOOT_LOG("failed to detach %s (errno:%d)", point.szDir, errno);
        return -1;
    }
    if (point.held) {
        point.held = false;
        VEXOBootLockRelease();
    }
    return 0;
}

extern "C" int VEXOBootPartitionMount(void) { return VEXOBootMount(SZ_BOOT_PARTITION_DEV, 1); }

extern "C" int VEXOBootPartitionUmount(void) { return VEXOBootMount(SZ_BOOT_PARTITION_DEV, 0); }

extern "C" int VEXOBootEfiMount(int op) {
    return MountUnderLock(SZ_BOOT_EFI_DEV, gEfiPartition, op);
}
