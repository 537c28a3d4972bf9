#include <dirent.h>
#include <cstring>

#include "vexo_owners.hpp"
#include "vexodev.h"

namespace {

// Files of every patch that are not the system's own boot and system files.
constexpr const char *kNotListed[] = {"hda1.tgz",      "indexdb.txz",  "vexohdpack_img.txz",
                                      "checksum.vexo", "Quorvane.sig", "RedBoot.msys"};

bool IsNotListed(const char *szName) {
    for (const char *szFixed : kNotListed) {
        if (strcmp(szName, szFixed) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int VEXOSystemPatchFileGet(const char *szDir, char rgszPathInfo[][VEXO_PATCH_FILE_NAME_BYTES],
                           int cbPathInfo, int *pnCount) {
    if (szDir == nullptr || rgszPathInfo == nullptr || pnCount == nullptr || cbPathInfo == 0) {
        KOVAC_LOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    vexo::UniqueDir dir(opendir(szDir));
    if (!dir) {
        KOVAC_LOG(LOG_ERR, "failed to open %s directory", szDir);
        return -5;
    }
    *pnCount = 0;
    while (const dirent *pEntry = readdir(dir.get())) {
        if (pEntry->d_type != DT_REG || IsNotListed(pEntry->d_name)) {
            continue;
        }
        // The slot must lie wholly inside the caller's bytes, whatever their count; a name
        // that does not fit a slot is refused rather than listed cut.
        const int nCount = *pnCount;
        const size_t cchName = strlen(pEntry->d_name);
        if (static_cast<long long>(nCount + 1) * VEXO_PATCH_FILE_NAME_BYTES > cbPathInfo ||
            cchName >= VEXO_PATCH_FILE_NAME_BYTES) {
            KOVAC_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            return -7;
        }
        memcpy(rgszPathInfo[nCount], pEntry->d_name, cchName + 1);
        *pnCount = nCount + 1;
    }
    return 0;
}
