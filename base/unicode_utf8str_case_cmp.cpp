// Compares two UTF-8 texts ignoring case: both upper-cased in full, then the root collator.
#include <unicode/ucol.h>

#include "kovac_internal.h"

extern "C" int KOVACUnicodeUtf8StrCaseCmp(const char *szA, const char *szB) {
    // -2 marks every failure, since -1, 0 and 1 are results.
    KOVAC_CHECK_ARG(((void *)0) != szA && ((void *)0) != szB, -2);
    UCollator *pCollator = KOVACUnicodeOpenCollator();
    if (pCollator == nullptr) {
        return -2;
    }
    vexo::UniqueMem<UChar> upperA, upperB;
    int cchA = 0, cchB = 0;
    int rc = kovac::Utf8ToUpperUtf16(szA, upperA, &cchA);
    if (rc == 0) {
        rc = kovac::Utf8ToUpperUtf16(szB, upperB, &cchB);
    }
    // A positive rc is a code still to be recorded. -1 comes from KOVACUnicodeUtf16StrUpper, which
    // has already set its own.
    if (rc != 0) {
        if (rc > 0) {
            KOVAC_ERR_SET(rc);
        }
        return -2;
    }
    switch (ucol_strcoll(pCollator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    // Greater, and any other ucol_strcoll result, maps to 1.
    default:
        return 1;
    }
}
