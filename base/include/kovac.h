// The appliance's base library: error slot, string lists and hashes, key=value files,
// process functions, lock files, configuration probes, Unicode comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <syslog.h>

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

// ---- String lists: items ----------------------------------------------------------------

// ---- String lists: sorting and union ----------------------------------------------------

// ---- String hash ------------------------------------------------------------------------

// ---- Splitting and trimming -------------------------------------------------------------

// ---- Key=value files --------------------------------------------------------------------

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
