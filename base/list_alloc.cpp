// A new, empty string list in one block.
#include <cstdlib>

#include "kovac_internal.h"

extern "C" SZLIST *KOVACSzListAlloc(int cbBytes) {
    // A request below kSzListMin, even zero or negative, is raised to it.
    const int cbSize = cbBytes > kovac::kSzListMin ? cbBytes : kovac::kSzListMin;
    auto *pList = static_cast<SZLIST *>(std::malloc(static_cast<std::size_t>(cbSize)));
    if (pList == nullptr) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    pList->cbSize = cbSize;
    // Reset keeps the sort mode, so it is set to unsorted here.
    pList->nSortMode = 0;
    pList->szEmpty = kovac::SzListEnd(pList) - 1;
    *pList->szEmpty = '\0';
    return KOVACSzListReset(pList);
}
