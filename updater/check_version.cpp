// The version rules: lowest major version, intermediate updates, newer build.
#include "updater_internal.h"

namespace {

// Picks the first threshold the combined version (major*100+minor) does not exceed: 4.2 gives 402
// and the 4.3 message, 4.5 gives 405 and the 5.0 one.
const char *IntermediateMessage(int version, int build) {
    if (version <= 200) {
        return "Please upgrade to ZEV 2.1 first.";
    }
    if (version <= 402) {
        return "Please upgrade to ZEV 4.3 first.";
    }
    if (version <= 499) {
        return "Please upgrade to ZEV 5.0 first.";
    }
    // Past 499 the build decides: build 5564 gets the 5.2 message, 5565 the 6.0 one.
    return build <= 5564 ? "Please upgrade to ZEV 5.2-5565 first."
                         : "Please upgrade to ZEV 6.0-7321 first.";
}

}  // namespace

namespace updt {

void SetExtraMessageLogged(const char *szText) {
    // A failure is only logged, so the caller still returns its own code.
    if (UPDTSetExtraMessage(szText) != 0) {
        UPDT_LOG("Failed to KOVACFileSetKeyValue[0x%04X %s:%d]", UPDT_ERR_SLOT);
    }
}

}  // namespace updt

extern "C" {

int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch,
                     int fNetworkInstall, int fSameBuild, int *pnCode) {
    if (pSys == nullptr || pPatch == nullptr || pnCode == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    // Both records need major 2 or more; the null check above guarantees pnCode can be written.
    if (pSys->major < 2 || pPatch->major < 2) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pnCode = UPDT_ERR_MAJOR;
        return -1;
    }
    // Network installs skip this step; other installs from build 7320 or below are sent to an
    // intermediate release.
    if (fNetworkInstall == 0 && pSys->buildnumber <= 7320) {
        const int version = pSys->major * 100 + pSys->minor;
        UPDT_LOG("orgZEVVersion=%d", version);
        updt::SetExtraMessageLogged(IntermediateMessage(version, pSys->buildnumber));
        *pnCode = UPDT_ERR_INTERMEDIATE;
        return -1;
    }
    const bool sameAllowed = fNetworkInstall != 0 || fSameBuild != 0;
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", pSys->buildnumber, pPatch->buildnumber);
    // An equal build passes only for network or same-build runs: 7400 over 7400 is refused
    // otherwise.
    if (sameAllowed ? pPatch->buildnumber < pSys->buildnumber
                    : pPatch->buildnumber <= pSys->buildnumber) {
        *pnCode = UPDT_ERR_OLD_BUILD;
        return -1;
    }
    char szText[1024];
    // An empty product version falls back to the four numeric fields.
    if (pSys->productversion[0] != '\0') {
        updt::Format(szText, "Upgrade from version %s.%d to version %s.%d", pSys->productversion,
                     pSys->buildnumber, pPatch->productversion, pPatch->buildnumber);
    } else {
        updt::Format(szText, "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->major,
                     pSys->minor, pSys->buildphase, pSys->buildnumber, pPatch->productversion,
                     pPatch->buildnumber);
    }
    UPDTLog(szText);
    return 0;
}

}  // extern "C"
