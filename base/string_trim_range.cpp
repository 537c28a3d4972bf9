// What trimming keeps of a text, and where the result goes.
#include <cstring>

#include "kovac_internal.h"

namespace kovac {

// The bounds against cch matter: strchr matches the set's own terminator when given '\0'. For
// example, `  "ab" ` with set " " and bQuotes gives nFirst 2 and nEnd 6; the quotes then move them
// to 3 and 5, so the function returns 2 ("ab").
std::size_t TrimRange(const char *szText, const char *szSet, bool bQuotes, std::size_t *pFirst) {
    const std::size_t cch = std::strlen(szText);
    std::size_t nFirst = 0;
    while (nFirst < cch && std::strchr(szSet, szText[nFirst]) != nullptr) {
        ++nFirst;
    }
    std::size_t nEnd = cch;
    while (nEnd > nFirst && std::strchr(szSet, szText[nEnd - 1]) != nullptr) {
        --nEnd;
    }
    // Only one pair of quotes is removed, and a lone '"' stays.
    if (bQuotes && nEnd - nFirst >= 2 && szText[nFirst] == '"' && szText[nEnd - 1] == '"') {
        ++nFirst;
        --nEnd;
    }
    *pFirst = nFirst;
    return nEnd - nFirst;
}

int TrimStore(char *szText, char *szOut, std::size_t nFirst, std::size_t cchKept) {
    char *pDest = szOut != nullptr ? szOut : szText;
    // memmove, because pDest may be szText itself, whose bytes overlap the source.
    std::memmove(pDest, szText + nFirst, cchKept);
    pDest[cchKept] = '\0';
    return static_cast<int>(cchKept);
}

bool TrimOverlaps(const char *szText, const char *szOut) {
    // True when szOut starts after szText but within its bytes, terminator included.
    return szOut > szText && szOut < szText + std::strlen(szText) + 1;
}

}  // namespace kovac
