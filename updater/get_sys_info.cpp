// The version record of an installed system (the running one, or one under /tmpRoot).
#include "updater_internal.h"

extern "C" {

// Null arguments return -1 with *pnCode untouched; every other failure sets it and returns -1.
int UPDTGetSysInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pnCode) {
    if (szRoot == nullptr || pInfo == nullptr || pnCode == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    char szPath[128];
    // The second part starts with a slash, so root "/tmpRoot" gives
    // "/tmpRoot//etc.defaults/vexoinfo.conf", whose doubled slash the file system reads as one.
    updt::Format(szPath, "%s/%s", szRoot, "/etc.defaults/vexoinfo.conf");
    char szUnique[129];
    if (updt::ReadKey(szPath, "unique", szUnique) < 1) {
        UPDT_LOG("fail to read company in %s", szPath);
        *pnCode = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    char szOsName[9];
    // An empty or unreadable os_name falls back to "ZEV" rather than failing.
    if (updt::ReadKey(szPath, "os_name", szOsName) <= 0) {
        updt::Format(szOsName, "%s", "ZEV");
    }

    // szPath is reused for the second file; the unique and OS name read from the first stay in
    // their buffers.
    updt::Format(szPath, "%s/%s", szRoot, "/etc.defaults/VERSION");
    char szMajor[5], szMinor[5], szPhase[17], szProduct[33], szBuild[9];
    if (updt::ReadKey(szPath, "majorversion", szMajor) <= 0) {
        UPDT_LOG("fail to read major version in %s", szPath);
        *pnCode = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (updt::ReadKey(szPath, "minorversion", szMinor) <= 0) {
        UPDT_LOG("fail to read minor version in %s", szPath);
        *pnCode = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (updt::ReadKey(szPath, "buildphase", szPhase) <= 0) {
        UPDT_LOG("fail to read buildphase in %s", szPath);
        *pnCode = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // Product version alone may be missing: only a negative result counts, and it leaves an empty
    // string.
    if (updt::ReadKey(szPath, "productversion", szProduct) < 0) {
        UPDT_LOG("fail to read porduct version in %s", szPath);
        std::memset(szProduct, 0, sizeof(szProduct));
    }
    if (updt::ReadKey(szPath, "buildnumber", szBuild) <= 0) {
        UPDT_LOG("fail to read buildnumber in %s", szPath);
        *pnCode = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    // A parse failure stops the chain and leaves the later fields unwritten; the validation below
    // still decides the outcome.
    const bool inRange = updt::ParseVersionInt(szMajor, &pInfo->major) &&
                         updt::ParseVersionInt(szMinor, &pInfo->minor) &&
                         updt::ParseVersionInt(szBuild, &pInfo->buildnumber) &&
                         updt::ParseVersionInt(szPhase, &pInfo->buildphase);
    pInfo->version = pInfo->major * 100 + pInfo->minor % 100;
    // The strings are copied before validation, so a rejected record still carries them.
    updt::Format(pInfo->productversion, "%s", szProduct);
    updt::Format(pInfo->unique, "%s", szUnique);
    updt::Format(pInfo->os_name, "%s", szOsName);
    if (!updt::IsValidVersion(inRange, pInfo->buildnumber, pInfo->version)) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild,
                 szMajor, szMinor);
        *pnCode = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

}  // extern "C"
