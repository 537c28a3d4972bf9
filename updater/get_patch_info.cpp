// The version record of a patch directory, from its VERSION file.
#include <sys/stat.h>

#include "updater_internal.h"

namespace updt {

bool IsReadableVersionFile(const char *szPath) {
    struct stat st {};
    // A failing stat, an empty file, or mode bits that under the mask do not equal the expected
    // pattern all refuse the file.
    return ::stat(szPath, &st) == 0 && st.st_size > 0 && (st.st_mode & 0xF100) == 0x8100;
}

}  // namespace updt

extern "C" {

// Returns 0 with pInfo filled, else -1; null arguments return -1 without touching *pnCode, and
// every other failure sets it.
int UPDTGetPatchInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pnCode) {
    if (szDir == nullptr || pInfo == nullptr || pnCode == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    char szPath[512];
    updt::Format(szPath, "%s/%s", szDir, "VERSION");
    if (!updt::IsReadableVersionFile(szPath)) {
        UPDT_LOG("the file [%s]", szPath);
        *pnCode = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char szUnique[129];
    // A result below 1 fails, so an empty unique value is refused as well as an unreadable one.
    if (updt::ReadKey(szPath, "unique", szUnique) < 1) {
        *pnCode = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    // These sizes bound what each key may hold, since each read below is given its buffer's size.
    char szMajor[5], szMinor[5], szPhase[17], szProduct[33], szBuild[9];
    char szExtract[128], szPackage[128], szIndexdb[128], szHdpack[128];
    struct Key {
        const char *szKey;
        char *pBuffer;
        int cb;
        const char *szFailure;
    };
    const Key before[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version"},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version"},
        {"buildphase", szPhase, sizeof(szPhase), "Fail to read new build phase"},
    };
    const Key after[] = {
        {"buildnumber", szBuild, sizeof(szBuild), "Fail to read new build number"},
        {"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size"},
        {"packageextractsize", szPackage, sizeof(szPackage), "Fail to get package size"},
        {"indexdbextractsize", szIndexdb, sizeof(szIndexdb), "Fail to get indexdb size"},
        {"vexohdpackimgextractsize", szHdpack, sizeof(szHdpack),
         "Fail to get vexohdpack size"},
    };
    // Each buffer is zeroed before its read; the first key that reads nothing stops the loop with
    // its own message and UPDT_ERR_PATCH_VERSION.
    auto readAll = [&](const auto &keys) {
        for (const Key &k : keys) {
            std::memset(k.pBuffer, 0, static_cast<std::size_t>(k.cb));
            if (KOVACFileGetKeyValue(szPath, k.szKey, k.pBuffer, k.cb, 0) <= 0) {
                UPDT_LOG("%s", k.szFailure);
                *pnCode = UPDT_ERR_PATCH_VERSION;
                return false;
            }
        }
        return true;
    };
    if (!readAll(before)) {
        return -1;
    }
    // Only a negative result fails here, and even that is not fatal: the product version is left
    // empty and reading goes on.
    if (updt::ReadKey(szPath, "productversion", szProduct) < 0) {
        UPDT_LOG("Fail to read new product version");
        std::memset(szProduct, 0, sizeof(szProduct));
    }
    if (!readAll(after)) {
        return -1;
    }

    updt::Format(pInfo->unique, "%s", szUnique);
    updt::Format(pInfo->productversion, "%s", szProduct);
    // The && chain stops at the first value that fails to parse, leaving later fields of pInfo
    // unwritten; the result still goes to IsValidVersion rather than returning at once.
    const bool inRange = updt::ParseVersionInt(szMajor, &pInfo->major) &&
                         updt::ParseVersionInt(szMinor, &pInfo->minor) &&
                         updt::ParseVersionInt(szPhase, &pInfo->buildphase) &&
                         updt::ParseVersionInt(szBuild, &pInfo->buildnumber) &&
                         updt::ParseVersionSize(szExtract, &pInfo->extractsize) &&
                         updt::ParseVersionSize(szPackage, &pInfo->packageextractsize) &&
                         updt::ParseVersionSize(szIndexdb, &pInfo->indexdbextractsize) &&
                         updt::ParseVersionSize(szHdpack, &pInfo->vexohdpackimgextractsize);
    // Major 7 and minor 2 give 702; only minor's last two digits count, so minor 105 gives 705.
    pInfo->version = pInfo->major * 100 + pInfo->minor % 100;
    if (!updt::IsValidVersion(inRange, pInfo->buildnumber, pInfo->version)) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild,
                 szMajor, szMinor);
        *pnCode = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

}  // extern "C"
