// Taking items out of a string list; the block never moves and string bytes stay put.
#include <cstring>

#include "kovac_internal.h"

extern "C" char *KOVACSzListRemove(SZLIST *pList, int nIndex) {
    KOVAC_CHECK_ARG(((void *)0) != pList, nullptr);
    KOVAC_CHECK_ARG(0 <= nIndex && nIndex < pList->nItem, nullptr);
    char *szItem = pList->rgszItem[nIndex];
    // Later pointers shift down a slot; the returned text stays in the block until it is reset,
    // expanded or freed.
    std::memmove(&pList->rgszItem[nIndex], &pList->rgszItem[nIndex + 1],
                 static_cast<std::size_t>(pList->nItem - nIndex - 1) * sizeof(char *));
    --pList->nItem;
    // Only the pointer slot goes back to cbFree; the string bytes stay counted as used.
    pList->cbFree += kovac::kSzListPtr;
    return szItem;
}

extern "C" char *KOVACSzListRemoveFirst(SZLIST *pList) {
    KOVAC_CHECK_ARG(((void *)0) != pList, nullptr);
    return KOVACSzListRemove(pList, 0);
}

extern "C" char *KOVACSzListRemoveLast(SZLIST *pList) {
    KOVAC_CHECK_ARG(((void *)0) != pList, nullptr);
    // An empty list asks for index -1, which Remove rejects.
    return KOVACSzListRemove(pList, pList->nItem - 1);
}
