// What the staging left on the volume made durable before the run reports success: the
// archive, its checksum line, the moved packages and the directory entries of every rename.
#include <fcntl.h>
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

}  // namespace

extern "C" {

int UPDTSyncUpgradeFiles(void) {
    // The volume holds what was staged; the patch directory, where it lies elsewhere, the
    // names the moves took away (a power cut must not bring them back beside the staged ones).
    const bool synced = SyncFilesystemOf(gUpdt.szVolume);
    return synced && SyncFilesystemOf(gUpdt.szPatchDir) ? 0 : -1;
}

}  // extern "C"
