// Who owns a file, from what the kernel knows: the attributes it already holds (statx
// without a sync, so no filesystem is asked anything), and, on a FUSE filesystem, the user
// who mounted it, whatever its server says. Any user may mount one (fusermount3) and answer
// "root's, 0755" for everything in it: only root's own mounts can hold root's files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kovac_internal.h"
#include "vexo_files.hpp"

namespace vexo {

int StatKnown(int fd, struct stat *pSt) { return StatKnown(fd, pSt, nullptr); }

int StatKnown(int fd, struct stat *pSt, int *pMountRoot) {
    std::uint32_t id = 0;
    if (StatxCached(fd, "", AT_EMPTY_PATH, pSt, &id, pMountRoot) != 0) {
        return -1;
    }
    // Without a kind, a FUSE filesystem root may not enter (no allow_other) told only where
    // it lives: its owner is the one who mounted it.
    const bool whole = pSt->st_mode != 0;
    MountEntry mount;
    if ((id != 0 ? MountById(id, &mount) : MountOf(fd, &mount)) != 0) {
        // A mount this process cannot name (detached, or gone meanwhile) holds no file of
        // root's.
        pSt->st_uid = static_cast<uid_t>(-1);
        return 0;
    }
    const uid_t owner = MountOwner(mount);
    if (owner != 0 || !whole) {
        pSt->st_uid = owner;
    }
    return 0;
}

}  // namespace vexo
