// Finds an item equal to a text ignoring case (Unicode upper-case mapping).
#include "kovac_internal.h"

extern "C" int KOVACSzListCaseFind(const SZLIST *pList, const char *szText) {
    KOVAC_CHECK_ARG(((void *)0) != pList && ((void *)0) != szText, -1);
    // Mode 1 lists are ordered by strcmp, so a search that ignores case is refused on them.
    KOVAC_CHECK_ARG(1 != pList->nSortMode, -1);
    if (pList->nSortMode == 16) {
        // Mode 16 lists are sorted ignoring case, so a binary search is used, and any insertion
        // point becomes -1.
        const int r = KOVAISzListBinarySearch(pList, pList->nItem - 1, 0, szText, 1);
        return r >= 0 ? r : -1;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        if (!kovac::SzListIsFiller(pList, i) &&
            KOVACUnicodeUtf8StrCaseCmp(pList->rgszItem[i], szText) == 0) {
            return i;
        }
    }
    return -1;
}
