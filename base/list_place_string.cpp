// Copies an item's text into the string area, just below the lowest string.
#include <cstring>

#include "kovac_internal.h"

namespace kovac {

char *SzListPlaceString(SZLIST *pList, const char *szText, std::size_t cchText) {
    pList->szLow -= SzListStringCost(pList, cchText);
    std::memcpy(pList->szLow, szText, cchText + 1);
    return pList->szLow;
}

}  // namespace kovac
