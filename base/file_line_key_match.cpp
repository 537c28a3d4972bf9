// Does a line carry a given key? Cuts the line at the '=' that ends its key field.
#include <cstring>

#include "kovac_internal.h"

extern "C" int KOVACFileLineKeyMatch(char *szLine, const char *szKey) {
    KOVAC_CHECK_ARG(((void *)0) != szLine && ((void *)0) != szKey, 0);
    if (szLine[0] == '#' || szLine[0] == ';') {
        return 0;
    }
    char *szCursor = szLine;
    const char *szField = KOVAIStrTokNext(&szCursor, "=");
    if (szField == nullptr) {
        return 0;
    }
    // Compare the trimmed field where it stands: the line keeps the field untrimmed.
    std::size_t nFirst = 0;
    const std::size_t cchKey = kovac::TrimRange(szField, " \t\n\r", true, &nFirst);
    return cchKey == std::strlen(szKey) && std::memcmp(szField + nFirst, szKey, cchKey) == 0;
}

namespace kovac {

int LineCarriesKey(LineCopy &scratch, const char *szLine, std::size_t cbLine,
                   const char *szKey) {
    // A line can only carry the key if it holds the key's text: most lines go no further.
    if (szLine[0] == '#' || szLine[0] == ';' || std::strstr(szLine, szKey) == nullptr) {
        return 0;
    }
    char *szCopy = scratch.Of(szLine, cbLine);
    if (szCopy == nullptr) {
        return -1;
    }
    return KOVACFileLineKeyMatch(szCopy, szKey) != 0 ? 1 : 0;
}

}  // namespace kovac
