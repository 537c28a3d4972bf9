// Reads the value of one key of a key=value file.
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

int vexo::FileGetKeyValue(FILE *file, const char *szKey, char *szBuffer, int cbSize,
                          int nFlags) {
    KOVAC_CHECK_ARG(((void *)0) != file && ((void *)0) != szKey, -1);
    KOVAC_CHECK_ARG(0 <= nFlags && 0 <= cbSize, -1);
    KOVAC_CHECK_ARG(((void *)0) != szBuffer || 0 == cbSize, -1);
    // Flag bit 1 keeps reading so that the last line carrying the key wins; otherwise the first
    // such line ends the scan.
    const bool bLastWins = (nFlags & 1) != 0;
    vexo::LineBuffer line;
    kovac::LineCopy scratch;
    // Value length plus its terminator, held in 64 bits so that the plus one cannot overflow an
    // int.
    int64_t nResult = 0;
    ssize_t cbLine;
    while ((cbLine = line.Read(file)) != -1) {
        char *szLine = line.data();
        // Matched on a copy, since matching cuts the line; -1 means the copy failed.
        const int nCarries =
            kovac::LineCarriesKey(scratch, szLine, static_cast<std::size_t>(cbLine), szKey);
        if (nCarries < 0) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        if (nCarries == 0) {
            continue;
        }
        char *szCursor = szLine;
        // The key field is skipped up to '='; the value runs to the newline.
        KOVAIStrTokNext(&szCursor, "=");
        char *szValue = KOVAIStrTokNext(&szCursor, "\n");
        // A key line with no value after '=' leaves the result of any earlier line standing.
        if (szValue != nullptr) {
            const int cchValue = KOVACStrTrimSpace(szValue, nullptr);
            // A value of "yes" trims to 3 characters, so the result is 4 and needs a cbSize of at
            // least 4.
            nResult = int64_t{cchValue} + 1;
            // Every value that fits is copied, so buffer and result always agree.
            if (szBuffer != nullptr && nResult <= cbSize) {
                std::memcpy(szBuffer, szValue, static_cast<std::size_t>(nResult));
            }
        }
        if (!bLastWins) {
            break;
        }
    }
    // A read error must not pass for an absent key: callers would take their default.
    if (std::ferror(file)) {
        KOVAC_ERR_SET(0x0A00);
        return -1;
    }
    // With a null buffer this check is skipped, so the size the value needs is returned.
    if (szBuffer != nullptr && nResult > cbSize) {
        KOVAC_ERR_SET(0x0100);
        return -1;
    }
    // An absent key returns 0 with code 0x2000 in the slot, told apart from failures at -1.
    if (nResult == 0) {
        KOVAC_ERR_SET(0x2000);
        return 0;
    }
    return static_cast<int>(nResult);
}

extern "C" int KOVACFileGetKeyValue(const char *szPath, const char *szKey, char *szBuffer,
                                    int cbSize, int nFlags) {
    KOVAC_CHECK_ARG(((void *)0) != szPath && ((void *)0) != szKey, -1);
    KOVAC_CHECK_ARG(0 <= nFlags && 0 <= cbSize, -1);
    KOVAC_CHECK_ARG(((void *)0) != szBuffer || 0 == cbSize, -1);

    vexo::UniqueFile file;
    if (const int rc = kovac::OpenForReading(szPath, file); rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    return vexo::FileGetKeyValue(file.get(), szKey, szBuffer, cbSize, nFlags);
}
