// Appends every strsep token of a text, empty ones included, to a string list.
#include "kovac_internal.h"

extern "C" int KOVACStrSep(const char *szText, const char *szDelimiters, SZLIST **ppList) {
    KOVAC_CHECK_ARG(((void *)0) != szText && ((void *)0) != szDelimiters, -1);
    KOVAC_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    int nAppended = 0;
    const int rc = kovac::AppendTokens(szText, szDelimiters, true, ppList, &nAppended);
    if (rc > 0) {
        KOVAC_ERR_SET(rc);
    }
    return rc == 0 ? nAppended : -1;
}
