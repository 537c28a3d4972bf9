// Sets one key of a key=value file: a new file is created, an existing one replaced whole.
#include <cstdlib>
#include <cstring>

#include "kovac_internal.h"

extern "C" int KOVACFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                                    const char *szFormat) {
    KOVAC_CHECK_ARG(((void *)0) != szPath && ((void *)0) != szKey, -1);
    KOVAC_CHECK_ARG(((void *)0) != szValue, -1);
    KOVAC_CHECK_ARG(kovac::KeyFitsOneLine(szKey) && kovac::ValueFitsOneLine(szValue), -1);
    const char *szLineFormat = szFormat != nullptr ? szFormat : "%s=%s\n";

    std::string target;
    vexo::UniqueFile in;
    struct stat st;
    if (const int rc = kovac::OpenForReplacing(szPath, target, in, &st); rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }

    // A new file gets its owner from our identity and its mode from the umask, as any file
    // created here would.
    vexo::FileReplace out;
    if (out.Open(target.c_str(), in ? 0600 : 0666) != 0) {
        const int rc = kovac::FileCode(out.Failed());
        KOVAC_ERR_SET(rc);
        return -1;
    }
    if (!in) {
        if (kovac::WriteKeyValueLine(out.Stream(), szLineFormat, szKey, szValue) < 0) {
            KOVAC_ERR_SET(0x0B00);
            return -1;
        }
        if (out.Commit() != 0) {
            const int rc = kovac::FileCode(out.Failed());
            KOVAC_ERR_SET(rc);
            return -1;
        }
        return 1;
    }
    if (const int rc = kovac::CopySettingKey(in.get(), out.Stream(), szLineFormat, szKey, szValue);
        rc != 0) {
        KOVAC_ERR_SET(rc);
        return -1;
    }
    in.reset();
    if (out.Commit(st.st_uid, st.st_gid, st.st_mode) != 0) {
        const int rc = kovac::FileCode(out.Failed());
        KOVAC_ERR_SET(rc);
        return -1;
    }
    return 1;
}

namespace kovac {

int CopySettingKey(FILE *pIn, FILE *pOut, const char *szFormat, const char *szKey,
                   const char *szValue) {
    vexo::LineBuffer line;
    LineCopy scratch;
    bool bReplaced = false;
    ssize_t cbLast = 0;
    bool bLastEndsLine = false;
    ssize_t cbLine;
    while ((cbLine = line.Read(pIn)) != -1) {
        char *szLine = line.data();
        cbLast = cbLine;
        bLastEndsLine = szLine[cbLine - 1] == '\n';
        const int nCarries =
            LineCarriesKey(scratch, szLine, static_cast<std::size_t>(cbLine), szKey);
        if (nCarries < 0) {
            return 0x0200;
        }
        if (nCarries == 0) {
            if (std::fwrite(szLine, 1, static_cast<std::size_t>(cbLine), pOut) !=
                static_cast<std::size_t>(cbLine)) {
                return 0x0B00;
            }
            continue;
        }
        if (bReplaced) {
            continue;  // only the first line of the key stays
        }
        bReplaced = true;
        // The key field as it stands in the file, spacing kept. A line without '=' has no
        // such field: its key (equal to szKey) is written.
        char *szCursor = szLine;
        const char *szField = KOVAIStrTokNext(&szCursor, "=");
        if (szCursor == nullptr) {
            szField = szKey;
        }
        if (WriteKeyValueLine(pOut, szFormat, szField, szValue) < 0) {
            return 0x0B00;
        }
    }
    if (std::ferror(pIn)) {
        return 0x0B00;
    }
    if (!bReplaced) {
        // The new line starts on a line of its own.
        if ((cbLast > 0 && !bLastEndsLine && std::fputc('\n', pOut) == EOF) ||
            WriteKeyValueLine(pOut, szFormat, szKey, szValue) < 0) {
            return 0x0B00;
        }
    }
    return 0;
}

int WriteKeyValueLine(FILE *pFile, const char *szFormat, const char *szKey,
                      const char *szValue) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::fprintf(pFile, szFormat, szKey, szValue);
#pragma GCC diagnostic pop
}

}  // namespace kovac
