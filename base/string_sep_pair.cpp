// Cuts a text at its first '=' into a trimmed key and value and appends both.
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

extern "C" int KOVACStrSepPair(const char *szText, SZLIST **ppList) {
    KOVAC_CHECK_ARG(((void *)0) != szText, -1);
    KOVAC_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    vexo::UniqueMem<char> copy(strdup(szText));
    if (!copy) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    char *szKey = copy.get();
    char *szEquals = std::strchr(szKey, '=');
    // Lines without a pair are common in the files read through here: record, don't log.
    if (szEquals == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    *szEquals = '\0';
    char *szValue = szEquals + 1;
    if (KOVACStrTrimSpace(szKey, nullptr) == 0) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    KOVACStrTrimSpace(szValue, nullptr);
    if (KOVACSzListAppend(ppList, szKey) < 0 || KOVACSzListAppend(ppList, szValue) < 0) {
        return -1;
    }
    return 0;
}
