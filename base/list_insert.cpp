// Inserting into a string list: at an index, at the end, at the front, or in sort order.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

namespace {

bool PointsInto(const SZLIST *pList, const char *szText) {
    const auto p = reinterpret_cast<std::uintptr_t>(szText);
    const auto b = reinterpret_cast<std::uintptr_t>(pList);
    return p >= b && p < b + static_cast<std::uintptr_t>(pList->cbSize);
}

}  // namespace

extern "C" int KOVACSzListInsert(SZLIST **ppList, int nIndex, const char *szText) {
    KOVAC_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    KOVAC_CHECK_ARG(((void *)0) != szText, -1);
    KOVAC_CHECK_ARG(0 <= nIndex, -1);

    SZLIST *pList = *ppList;
    int nPos = nIndex;
    if (pList->nSortMode == 1 || pList->nSortMode == 16) {
        const int r = KOVAISzListBinarySearch(pList, pList->nItem - 1, 0, szText,
                                              pList->nSortMode == 16);
        nPos = r >= 0 ? r : -1 - r;
    }
    const std::size_t cch = std::strlen(szText);
    // In 64 bits: an index far past the end asks for more filler pointers than an int
    // counts, and no block of int size could ever hold them (nor so long a text).
    const int64_t nSlots = 1 + (nPos > pList->nItem ? int64_t{nPos} - pList->nItem : 0);
    const int64_t cbLimit = INT_MAX - kovac::kSzListHeader;
    if (cch >= static_cast<std::size_t>(cbLimit) || nSlots * kovac::kSzListPtr > cbLimit ||
        static_cast<int64_t>(cch) + 2 + nSlots * kovac::kSzListPtr > cbLimit) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    auto need = [&]() {
        return kovac::SzListStringCost(pList, cch) + static_cast<int>(nSlots) * kovac::kSzListPtr;
    };

    // Growing frees the old block: a text that lives in it must be copied out first.
    vexo::UniqueMem<char> copy;
    if (pList->cbFree < need() && PointsInto(pList, szText)) {
        copy.reset(static_cast<char *>(std::malloc(cch + 1)));
        if (!copy) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        std::memcpy(copy.get(), szText, cch + 1);
        szText = copy.get();
    }
    while (pList->cbFree < need()) {
        SZLIST *pNew = KOVACSzListExpand(pList);
        if (pNew == nullptr) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        *ppList = pList = pNew;
    }

    const int cbNeed = need();
    char *szCopy = kovac::SzListPlaceString(pList, szText, cch);
    if (nPos < pList->nItem) {
        std::memmove(&pList->rgszItem[nPos + 1], &pList->rgszItem[nPos],
                     static_cast<std::size_t>(pList->nItem - nPos) * sizeof(char *));
        ++pList->nItem;
    } else {
        for (int i = pList->nItem; i < nPos; ++i) {
            pList->rgszItem[i] = pList->szEmpty;
        }
        pList->nItem = nPos + 1;
    }
    pList->rgszItem[nPos] = szCopy;
    pList->cbFree -= cbNeed;
    return nPos;
}

extern "C" int KOVACSzListAppend(SZLIST **ppList, const char *szText) {
    KOVAC_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    KOVAC_CHECK_ARG(((void *)0) != szText, -1);
    return KOVACSzListInsert(ppList, (*ppList)->nItem, szText);
}

extern "C" int KOVACSzListPrepend(SZLIST **ppList, const char *szText) {
    KOVAC_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    KOVAC_CHECK_ARG(((void *)0) != szText, -1);
    return KOVACSzListInsert(ppList, 0, szText);
}
