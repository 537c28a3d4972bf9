// The on-disk version check of the installation environment (-d): may the patch in the
// directory given with -d be installed over the system on the disk? It never runs beside an
// update run, which uses /tmpRoot too: it waits for the run's lock first, and it takes off
// only the mount it made itself.
#include "updater_internal.h"

namespace {

// How long the check waits for an update run to end: as long as for the boot-device lock.
constexpr int kRunWaitSeconds = 300;

}  // namespace

extern "C" {

int UPDTCheckDiskVersion(void) {
    vexo::UniqueFd runLock;
    if (updt::TakeRunLock(&runLock, kRunWaitSeconds) != 0) {
        return UPDT_ERR_RUN_BUSY;
    }
    char szDevice[32] = {};
    VEXODiskSysDevicePathGet(szDevice, sizeof(szDevice));
    int result = 0;
    bool mounted = false;
    if (updt::MountRootPartition(szDevice, &mounted) != 0) {
        UPDT_LOG("fail to mount root partition at %s", SZ_TMP_ROOT);
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        SYS_VERSION_INFO sys{};
        PATCH_VERSION_INFO patch{};
        int code = 0;
        // A disk without a readable system accepts any patch.
        if (UPDTGetSysInfo(SZ_TMP_ROOT, &sys, &code) == 0) {
            if (UPDTGetPatchInfo(gUpdt.szVolume, &patch, &code) != 0 ||
                UPDTCheckVersion(&sys, &patch, gUpdt.isNetworkInstall, 1, &code) != 0) {
                result = code;
            }
        }
    }
    // A mount someone else made there (the installer's, or an update run's) stays theirs.
    if (mounted) {
        UPDTUmount(SZ_TMP_ROOT);
    }
    return result;
}

}  // extern "C"
