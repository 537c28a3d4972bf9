// Listing the valid main configuration files; invalid ones are moved aside.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "servicecfg_internal.h"

namespace {

constexpr const char kMainDir[] = "/usr/vexo/etc/vexoservice.d";
constexpr const char kErrorDir[] = "/usr/vexo/etc/vexoservice.d/error";

// The service that a main file's name stands for, when it is one that can be asked for.
bool IsServiceFileName(const char *szName) {
    size_t cbName = std::strlen(szName);
    if (cbName < 4 || std::strcmp(szName + cbName - 4, ".cfg") != 0) {
        return false;
    }
    char szServ[256];
    if (cbName - 4 >= sizeof szServ) {
        return false;
    }
    std::memcpy(szServ, szName, cbName - 4);
    szServ[cbName - 4] = '\0';
    return vexo::devices::ServiceCfgNameIsValid(szServ);
}

}  // namespace

extern "C" int VEXOServiceCfgEnum(SZLIST **ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    vexo::SzListOwner names(KOVACSzListAlloc(1024));
    if (!names) {
        return -1;
    }
    // Regular files only.
    if (KOVACFileEnumDir(kMainDir, nullptr, names.addr(), 0x80) < 0) {
        return -1;
    }

    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *szName = KOVACSzListGet(names.get(), i);
        if (szName == nullptr || !IsServiceFileName(szName)) {
            continue;
        }
        // Room for any directory entry name: a cut path would name another file.
        char szPath[4096];
        std::snprintf(szPath, sizeof szPath, "%s/%s", kMainDir, szName);
        if (VEXOServiceCfgValidate(szPath) == 0) {
            if (KOVACSzListAppend(ppList, szPath) < 0) {
                return -1;
            }
            continue;
        }
        char szErrorPath[4096];
        std::snprintf(szErrorPath, sizeof szErrorPath, "%s/%s", kErrorDir, szName);
        if (::mkdir(kErrorDir, 0755) != 0) {
            KOVAC_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
        }
        if (::rename(szPath, szErrorPath) != 0) {
            KOVAC_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", szPath, szErrorPath,
                      errno);
        }
    }
    return 0;
}
