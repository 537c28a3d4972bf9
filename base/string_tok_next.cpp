// The next non-empty token at a cursor: strsep that skips empty fields.
#include <cstring>

#include "kovac_internal.h"

extern "C" char *KOVAIStrTokNext(char **pszCursor, const char *szDelimiters) {
    if (pszCursor == nullptr || *pszCursor == nullptr || szDelimiters == nullptr) {
        return nullptr;
    }
    char *szToken;
    while ((szToken = strsep(pszCursor, szDelimiters)) != nullptr) {
        if (szToken[0] != '\0') {
            return szToken;
        }
    }
    return nullptr;
}
