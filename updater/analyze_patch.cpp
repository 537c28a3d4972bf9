// The analysis of a normal update run: may this patch be applied to this machine?
#include <strings.h>

#include "updater_internal.h"

namespace {

constexpr int kPackageCheckBuild = 7277;

int Analyze(int fNetworkInstall, PATCH_VERSION_INFO *pPatch) {
    int code = 0;
    *pPatch = PATCH_VERSION_INFO{};
    if (UPDTGetPatchInfo(gUpdt.szPatchDir, pPatch, &code) != 0) {
        return code;
    }
    if (UPDTCheckSysPartitionSize(pPatch->extractsize) == 0) {
        updt::SetExtraMessageLogged("System volume is insufficient to extract upgrade patch, "
                                    "please backup all files and restore to factory default.");
        return UPDT_ERR_NO_ROOM;
    }
    SYS_VERSION_INFO sys{};
    if (UPDTGetSysInfo("/", &sys, &code) != 0) {
        return code;
    }
    if (UPDTCheckVersion(&sys, pPatch, fNetworkInstall, 0, &code) != 0) {
        return code;
    }
    if (::strncasecmp(sys.unique, pPatch->unique, 128) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.unique, pPatch->unique);
        return UPDT_ERR_MODEL;
    }
    if (sys.buildnumber <= kPackageCheckBuild && UPDTCheckPackageSize(pPatch) != 0) {
        return UPDT_ERR_NO_ROOM;
    }
    if (fNetworkInstall == 0) {
        return 0;
    }
    // The installation environment examines the system on the disk too.
    char szDevice[32] = {};
    VEXODiskSysDevicePathGet(szDevice, sizeof(szDevice));
    if (UPDTMountRootPartition(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", SZ_TMP_ROOT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    SYS_VERSION_INFO disk{};
    if (UPDTGetSysInfo(SZ_TMP_ROOT, &disk, &code) != 0) {
        return 0;  // a disk without a readable system takes any patch
    }
    return UPDTCheckVersion(&disk, pPatch, fNetworkInstall, 1, &code) != 0 ? code : 0;
}

}  // namespace

extern "C" {

int UPDTAnalyzePatch(int fNetworkInstall, PATCH_VERSION_INFO *pPatch) {
    const int result = Analyze(fNetworkInstall, pPatch);
    if (fNetworkInstall != 0) {
        UPDTUmount(SZ_TMP_ROOT);
    }
    return result;
}

}  // extern "C"
