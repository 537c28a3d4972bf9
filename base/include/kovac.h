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
// Sorts by strcmp (mode bit 0x1) or ignoring case (0x10) when the list is unsorted, after
// dropping filler items; the list takes the mode word in every case.
void KOVACSzListSort(SZLIST *pList, int nMode);
void KOVAISzListCompact(SZLIST *pList);
int KOVAISzListCmp(const void *pA, const void *pB);
int KOVAISzListCaseCmp(const void *pA, const void *pB);
// Union: adds to *first the items of second it lacks; flags 0x1000 makes a new list instead.
SZLIST *KOVACSzListOr(SZLIST **ppFirst, const SZLIST *pSecond, int nFlags);

// ---- String hash ------------------------------------------------------------------------
SZHASH *KOVACSzHashAlloc(int cbBytes);
SZHASH *KOVAISzHashAllocBuckets(int nBuckets, int cbBytes);
void KOVACSzHashFree(SZHASH *pHash);
// Home bucket: the key's bytes summed as little-endian 32-bit words, modulo buckets.
int KOVAISzHashIndex(const char *szKey, int nBuckets);
const char *KOVACSzHashGetValue(const SZHASH *pHash, const char *szKey);
// Returns the bucket holding key; the block may move (*hash is updated).
int KOVACSzHashSetValue(SZHASH **ppHash, const char *szKey, const char *szValue);
const char *KOVACSzHashRemoveKey(SZHASH *pHash, const char *szKey);
int KOVACSzHashEnumKey(const SZHASH *pHash, SZLIST **ppList);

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
// A marker or state file at a fixed name in /tmp, where anyone may plant one: 1 when lstat
// shows a regular file owned by root (a link is never followed), else 0 (absent).
int KOVACFileIsRootMarker(const char *szPath);
// szFormat gets the key and the value and ends the line itself; NULL means "%s=%s\n".
int KOVACFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);

// ---- Many-key files ---------------------------------------------------------------------
int KOVACFileGetKeys(const char *szPath, const SZLIST *pWanted, SZHASH **ppHash,
                     const char *szSeparators);
int KOVACFileGetPair(const char *szPath, SZHASH **ppHash);
// Rewrites path: drops the lines of keys in remove, replaces those in set, appends the rest
// of set; returns the number of lines dropped, replaced or appended.
int KOVACFileSetKeys(const char *szPath, SZHASH *pSet, SZHASH *pRemove, const char *szFormat);

// ---- File utilities ---------------------------------------------------------------------
int KOVACErrorLogSet(const char *szPath, const char *szText);
int KOVACFileEnumSection(const char *szPath, SZLIST **ppList);
int KOVACFileTouch(const char *szPath);
// flags: 0x40 directories, 0x80 regular files (neither: both), 0x2 begins with pattern,
// 0x4 ends with pattern, 0x400 ignore case.
int KOVACFileEnumDir(const char *szDirectory, const char *szPattern, SZLIST **ppList,
                     int nFlags);
int KOVACFileLineMatch(const char *szText, const char *szPattern, int nFlags);
int KOVACFileReadLines(const char *szPath, SZLIST **ppList);

// ---- Configuration probes ---------------------------------------------------------------
int KOVACConfDefaultsKeyIsYes(const char *szKey);
int KOVACConfIsPortcrate(void);
int KOVACConfSupportRaid(void);
int KOVACConfSupportUart2(void);
int KOVACConfSupportDualHead(void);
int KOVACConfSystemdrRunning(void);
int KOVACUart2TtySetup(int fd);

// ---- Lock-file table --------------------------------------------------------------------
}  // extern "C": the process sections need FILE, pid_t and std::string from these headers.
#include <cstdio>
#include <string>
#include <sys/types.h>
extern "C" {

// One row of the calling thread's lock table; the table ends with a row whose bit is 0.
typedef struct _tag_LOCK_TABLE_ENTRY_ {
    FILE *pFile;      // the open lock file while this thread holds it, else NULL
    const char *szPath;
    uint32_t uBit;    // the row's bit in a lock mask
    int nNesting;     // how many times this thread holds the lock
    int nOperation;   // the flock operation the lock was taken with
} LOCK_TABLE_ENTRY;

// A lock mask: row bits ORed with one flock operation in the low four bits
// (1 shared, 2 exclusive, 5 and 6 their non-blocking forms).
int KOVACFileLock(uint32_t mask, int timeout);
int KOVACFileUnlock(uint32_t mask);
int KOVACFileLockCheckDir(void);
LOCK_TABLE_ENTRY *KOVACFileLockTableGet(void);
int KOVACFileLockTableClose(void);
void KOVACFileLockTableAtForkChild(void);
// Runs before main; registers the at-fork child handler above.
void KOVACFileLockTableInit(void);

// ---- Credentials ------------------------------------------------------------------------
struct passwd;

int ResetEffectiveIds(uid_t uid, gid_t gid);
int ResetCredentialsNoCheck(const struct passwd *pw, int effectiveOnly);
int ResetCredentials(const struct passwd *pw, int effectiveOnly);
int ResetCredentialsByNameNoCheck(const char *szName, int effectiveOnly);
int ResetCredentialsByName(const char *szName, int effectiveOnly);
int ResetCredentialsByExecutableNoCheck(const char *szPath, int follow);
int ResetCredentialsByExecutable(const char *szPath, int follow);

extern "C++" {
int ResetCredentialsByNameNoCheck(const std::string &name, int effectiveOnly);
int ResetCredentialsByName(const std::string &name, int effectiveOnly);
int ResetCredentialsByExecutableNoCheck(const std::string &path, int follow);
int ResetCredentialsByExecutable(const std::string &path, int follow);
}

// ---- Process start and wait -------------------------------------------------------------
// Fork flags: what the child prepares before it returns (or runs the program).
enum {
    KOVAC_FORK_NULL_STDIO = 0x01,        // standard streams on /dev/null
    KOVAC_FORK_CLOSE_LOCKS = 0x02,       // the thread's lock-file streams closed
    KOVAC_FORK_CLOSE_FDS = 0x04,         // the same, and every descriptor from 3 up
    KOVAC_FORK_PATH_ONLY_ENV = 0x08,     // environment reduced to PATH
    KOVAC_FORK_CHDIR_ROOT = 0x10,        // working directory "/"
    KOVAC_FORK_SETSID = 0x20,            // a session of its own
    KOVAC_FORK_DETACH = 0x40,            // detached by a second fork
    KOVAC_FORK_PRIORITY_0 = 0x80,        // scheduling priority 0
    KOVAC_FORK_EXECUTABLE_OWNER = 0x100, // KOVACProcExecl: run as the program file's owner
};

pid_t KOVACProcFork(int flags);
int KOVACProcExecl(const char *szPath, int flags, const char *szArg, ...);
int KOVACProcExeclDefault(const char *szPath, const char *a1, const char *a2, const char *a3,
                          const char *a4);
int KOVACProcExecArgv(const char *szPath, char *const argv[], int wait);
pid_t KOVACProcForkCloseIO(void);
int KOVACProcIsAlive(pid_t pid);
pid_t KOVACProcPidFileRead(const char *szPath);
int KOVACProcSignalByPidFile(const char *szPath, int sig);
int KOVACProcIsAliveByPidFile(const char *szPath);
ssize_t KOVACProcRead(int fd, void *buf, size_t len);
ssize_t KOVACProcWrite(int fd, const void *buf, size_t len);
char *KOVACProcFgets(char *buf, int size, FILE *stream);

// ---- Pipe-connected child processes -----------------------------------------------------
// One registered popen stream.
typedef struct _tag_POPEN_CHILD_ {
    FILE *stream;
    pid_t pid;
    struct _tag_POPEN_CHILD_ *next;
} POPEN_CHILD;

// mode: r or w, and any of B, E (read mode: stdout and stderr, or stderr only, into the pipe),
// e (the caller's end stays close-on-exec), p (run as the program file's owner).
FILE *KOVACProcPopen(const char *szPath, const char *szMode, const char *szArg, ...);
FILE *KOVACProcPopenArgv(const char *szPath, const char *szMode, char *const argv[]);
int KOVACProcPclose(FILE *stream);
void KOVACProcPopenListLock(void);
void KOVACProcPopenListUnlock(void);
// Runs before main; registers KOVACProcPopenListUnlock as the at-fork child handler.
void KOVACProcPopenAtForkInit(void);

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
