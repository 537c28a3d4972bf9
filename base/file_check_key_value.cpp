// Does a key=value file hold an expected value (ignoring case) for a key?
#include <strings.h>

#include "kovac_internal.h"

extern "C" int KOVACFileCheckKeyValue(const char *szPath, const char *szKey,
                                      const char *szExpected, int nDefault) {
    KOVAC_CHECK_ARG(((void *)0) != szPath && ((void *)0) != szKey, 0);
    KOVAC_CHECK_ARG(((void *)0) != szExpected, 0);
    char szValue[512];
    const int nResult = KOVACFileGetKeyValue(szPath, szKey, szValue, sizeof szValue, 0);
    // Any failure to read (no file, a read error, a value of 512 bytes or more with its
    // terminator) counts as no match rather than the default; the slot's code and place go to the
    // debug log.
    if (nResult < 0) {
        const char *szFile = KOVACErrFileGet();
        KOVAC_LOG(LOG_DEBUG, "KOVACFileGetKeyValue(%s) failed [0x%04X %s:%d]", szKey,
                  static_cast<unsigned>(KOVACErrGet()), szFile != nullptr ? szFile : "",
                  KOVACErrLineGet());
        return 0;
    }
    // Only an absent key takes the caller's default.
    if (nResult == 0) {
        return nDefault;
    }
    // A value read in full is compared without regard to case.
    return strcasecmp(szValue, szExpected) == 0 ? 1 : 0;
}
