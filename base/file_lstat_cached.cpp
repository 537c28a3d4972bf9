// What the kernel already holds of a name, asked without a word to the filesystem behind it:
// another user's FUSE server mounted at one of root's fixed names answers whenever it likes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "kovac_internal.h"
#include "vexo_files.hpp"

namespace vexo {

int LstatCached(const char *szPath, struct stat *pSt) {
    return LstatCachedAt(AT_FDCWD, szPath, pSt);
}

int LstatCachedAt(int dirFd, const char *szName, struct stat *pSt) {
    return StatxCached(dirFd, szName, AT_SYMLINK_NOFOLLOW, pSt);
}

int StatxCached(int dirFd, const char *szName, int flags, struct stat *pSt,
                std::uint32_t *pMountId, int *pMountRoot) {
    struct statx stx {};
    // No attribute asked for: a FUSE filesystem that root may not enter (no allow_other)
    // still tells the device number it lives on, and none asks its server.
    if (::statx(dirFd, szName, flags | AT_STATX_DONT_SYNC, 0, &stx) != 0) {
        return -1;
    }
    if (pMountId != nullptr) {
        *pMountId = (stx.stx_mask & STATX_MNT_ID) != 0 ? static_cast<std::uint32_t>(stx.stx_mnt_id) : 0;
    }
    if (pMountRoot != nullptr) {
        *pMountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ? -1
                      : (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0    ? 1
                                                                            : 0;
    }
    *pSt = {};
    pSt->st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    // (Times are not asked for, and a filesystem may leave them out.)
    constexpr unsigned kUsed = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                               STATX_INO | STATX_SIZE;
    if ((stx.stx_mask & kUsed) != kUsed) {
        // Nothing but where it lives: no kind and no owner, which no check takes for root's.
        pSt->st_uid = static_cast<uid_t>(-1);
        pSt->st_gid = static_cast<gid_t>(-1);
        return 0;
    }
    pSt->st_ino = static_cast<ino_t>(stx.stx_ino);
    pSt->st_mode = stx.stx_mode;
    pSt->st_nlink = static_cast<nlink_t>(stx.stx_nlink);
    pSt->st_uid = stx.stx_uid;
    pSt->st_gid = stx.stx_gid;
    pSt->st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    pSt->st_size = static_cast<off_t>(stx.stx_size);
    pSt->st_blksize = static_cast<blksize_t>(stx.stx_blksize);
    pSt->st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
    return 0;
}

bool IsMountRoot(const char *szPath) {
    const UniqueFd fd(::open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd && IsOpenMountRoot(fd.get(), szPath);
}

bool IsOpenMountRoot(int fd, const char *szPath) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &stx) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // A kernel that does not tell (before 5.8): another filesystem than its directory's.
    struct stat st {}, dir {};
    return StatxCached(fd, "", AT_EMPTY_PATH, &st) == 0 &&
           ::stat(ParentDir(szPath).c_str(), &dir) == 0 && st.st_dev != dir.st_dev;
}

int TopMountAt(const char *szPath, MountEntry *pTop) {
    const UniqueFd fd(::open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !IsOpenMountRoot(fd.get(), szPath)) {
        return 0;
    }
    return MountOf(fd.get(), pTop) == 0 ? 1 : -1;
}

}  // namespace vexo
