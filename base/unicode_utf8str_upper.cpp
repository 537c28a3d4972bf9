// Upper-cases a UTF-8 text (full mapping, root locale) into a caller's buffer.
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

extern "C" int KOVACUnicodeUtf8StrUpper(const char *szSrc, char *szOut, int cbSize) {
    KOVAC_CHECK_ARG(((void *)0) != szSrc, -1);
    KOVAC_CHECK_ARG(0 <= cbSize, -1);
    KOVAC_CHECK_ARG(0 == cbSize || ((void *)0) != szOut, -1);
    // An empty source skips ICU: it writes the terminator when out has any room and returns 0.
    if (szSrc[0] == '\0') {
        if (cbSize != 0) {
            szOut[0] = '\0';
        }
        return 0;
    }
    vexo::UniqueMem<UChar> upper;
    int cchUpper = 0;
    const int rc = kovac::Utf8ToUpperUtf16(szSrc, upper, &cchUpper);
    if (rc != 0) {
        if (rc > 0) {
            KOVAC_ERR_SET(rc);
        }
        return -1;
    }
    // At most three bytes of UTF-8 per UTF-16 unit; 6U + 1 leaves ample room.
    if (static_cast<int64_t>(cchUpper) * 6 + 1 > INT32_MAX) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    const auto cbUtf8 = static_cast<int32_t>(6 * cchUpper + 1);
    vexo::UniqueMem<char> utf8(static_cast<char *>(std::malloc(static_cast<std::size_t>(cbUtf8))));
    if (!utf8) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cbLen = 0;
    u_strToUTF8(utf8.get(), cbUtf8, &cbLen, upper.get(), -1, &status);
    // A length reaching the buffer size would mean ICU wrote no terminator.
    if (U_FAILURE(status) || cbLen >= cbUtf8) {
        KOVAC_ERR_SET(0x8000);
        return -1;
    }
    // Out receives either the whole text with its terminator or an empty string, never a cut text.
    // For "abc" with size 3, cbLen 3 is not below 3, so out is "" and 3 is returned, telling the
    // caller how many bytes come before the terminator.
    if (cbSize != 0) {
        if (cbLen < cbSize) {
            std::memcpy(szOut, utf8.get(), static_cast<std::size_t>(cbLen) + 1);
        } else {
            szOut[0] = '\0';
        }
    }
    return cbLen;
}
