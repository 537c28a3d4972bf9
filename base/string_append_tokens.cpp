// The splitting loop under KOVACStrSep and KOVACStrTok.
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

namespace kovac {

// Works on a copy because strsep writes NULs into the text. Returns 0, 0x0200 if the copy fails,
// or -1 if an append fails; tokens appended before a failure stay in the list. For example, "a,,b"
// with "," gives "a", "", "b" (3) when keeping empties, and "a", "b" (2) otherwise.
int AppendTokens(const char *szText, const char *szDelimiters, bool bKeepEmpty,
                 SZLIST **ppList, int *pnAppended) {
    *pnAppended = 0;
    vexo::UniqueMem<char> copy(strdup(szText));
    if (!copy) {
        return 0x0200;
    }
    char *szCursor = copy.get();
    while (szCursor != nullptr) {
        const char *szToken = bKeepEmpty ? strsep(&szCursor, szDelimiters)
                                         : KOVAIStrTokNext(&szCursor, szDelimiters);
        if (szToken == nullptr) {
            break;  // no non-empty token left
        }
        if (KOVACSzListAppend(ppList, szToken) < 0) {
            return -1;
        }
        ++*pnAppended;
    }
    return 0;
}

}  // namespace kovac
