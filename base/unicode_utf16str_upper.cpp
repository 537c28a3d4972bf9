// Full upper-case mapping of a UTF-16 text (root locale) into a caller's growable buffer.
#include <unicode/ustring.h>

#include <cstdlib>

#include "kovac.h"

extern "C" int KOVACUnicodeUtf16StrUpper(const UChar *szSrc, UChar **pszBuffer,
                                         int cchCapacity) {
    KOVAC_CHECK_ARG(((void *)0) != szSrc, -1);
    KOVAC_CHECK_ARG(((void *)0) != pszBuffer && ((void *)0) != *pszBuffer, -1);
    KOVAC_CHECK_ARG(0 < cchCapacity, -1);

    UErrorCode status = U_ZERO_ERROR;
    int32_t cchNeeded = u_strToUpper(*pszBuffer, cchCapacity, szSrc, -1, "", &status);
    if (U_FAILURE(status) && cchNeeded < cchCapacity) {
        KOVAC_ERR_SET(0x8000);
        return -1;
    }
    // A text that fills the buffer exactly comes back without its terminator (a warning,
    // not an error): grow for it as for an overflow, so nobody reads past the buffer.
    if (cchNeeded < cchCapacity) {
        return cchNeeded;
    }
    if (cchNeeded >= INT32_MAX / 2) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    const int32_t cchGrown = cchNeeded + 1;
    auto *szGrown = static_cast<UChar *>(
        std::realloc(*pszBuffer, static_cast<std::size_t>(cchGrown) * sizeof(UChar)));
    if (szGrown == nullptr) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    *pszBuffer = szGrown;
    status = U_ZERO_ERROR;
    cchNeeded = u_strToUpper(szGrown, cchGrown, szSrc, -1, "", &status);
    if (U_FAILURE(status) || cchNeeded >= cchGrown) {
        KOVAC_ERR_SET(0x8000);
        return -1;
    }
    return cchNeeded;
}
