// The on-disk version check of the installation environment (-d): may the patch in the
// directory given with -d be installed over the system on the disk?
#include "updater_internal.h"

extern "C" {

int UPDTCheckDiskVersion(void) {
    char szDevice[32] = {};
    VEXODiskSysDevicePathGet(szDevice, sizeof(szDevice));
    int result = 0;
    if (UPDTMountRootPartition(szDevice) != 0) {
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
    UPDTUmount(SZ_TMP_ROOT);
    return result;
}

}  // extern "C"
