// Binary search over a sorted range of a string list.
#include <cstring>

#include "kovac_internal.h"

// Index of an item equal to szText within nFirst ... nLast, or -1 - the insertion point.
extern "C" int KOVAISzListBinarySearch(const SZLIST *pList, int nLast, int nFirst,
                                       const char *szText, int nCase) {
    if (pList == nullptr || szText == nullptr) {
        return -1;
    }
    while (nFirst <= nLast) {
        const int nMiddle = nFirst + (nLast - nFirst) / 2;
        const char *szItem = pList->rgszItem[nMiddle];
        const int nCmp =
            nCase != 0 ? KOVACUnicodeUtf8StrCaseCmp(szText, szItem) : std::strcmp(szText, szItem);
        if (nCase != 0 && nCmp == -2) {
            break;  // no order can be told: answer where we are
        }
        if (nCmp < 0) {
            nLast = nMiddle - 1;
        } else if (nCmp > 0) {
            nFirst = nMiddle + 1;
        } else {
            return nMiddle;
        }
    }
    return -1 - nFirst;
}
