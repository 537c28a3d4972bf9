// Trims the characters of a set (default: tab, line feed, carriage return, space) at both ends.
#include "kovac_internal.h"

extern "C" int KOVACStrTrim(char *szText, char *szOut, const char *szSet) {
    KOVAC_CHECK_ARG(((void *)0) != szText, -1);
    KOVAC_CHECK_ARG(!kovac::TrimOverlaps(szText, szOut), -1);
    std::size_t nFirst = 0;
    const std::size_t cchKept =
        kovac::TrimRange(szText, szSet != nullptr ? szSet : " \t\n\r", false, &nFirst);
    return kovac::TrimStore(szText, szOut, nFirst, cchKept);
}
