// Empties a string list in place, keeping its block and sort mode.
#include "kovac_internal.h"

extern "C" SZLIST *KOVACSzListReset(SZLIST *pList) {
    if (pList == nullptr) {
        return nullptr;
    }
    pList->nItem = 0;
    pList->cbFree = pList->cbSize - kovac::kSzListHeader;
    pList->szLow = kovac::SzListEnd(pList);
    return pList;
}
