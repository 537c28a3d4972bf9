// Reads one item of a string list.
#include "kovac_internal.h"

extern "C" const char *KOVACSzListGet(const SZLIST *pList, int nIndex) {
    KOVAC_CHECK_ARG(((void *)0) != pList, nullptr);
    KOVAC_CHECK_ARG(0 <= nIndex && nIndex < pList->nItem, nullptr);
    return pList->rgszItem[nIndex];
}
