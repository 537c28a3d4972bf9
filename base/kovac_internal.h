// Helpers shared inside the base library; not part of its interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovac.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

// ---- Unicode ----------------------------------------------------------------------------
namespace kovac {
// UTF-8 text to its upper-cased UTF-16 form in a malloc'd buffer (*pcch units, terminated).
// Returns 0; the code to record (0x0200, 0x8000); or -1 when the upper-casing failed and
// recorded its own code.
int Utf8ToUpperUtf16(const char *szSrc, vexo::UniqueMem<UChar> &upper, int *pcch);
}  // namespace kovac

// ---- String list ------------------------------------------------------------------------
// The header is six words; the item pointers follow it directly.
static_assert(sizeof(SZLIST) == 4 * sizeof(int) + 2 * sizeof(char *));
static_assert(offsetof(SZLIST, szLow) == 4 * sizeof(int));
static_assert(offsetof(SZLIST, rgszItem) == sizeof(SZLIST));

extern "C" {
int KOVAISzListBinarySearch(const SZLIST *pList, int nLast, int nFirst, const char *szText,
                            int nCase);
}

namespace kovac {
constexpr int kSzListHeader = static_cast<int>(sizeof(SZLIST));
constexpr int kSzListMin = 512;
constexpr int kSzListPtr = static_cast<int>(sizeof(char *));

inline char *SzListEnd(SZLIST *pList) { return reinterpret_cast<char *>(pList) + pList->cbSize; }

inline bool SzListIsFiller(const SZLIST *pList, int nIndex) {
    return pList->rgszItem[nIndex] == pList->szEmpty;
}

// Bytes the copy of a text of cchText bytes takes below szLow. The list's first string
// ends on the shared empty byte; an empty text there would become that byte itself and
// read as a filler item, so it takes one byte more and keeps an address of its own.
inline int SzListStringCost(const SZLIST *pList, std::size_t cchText) {
    return static_cast<int>(cchText) + 1 + (cchText == 0 && pList->szLow == pList->szEmpty + 1);
}

// Copies szText below szLow (cost bytes from SzListStringCost) and returns the copy.
char *SzListPlaceString(SZLIST *pList, const char *szText, std::size_t cchText);
}  // namespace kovac

// ---- Splitting and trimming -------------------------------------------------------------
extern "C" {
char *KOVAIStrTokNext(char **pszCursor, const char *szDelimiters);
}

namespace kovac {
// The part of szText that trimming keeps: characters of szSet stripped at both ends and,
// with bQuotes, then one pair of enclosing double quotes. Returns its length, *pFirst its
// start.
std::size_t TrimRange(const char *szText, const char *szSet, bool bQuotes, std::size_t *pFirst);
// Writes the kept range to szOut (NULL or szText: in place) and terminates it.
int TrimStore(char *szText, char *szOut, std::size_t nFirst, std::size_t cchKept);
// out lies inside the text after its first byte: the result would overwrite its own source.
bool TrimOverlaps(const char *szText, const char *szOut);
// Appends the tokens of a copy of szText to *ppList: every strsep field with bKeepEmpty,
// only the non-empty ones without. Returns 0 with *pnAppended the count; the code to record
// (0x0200); or -1 when an append failed and recorded its own code.
int AppendTokens(const char *szText, const char *szDelimiters, bool bKeepEmpty,
                 SZLIST **ppList, int *pnAppended);
}  // namespace kovac

// ---- Key=value files --------------------------------------------------------------------
extern "C" {
int KOVAIFileLineIsSection(const char *szLine, int cchLength);
}

namespace kovac {
// The code base records for a failed step of the file primitives (vexo_files.hpp).
inline int FileCode(vexo::FileStep step) {
    switch (step) {
    case vexo::FileStep::kStat:
        return 0x2700;
    case vexo::FileStep::kWrite:
        return 0x0B00;
    case vexo::FileStep::kRename:
        return 0x2800;
    default:
        return 0x0900;
    }
}

// vexo::OpenForReplacing with base's code: 0, or the code to record.
inline int OpenForReplacing(const char *szPath, std::string &target, vexo::UniqueFile &file,
                            struct stat *pst) {
    vexo::FileStep step = vexo::FileStep::kNone;
    return vexo::OpenForReplacing(szPath, target, file, pst, &step) == 0 ? 0 : FileCode(step);
}

// One key written must stay one line of the file: a key holding '=', a line feed or a
// carriage return, or a value holding a line break, would let the caller's text set other
// keys (a value "x\nrunha=yes" sets runha).
inline bool KeyFitsOneLine(const char *szKey) { return std::strpbrk(szKey, "=\n\r") == nullptr; }
inline bool ValueFitsOneLine(const char *szValue) {
    return std::strpbrk(szValue, "\n\r") == nullptr;
}

// fprintf with a caller's two-string line format ("%s=%s\n"); the callers' contract.
int WriteKeyValueLine(FILE *pFile, const char *szFormat, const char *szKey,
                      const char *szValue);

// The key=value writer's copy of a file: every line of pIn to pOut, the first line of szKey
// replaced by szFormat(its key field, szValue) and its later lines dropped, the key's line
// appended when no line carries it. 0, or the code to record (0x0200, 0x0B00).
int CopySettingKey(FILE *pIn, FILE *pOut, const char *szFormat, const char *szKey,
                   const char *szValue);

// A scratch copy of a line, grown as longer lines come: for parsers that cut the line they
// look at while the line itself must stay whole.
class LineCopy {
public:
    // The copy of szLine's cbLine bytes and its terminator; NULL when it cannot be allocated
    // (the caller records 0x0200).
    char *Of(const char *szLine, std::size_t cbLine) {
        if (cbLine + 1 > capacity_) {
            copy_.reset(static_cast<char *>(std::malloc(cbLine + 1)));
            capacity_ = copy_ ? cbLine + 1 : 0;
            if (!copy_) {
                return nullptr;
            }
        }
        std::memcpy(copy_.get(), szLine, cbLine + 1);
        return copy_.get();
    }

private:
    vexo::UniqueMem<char> copy_;
    std::size_t capacity_ = 0;
};

// Whether a line (cbLine bytes) of a key=value file carries szKey: comments and lines
// without the key's text are passed at once, the others matched by KOVACFileLineKeyMatch on
// the scratch copy. 1 or 0; -1 when the copy cannot be allocated (the caller records 0x0200).
int LineCarriesKey(LineCopy &scratch, const char *szLine, std::size_t cbLine,
                   const char *szKey);
}  // namespace kovac

// ---- String hash ------------------------------------------------------------------------
// Four ints and the next-byte pointer; the buckets follow the header directly.
static_assert(sizeof(SZHASH) == 4 * sizeof(int) + sizeof(char *));
static_assert(offsetof(SZHASH, szNext) == 4 * sizeof(int));
static_assert(offsetof(SZHASH, rgBucket) == sizeof(SZHASH));
static_assert(sizeof(SZHASH_BUCKET) == 2 * sizeof(char *));

extern "C" {
// Bucket of key, or -1 when it is absent.
int KOVAISzHashLookup(const SZHASH *pHash, const char *szKey);
// Bucket where key is or would be stored, -1 when no bucket is free.
int KOVAISzHashSlot(const SZHASH *pHash, const char *szKey);
// Makes room for cbNeed more string bytes, growing the buckets at three-quarters load.
// 1 when the hash was rebuilt (bucket indexes changed), 0 when nothing moved, -1 on failure.
int KOVAISzHashReserve(SZHASH **ppHash, int cbNeed);
// Rebuilds *ppHash with the given bucket count and string capacity; 0 or -1.
int KOVAISzHashResize(SZHASH **ppHash, int nBuckets, int cbCapacity);
}

namespace kovac {
// ---- Files ------------------------------------------------------------------------------
// Opens a text file for reading (a link at the path followed): only a regular file.
// Returns 0, or the code to record (0x0900).
inline int OpenForReading(const char *szPath, vexo::UniqueFile &file) {
    file = vexo::OpenRegularForReading(szPath, vexo::kFollowLink);
    return file ? 0 : 0x0900;
}
}  // namespace kovac

// ---- Model probes -----------------------------------------------------------------------
namespace kovac {
// An answer about the model, asked once per process: later calls get the first answer.
// First calls that race may each ask; they find the same answer.
class AskedOnce {
public:
    template <typename Ask>
    int Get(Ask ask) {
        if (probed_.load(std::memory_order_acquire) == 0) {
            answer_.store(ask(), std::memory_order_relaxed);
            probed_.store(1, std::memory_order_release);
        }
        return answer_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<int> probed_{0};
    std::atomic<int> answer_{0};
};
}  // namespace kovac

// ---- Processes and credentials ----------------------------------------------------------
namespace kovac {
// Keeps errno as the caller had it on every return.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

// A read or write, tried up to three times while a signal interrupts it.
template <typename Call>
ssize_t RetryInterrupted(Call call) {
    ssize_t n = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        n = call();
        if (n != -1 || errno != EINTR) {
            break;
        }
    }
    return n;
}

// While alive, children of this process stay waitable: a SIGCHLD action with SA_NOCLDWAIT
// or SIG_IGN (inherited across exec) would let the kernel reap them, and their exit status
// would be lost. The flag (or SIG_IGN) is put back afterwards onto the action current then.
class ChildWaitGuard {
public:
    ChildWaitGuard();
    ChildWaitGuard(const ChildWaitGuard &) = delete;
    ChildWaitGuard &operator=(const ChildWaitGuard &) = delete;
    ~ChildWaitGuard();

private:
    bool active_ = false;
    bool ignore_ = false;     // it was SIG_IGN
    bool noCldWait_ = false;  // it carried SA_NOCLDWAIT
};

// KOVACProcFork with one descriptor kept open through flag 0x04 (-1: none).
pid_t ProcForkKeeping(int flags, int keepFd);

// The argument vector {szPath, szArg, ..., NULL} of a NULL-terminated variadic list, built
// before fork so the child only execs. NULL when it cannot be allocated (the caller records).
char **ArgvFromList(const char *szPath, const char *szArg, va_list ap);

// Async-signal-safe: standard input, output and error onto /dev/null.
void StdioToDevNull();

// An identity switch worked out before fork, so that the child only makes system calls.
struct CredentialPlan {
    std::vector<char> name;       // the user name, for the parent's log line
    uid_t uid = 0;
    gid_t gid = 0;
    bool effectiveOnly = false;
    std::vector<gid_t> groups;    // the user's supplementary groups
};

// The buffer for a reentrant passwd lookup, of the size the system suggests (16 KiB when it
// names none), in buf and *pcb; false, with the failed malloc logged, when it cannot be had.
bool AllocPasswdBuffer(vexo::UniqueMem<char> &buf, size_t *pcb);

// Async-signal-safe: takes uid and gid, the effective ids only or all three of each (group
// before user). 1 on success, 0 on failure.
int SwitchIds(uid_t uid, gid_t gid, bool effectiveOnly);

// The lookups of ResetCredentialsByExecutableNoCheck, with its log lines; false on failure.
bool PrepareCredentialsByExecutable(const char *szPath, int follow, CredentialPlan *plan);

// Async-signal-safe: switches to plan. 0 on success; else -1, and *setgroupsErrno is the
// errno of a failed setgroups (0 when a later step failed, which the switch does not log).
int ApplyCredentialPlan(const CredentialPlan &plan, int *setgroupsErrno);

// The line ResetCredentialsNoCheck logs when the supplementary groups cannot be set.
void LogInitgroupsFailure(const char *szName, gid_t gid, int err);

// A close-on-exec pipe on which a child reports why it did not reach exec (or a step that
// failed on the way): the child only writes, the parent logs in its place once it has waited
// for the child. The parent's reads never block, so a copy of the write end that another
// thread's fork inherited cannot hold it up.
class ChildReport {
public:
    ChildReport() = default;
    ChildReport(const ChildReport &) = delete;
    ChildReport &operator=(const ChildReport &) = delete;
    ~ChildReport();
    bool Open();
    int WriteFd() const { return fds_[1]; }
    // Child: async-signal-safe.
    void Send(int what, int err) const;
    // Parent, right after fork.
    void CloseWriteEnd();
    // Parent: hands the read end over to the caller, who reads it with Next and closes it.
    int ReleaseReadFd();
    bool Next(int *what, int *err) const { return Next(fds_[0], what, err); }
    static bool Next(int readFd, int *what, int *err);

private:
    int fds_[2] = {-1, -1};
};
}  // namespace kovac

// ---- What the kernel holds of a file ---------------------------------------------------
namespace vexo {
// statx of szName at dirFd with flags (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH), never asking the
// filesystem (no sync, no attribute asked for), as a struct stat; where only the device
// number is told (FUSE without allow_other), no kind, no mode and an owner of -1. 0 or -1.
// *pMountId (when given): the mount's id, 0 where the kernel does not tell (before 5.8);
// *pMountRoot: 1 the root of a mount, 0 not, -1 not told.
int StatxCached(int dirFd, const char *szName, int flags, struct stat *pSt,
                std::uint32_t *pMountId = nullptr, int *pMountRoot = nullptr);
// The entry of mount id in the mount table (read again only after a change). 0, or -1 with
// errno (ENOENT: not listed).
int MountById(std::uint32_t id, MountEntry *pEntry);
// StatKnown, and whether the object is the root of a mount (as StatxCached tells it).
int StatKnown(int fd, struct stat *pSt, int *pMountRoot);
}  // namespace vexo
