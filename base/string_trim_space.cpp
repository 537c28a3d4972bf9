// Trims tab, line feed, carriage return and space at both ends, then one pair of quotes.
#include "kovac_internal.h"

extern "C" int KOVACStrTrimSpace(char *szText, char *szOut) {
    KOVAC_CHECK_ARG(((void *)0) != szText, -1);
    KOVAC_CHECK_ARG(!kovac::TrimOverlaps(szText, szOut), -1);
    std::size_t nFirst = 0;
    const std::size_t cchKept = kovac::TrimRange(szText, " \t\n\r", true, &nFirst);
    return kovac::TrimStore(szText, szOut, nFirst, cchKept);
}
