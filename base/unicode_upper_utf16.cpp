// UTF-8 to upper-cased UTF-16: the common first half of comparing and upper-casing.
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

namespace kovac {

int Utf8ToUpperUtf16(const char *szSrc, vexo::UniqueMem<UChar> &upper, int *pcch) {
    const std::size_t cbSrc = std::strlen(szSrc);
    // 2n + 1 units for n bytes, and twice that again for the upper case: both must stay
    // within ICU's int32 lengths.
    if (cbSrc > static_cast<std::size_t>(INT32_MAX / 8)) {
        return 0x0200;
    }
    const auto cchWide = static_cast<int32_t>(2 * cbSrc + 1);
    vexo::UniqueMem<UChar> wide(
        static_cast<UChar *>(std::malloc(static_cast<std::size_t>(cchWide) * sizeof(UChar))));
    if (!wide) {
        return 0x0200;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cchLen = 0;
    u_strFromUTF8(wide.get(), cchWide, &cchLen, szSrc, -1, &status);
    if (U_FAILURE(status) || cchLen >= cchWide) {
        return 0x8000;
    }
    const int32_t cchUpper = 2 * cchLen + 1;
    upper.reset(
        static_cast<UChar *>(std::malloc(static_cast<std::size_t>(cchUpper) * sizeof(UChar))));
    if (!upper) {
        return 0x0200;
    }
    UChar *szUpper = upper.release();
    const int cch = KOVACUnicodeUtf16StrUpper(wide.get(), &szUpper, cchUpper);
    upper.reset(szUpper);  // realloc may have moved it; it stays ours either way
    if (cch < 0) {
        return -1;
    }
    *pcch = cch;
    return 0;
}

}  // namespace kovac
