// Joins the items of a string list with a separator into a caller's buffer.
#include <cstring>

#include "kovac_internal.h"

extern "C" int KOVACSzListDump2Str(const SZLIST *pList, const char *szSeparator, char *szBuffer,
                                   int cbSize) {
    if (pList == nullptr || szSeparator == nullptr || szBuffer == nullptr || cbSize <= 0) {
        KOVAC_LOG(LOG_ERR, "Parameter error");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    std::memset(szBuffer, 0, static_cast<std::size_t>(cbSize));
    const std::size_t cchSeparator = std::strlen(szSeparator);
    int64_t cchTotal = 0;
    char *pOut = szBuffer;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->rgszItem[i];
        const std::size_t cchItem = std::strlen(szItem);
        cchTotal += static_cast<int64_t>(cchItem) + (i > 0 ? static_cast<int64_t>(cchSeparator) : 0);
        // Room for the final NUL too: a total equal to the size does not fit.
        if (cchTotal >= cbSize) {
            KOVAC_ERR_SET(0xBF00);
            return -1;
        }
        if (i > 0 && cchSeparator != 0) {
            std::memcpy(pOut, szSeparator, cchSeparator);
            pOut += cchSeparator;
        }
        std::memcpy(pOut, szItem, cchItem);
        pOut += cchItem;
    }
    return static_cast<int>(cchTotal);
}
