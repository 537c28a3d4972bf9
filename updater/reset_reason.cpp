// The failure end's reset on build 7135: the package services lose the "zev-upgrade" entry
// of their "custom" configuration-info list.
#include "updater_internal.h"

namespace {

constexpr char kReason[] = "zev-upgrade";

// Reuses the caller's info list for every service: it is reset before each fetch, and its address
// is passed so the fetch can fill it.
void ResetService(const char *szName, SZLIST **ppInfo) {
    KOVACSzListReset(*ppInfo);
    if (VEXOServiceCfgConfigInfoGet(szName, SERVICECFG_KEY_CUSTOM, ppInfo) < 0) {
        UPDT_LOG("Failed to get info of %s [0x%04X %s:%d]", szName, UPDT_ERR_SLOT);
        return;
    }
    const int index = KOVACSzListFind(*ppInfo, kReason);
    // A service without the entry is left untouched, and nothing is written back.
    if (index < 0) {
        return;
    }
    // The set runs only after a successful removal; a failure of either is logged, and the loop
    // goes on to the next service.
    if (KOVACSzListRemove(*ppInfo, index) == nullptr ||
        VEXOServiceCfgConfigInfoSet(szName, SERVICECFG_KEY_CUSTOM, *ppInfo) < 0) {
        UPDT_LOG("Failed to reset %s [0x%04X %s:%d]", szName, UPDT_ERR_SLOT);
    }
}

}  // namespace

extern "C" {

void UPDTResetReason(void) {
    char szBuild[16] = {};
    if (KOVACFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", szBuild, sizeof(szBuild),
                             0) < 0) {
        UPDT_LOG("Failed to get build number [0x%04X %s:%d]", UPDT_ERR_SLOT);
        return;
    }
    // Only build 7135 is reset; any other build, such as 7136, is logged and left alone.
    if (std::strcmp(szBuild, "7135") != 0) {
        UPDT_LOG("No need to reset reason for v.%s ", szBuild);
        return;
    }
    UPDT_LOG("Start reset reason for v.%s ", szBuild);
    vexo::SzListOwner services(KOVACSzListAlloc(1024));
    vexo::SzListOwner info(KOVACSzListAlloc(1024));
    if (!services || !info) {
        UPDT_LOG("Failed to alloc list [0x%04X %s:%d]", UPDT_ERR_SLOT);
    } else if (VEXOServiceEnum(services.addr()) < 0) {
        UPDT_LOG("Failed to enum service [0x%04X %s:%d]", UPDT_ERR_SLOT);
    } else {
        for (int i = 0; i < services.get()->nItem; ++i) {
            const char *szName = KOVACSzListGet(services.get(), i);
            // Skips null or empty names and any service whose package check returns anything but
            // 1, error returns included.
            if (szName == nullptr || szName[0] == '\0' || VEXOServiceIsPackage(szName) != 1) {
                continue;
            }
            ResetService(szName, info.addr());
        }
    }
}

}  // extern "C"
