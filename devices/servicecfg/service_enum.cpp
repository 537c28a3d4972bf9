// The names of the services that have a valid main configuration.
#include <cstring>
#include <string>

#include "servicecfg_internal.h"

extern "C" int VEXOServiceEnum(SZLIST **ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    vexo::SzListOwner paths(KOVACSzListAlloc(512));
    if (!paths) {
        return -1;
    }
    // Invalid main files are moved aside on the way.
    if (VEXOServiceCfgEnum(paths.addr()) < 0) {
        return -1;
    }
    for (int i = 0; i < paths.get()->nItem; ++i) {
        const char *szPath = KOVACSzListGet(paths.get(), i);
        if (szPath == nullptr) {
            continue;
        }
        const char *szSlash = std::strrchr(szPath, '/');
        const char *szFile = szSlash != nullptr ? szSlash + 1 : szPath;
        // Every listed file ends in ".cfg"; the name is what comes before it.
        size_t cbFile = std::strlen(szFile);
        if (cbFile < 4) {
            continue;
        }
        char szName[256];
        if (cbFile - 4 >= sizeof szName) {
            continue;
        }
        std::memcpy(szName, szFile, cbFile - 4);
        szName[cbFile - 4] = '\0';
        if (KOVACSzListAppend(ppList, szName) < 0) {
            return -1;
        }
    }
    return 0;
}
