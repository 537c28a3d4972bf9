// Room for the packages on an internal data volume (systems of build 7277 and older).
#include "updater_internal.h"

namespace {

constexpr char kStep[] = "CheckPackageSize";

int Fail() {
    UPDT_LOG("%s, err=%d", kStep, -1);
    return -1;
}

}  // namespace

extern "C" {

int UPDTCheckPackageSize(const PATCH_VERSION_INFO *pPatch) {
    // The need is twice the packages' extract size, in KB. For example, an extract size of 500000
    // gives 1000000 KB, which a volume must strictly exceed.
    const uint64_t ullNeedKB = 2 * static_cast<uint64_t>(pPatch->packageextractsize);
    vexo::SzListOwner list(KOVACSzListAlloc(1024));
    if (!list) {
        return Fail();
    }
    const FS_PATH_FILTER filter = {"/volume", FS_ACCESS_RW};
    if (VEXOFSPathEnum(&filter, list.addr()) < 0) {
        UPDT_LOG("Failed to enumerate file system path, errno=%d \n", KOVACErrGet());
        return Fail();
    }
    int nExternal = 0;
    // Non-internal volumes are only counted. The first internal volume with enough room ends the
    // search with success.
    for (int i = 0; i < list.get()->nItem; ++i) {
        const char *szPath = KOVACSzListGet(list.get(), i);
        VOL_PATH_INFO info{};
        VEXOVolumePathParse(szPath, &info);
        if (info.kind != VOL_KIND_INTERNAL) {
            ++nExternal;
            continue;
        }
        // The available size is divided by 1024 before it is compared with the need in KB.
        if (VEXOFSGetFSAvailSize(szPath) / 1024 > ullNeedKB) {
            if (list.get()->nItem != nExternal) {
                UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", kStep,
                         list.get()->nItem, nExternal);
            }
            list.reset();
            UPDT_LOG("%s, err=%d", kStep, 0);
            return 0;
        }
    }
    // A list with no internal volume, including an empty list, passes: there is nothing to check.
    if (list.get()->nItem == nExternal) {
        list.reset();
        UPDT_LOG("%s, err=%d", kStep, 0);
        return 0;
    }
    UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", kStep,
             list.get()->nItem, nExternal);
    char szText[256];
    // Integer division rounds the figure down and 1 is added. For example, 1000000 KB gives 976 +
    // 1, shown as "977.00 MB".
    updt::Format(szText,
                 "Insufficient capacity for update. Please make sure the volume has at least "
                 "%.2f MB available.",
                 static_cast<double>(ullNeedKB / 1024 + 1));
    updt::SetExtraMessageLogged(szText);
    list.reset();
    return Fail();
}

}  // extern "C"
