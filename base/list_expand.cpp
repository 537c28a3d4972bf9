// Moves a string list into a block of twice the size, dropping dead string bytes.
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

extern "C" SZLIST *KOVACSzListExpand(SZLIST *pList) {
    KOVAC_CHECK_ARG(((void *)0) != pList, nullptr);
    // Doubling in 64 bits keeps the new size from wrapping; for example, a cbSize of 0x60000000
    // doubles to 0xC0000000, which is past INT_MAX and refused.
    const int64_t cbNew = 2 * static_cast<int64_t>(pList->cbSize);
    if (cbNew > INT_MAX) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    auto *pNew = static_cast<SZLIST *>(std::malloc(static_cast<std::size_t>(cbNew)));
    if (pNew == nullptr) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    pNew->cbSize = static_cast<int>(cbNew);
    pNew->nItem = pList->nItem;
    pNew->nSortMode = pList->nSortMode;
    pNew->cbFree = pNew->cbSize - kovac::kSzListHeader;
    pNew->szLow = kovac::SzListEnd(pNew);
    pNew->szEmpty = pNew->szLow - 1;
    *pNew->szEmpty = '\0';
    // Only live items' strings are copied into the new string area, so bytes left by removed items
    // are dropped. Fillers point at the new block's own empty string.
    for (int i = 0; i < pList->nItem; ++i) {
        if (kovac::SzListIsFiller(pList, i)) {
            pNew->rgszItem[i] = pNew->szEmpty;
            pNew->cbFree -= kovac::kSzListPtr;
            continue;
        }
        const std::size_t cch = std::strlen(pList->rgszItem[i]);
        const int cbCost = kovac::SzListStringCost(pNew, cch);
        pNew->rgszItem[i] = kovac::SzListPlaceString(pNew, pList->rgszItem[i], cch);
        // Each copied item costs its string bytes plus one pointer slot, so cbFree matches what
        // the new block has left.
        pNew->cbFree -= cbCost + kovac::kSzListPtr;
    }
    std::free(pList);
    return pNew;
}
