// What the staging left on the volume made durable before the run reports success: the
// archive, its checksum line, the moved packages and the directory entries of every rename.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {

bool SyncFilesystemOf(const char *szDir) {
    const vexo::UniqueFd dir(::open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::syncfs(dir.get()) != 0) {
        UPDT_LOG("fail to sync the staged files on %s [%m]", szDir);
        return false;
    }
    return true;
}

// The first failure of the walk below (nftw takes no context of its own).
thread_local int tSyncErr = 0;

int SyncOne(const char *szPath, const struct stat *, int type, struct FTW *) {
    if (type != FTW_F && type != FTW_DP && type != FTW_D) {
        return 0;  // a link is synced with its directory; nothing else is ours to sync
    }
    const int flags = type == FTW_F ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                    : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const vexo::UniqueFd fd(::open(szPath, flags));
    // A filesystem that cannot sync such a file has nothing to sync.
    if (!fd || (::fsync(fd.get()) != 0 && errno != EINVAL)) {
        tSyncErr = errno;
        return 1;
    }
    return 0;
}

}  // namespace

namespace updt {

int SyncWritten(const char *szPath) {
    tSyncErr = 0;
    // Depth first: a directory after everything it holds, never into another filesystem.
    const int walked = ::nftw(szPath, SyncOne, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
    if (walked != 0) {
        errno = walked == 1 && tSyncErr != 0 ? tSyncErr : errno;
        return -1;
    }
    return 0;
}

}  // namespace updt

extern "C" {

int UPDTSyncUpgradeFiles(void) {
    // The volume holds what was staged; the patch directory, where it lies elsewhere, the
    // names the moves took away (a power cut must not bring them back beside the staged ones).
    const bool synced = SyncFilesystemOf(gUpdt.szVolume);
    return synced && SyncFilesystemOf(gUpdt.szPatchDir) ? 0 : -1;
}

}  // extern "C"
