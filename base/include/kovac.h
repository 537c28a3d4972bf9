// The appliance's base library: error slot, string lists and hashes, key=value files,
// process functions, lock files, configuration probes, Unicode comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <syslog.h>
#include <unicode/umachine.h>

struct UCollator;
typedef struct UCollator UCollator;

extern "C" {

// ---- Error slot -------------------------------------------------------------------------
void KOVACErrSet(int code, const char *file, int line);
int KOVACErrGet(void);
const char *KOVACErrFileGet(void);
int KOVACErrLineGet(void);

// ---- String list ------------------------------------------------------------------------
// One block: this header, item pointers growing up, item strings packed down from the end.
typedef struct _tag_SZLIST_ {
    int cbSize;      // the block's size in bytes
    int nItem;       // number of items
    int cbFree;      // bytes free between the item pointers and the strings
    int nSortMode;   // 0 unsorted, 1 strcmp order, 16 case-insensitive UTF-8 order
    char *szLow;     // lowest byte used by the strings
    char *szEmpty;   // the shared empty string: the block's last byte
    char *rgszItem[];
} SZLIST;

// ---- String hash ------------------------------------------------------------------------
typedef struct _tag_SZHASH_BUCKET_ {
    char *szKey;
    char *szValue;
} SZHASH_BUCKET;

typedef struct _tag_SZHASH_ {
    int cbCapacity;  // size of the string area
    int cbFree;      // unused bytes of the string area
    int nBucket;     // number of buckets
    int nKey;        // number of keys held
    char *szNext;    // next free byte of the string area
    SZHASH_BUCKET rgBucket[];
} SZHASH;

// ---- Unicode ----------------------------------------------------------------------------
// Case-insensitive comparison of UTF-8 texts: full upper-case mapping, then the root collator.
int KOVACUnicodeUtf8StrCaseCmp(const char *szA, const char *szB);
int KOVACUnicodeUtf8StrUpper(const char *szSrc, char *szOut, int cbSize);
UCollator *KOVACUnicodeOpenCollator(void);
int KOVACUnicodeUtf16StrUpper(const UChar *szSrc, UChar **pszBuffer, int cchCapacity);

// ---- String lists: items ----------------------------------------------------------------
SZLIST *KOVACSzListAlloc(int cbBytes);
void KOVACSzListFree(SZLIST *pList);
SZLIST *KOVACSzListReset(SZLIST *pList);
const char *KOVACSzListGet(const SZLIST *pList, int nIndex);
int KOVACSzListInsert(SZLIST **ppList, int nIndex, const char *szText);
int KOVACSzListAppend(SZLIST **ppList, const char *szText);
int KOVACSzListPrepend(SZLIST **ppList, const char *szText);
char *KOVACSzListRemove(SZLIST *pList, int nIndex);
char *KOVACSzListRemoveFirst(SZLIST *pList);
char *KOVACSzListRemoveLast(SZLIST *pList);
int KOVACSzListFind(const SZLIST *pList, const char *szText);
int KOVACSzListCaseFind(const SZLIST *pList, const char *szText);
int KOVACSzListDump2Str(const SZLIST *pList, const char *szSeparator, char *szBuffer, int cbSize);
SZLIST *KOVACSzListExpand(SZLIST *pList);

// ---- String lists: sorting and union ----------------------------------------------------

// ---- String hash ------------------------------------------------------------------------

// ---- Splitting and trimming -------------------------------------------------------------
int KOVACStrTrimSpace(char *szText, char *szOut);
int KOVACStrTrim(char *szText, char *szOut, const char *szSet);
int KOVACStrTok(const char *szText, const char *szDelimiters, SZLIST **ppList);
int KOVACStrSep(const char *szText, const char *szDelimiters, SZLIST **ppList);
int KOVACStrSepPair(const char *szText, SZLIST **ppList);

// ---- Key=value files --------------------------------------------------------------------
// flags bit 0: the last line of the key decides (default: the first).
int KOVACFileGetKeyValue(const char *szPath, const char *szKey, char *szBuffer, int cbSize,
                         int nFlags);
int KOVACFileLineKeyMatch(char *szLine, const char *szKey);
int KOVACFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected,
                           int nDefault);
int KOVACFileIsRegular(const char *szPath);
// szFormat gets the key and the value and ends the line itself; NULL means "%s=%s\n".
int KOVACFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);

// ---- Many-key files ---------------------------------------------------------------------

// ---- File utilities ---------------------------------------------------------------------

// ---- Configuration probes ---------------------------------------------------------------

// ---- Lock-file table --------------------------------------------------------------------

// ---- Credentials ------------------------------------------------------------------------

// ---- Process start and wait -------------------------------------------------------------

// ---- Pipe-connected child processes -----------------------------------------------------

}  // extern "C"

// ---- Recording and logging helpers for the appliance's libraries ------------------------
// A recording site names its own source file by its stem ("file_get_key_value") and line.
#include <array>

namespace kovac::detail {
template <std::size_t N>
consteval std::array<char, N> SourceStem(const char (&name)[N]) {
    std::array<char, N> stem{};
    std::size_t end = N - 1;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (name[i] == '.') {
            end = i;
        }
    }
    for (std::size_t i = 0; i < end; ++i) {
        stem[i] = name[i];
    }
    return stem;
}
}  // namespace kovac::detail

#define KOVAC_SRC                                                                             \
    ([]() -> const char * {                                                                   \
        static constexpr auto kStem = ::kovac::detail::SourceStem(__FILE_NAME__);             \
        return kStem.data();                                                                  \
    }())

// Records code with this file's stem and line in the calling thread's error slot.
#define KOVAC_ERR_SET(code) KOVACErrSet((code), KOVAC_SRC, __LINE__)

// "%s:%d " + text at the given priority; the library never calls openlog.
#define KOVAC_LOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, KOVAC_SRC, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The argument check line; cond is written as the system prints it.
#define KOVAC_CHECK_ARG(cond, ...)                                                            \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", KOVAC_SRC, __LINE__, #cond, \
                   0);                                                                        \
            KOVAC_ERR_SET(0x0D00);                                                            \
            return __VA_ARGS__;                                                               \
        }                                                                                     \
    } while (0)
