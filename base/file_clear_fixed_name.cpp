// A fixed name of root's in a directory others may write holds no filesystem root did not
// mount. Any user may mount a FUSE filesystem of theirs on a file or directory of theirs at
// such a name (fusermount3), stack several there, and have its server answer anything, or
// never: what stands there is told from the kernel's mount table alone, and another user's
// mount is taken off (a lazy detach, so nothing waits on their server) before the name is
// used.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "kovac.h"
#include "vexo_files.hpp"

namespace vexo {

int ClearFixedName(const char *szPath, MountEntry *pStays) {
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kClearSeconds);
    bool detached = false;
    for (;;) {
        // O_PATH: the name is reached without opening anything of a filesystem there.
        const UniqueFd fd(::open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
        }
        if (!IsOpenMountRoot(fd.get(), szPath)) {
            return 0;
        }
        MountEntry top;
        if (MountOf(fd.get(), &top) != 0) {
            if (errno == ENOENT && std::chrono::steady_clock::now() < deadline) {
                continue;  // gone meanwhile: looked at again
            }
            // A mount that cannot be told is none that may be used, nor taken off.
            if (pStays != nullptr) {
                *pStays = MountEntry();
                pStays->source = pStays->type = "(unknown)";
            }
            errno = EBUSY;
            return -1;
        }
        const uid_t owner = MountOwner(top);
        // Root's own mounts are root's business: the caller refuses the name.
        if (owner == 0 || (detached && std::chrono::steady_clock::now() >= deadline)) {
            if (pStays != nullptr) {
                *pStays = top;
            }
            if (owner != 0) {
                KOVAC_LOG(LOG_ERR, "%s refused: another user's mounts kept coming back", szPath);
            }
            errno = EBUSY;
            return -1;
        }
        // Detached through the descriptor: exactly the mount that was judged, never one put
        // there since (a path would reach the topmost one at the time of the call).
        char szSelf[64];
        std::snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", fd.get());
        if (::umount2(szSelf, MNT_DETACH) != 0 &&
            (errno != ENOENT || ::umount2(szPath, MNT_DETACH | UMOUNT_NOFOLLOW) != 0)) {
            if (errno == EINVAL) {
                continue;  // no longer mounted
            }
            const int err = errno;
            KOVAC_LOG(LOG_ERR, "%s refused: a mount of [%s] (%s) by uid %d could not be taken off (errno:%d)",
                      szPath, Printable(top.source).c_str(), Printable(top.type).c_str(),
                      static_cast<int>(owner), err);
            if (pStays != nullptr) {
                *pStays = top;
            }
            errno = EBUSY;
            return -1;
        }
        KOVAC_LOG(LOG_ERR, "%s taken back: a mount of [%s] (%s) by uid %d detached", szPath,
                  Printable(top.source).c_str(), Printable(top.type).c_str(),
                  static_cast<int>(owner));
        detached = true;
    }
}

}  // namespace vexo
