// Appends every non-empty token of a text to a string list.
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

// For example, "a,,b," with "," appends "a" and "b" and returns 2. On an append failure it returns
// -1, and tokens already appended stay in the list.
extern "C" int KOVACStrTok(const char *szText, const char *szDelimiters, SZLIST **ppList) {
    KOVAC_CHECK_ARG(((void *)0) != szText && ((void *)0) != szDelimiters, -1);
    KOVAC_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    vexo::UniqueMem<char> copy(strdup(szText));
    if (!copy) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    char *szCursor = copy.get();
    int nAppended = 0;
    // The loop ends once no non-empty token is left.
    while (char *szToken = KOVAIStrTokNext(&szCursor, szDelimiters)) {
        if (KOVACSzListAppend(ppList, szToken) < 0) {
            return -1;
        }
        ++nAppended;
    }
    return nAppended;
}
