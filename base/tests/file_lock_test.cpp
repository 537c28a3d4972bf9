/*
 * Tests KOVACFileLock and KOVACFileUnlock, which take flock locks on the files listed in the table
 * that KOVACFileLockTableGet returns, with one row per mask bit. A mask names rows in its high
 * bits and the flock operation in its low four bits, so 0x105 asks for row 0x100 with
 * LOCK_SH|LOCK_NB. Each row tracks its open file, a nesting count and the operation, and a lock is
 * dropped only when its count returns to zero. Test bodies run through RunWithPrivateRun and
 * report through CHILD_CHECK, while Holder supplies contention from another process.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "child_support.hpp"
#include "kovac.h"

// Every flock of this process (the library's too) goes through here, so that a test can
// count the attempts a lock takes: each attempt ends at its first refused flock.
std::atomic<int> gRefusedFlocks{0};

// Calls the system call directly because calling flock here would call this same function again.
extern "C" int flock(int fd, int operation) {
    const int rc = static_cast<int>(::syscall(SYS_flock, fd, operation));
    if (rc != 0) {
        ++gRefusedFlocks;
    }
    return rc;
}

namespace {

using vexo::test::Now;
using vexo::test::RunWithPrivateRun;

constexpr const char *kLockPw = "/run/vexosdk/lock/lock_pw";
constexpr const char *kLockHost = "/run/vexosdk/lock/lock_host";

// Finds the row for one bit by walking to the terminating row, whose uBit is 0; returns null for a
// bit that no row has.
const LOCK_TABLE_ENTRY *Row(uint32_t bit) {
    for (const LOCK_TABLE_ENTRY *row = KOVACFileLockTableGet(); row->uBit != 0; ++row) {
        if (row->uBit == bit) {
            return row;
        }
    }
    return nullptr;
}

// flock locks belong to open file descriptions: a fresh one conflicts even with our own.
bool CanLockExclusive(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A non-blocking request makes a held lock show as false at once instead of waiting.
    const bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return ok;
}

// Another process holding locks until told to let go.
class Holder {
public:
    // The child takes the locks, sends KOVACFileLock's result over ready, then blocks on release
    // until the parent closes its end. It then sleeps lingerMs and exits, which closes its files
    // and drops its locks. The parent closes the ends it does not use so that the child's read
    // ends at EOF once releaseFd_ is closed. If a pipe cannot be made, no child is forked and
    // held() stays false.
    explicit Holder(uint32_t mask, int lingerMs = 0) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            const int rc = KOVACFileLock(mask, 0);
            (void)!write(ready[1], &rc, sizeof rc);
            char c;
            (void)!read(release[0], &c, 1);
            usleep(static_cast<useconds_t>(lingerMs) * 1000);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        int rc = -1;
        // held_ is true only when a whole int arrived and its value was 0.
        held_ = read(ready[0], &rc, sizeof rc) == sizeof rc && rc == 0;
        close(ready[0]);
    }
    // Release comes first so the child can leave its read; waiting before that would never return.
    ~Holder() {
        Release();
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }
    void Release() {
        if (releaseFd_ >= 0) {
            close(releaseFd_);
            releaseFd_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool held_ = false;
};

TEST(FileLockTable, RowsInTakingOrderWithDistinctBits) {
    const LOCK_TABLE_ENTRY *table = KOVACFileLockTableGet();
    int rows = 0;
    uint32_t all = 0;
    for (const LOCK_TABLE_ENTRY *row = table; row->uBit != 0; ++row, ++rows) {
        EXPECT_EQ(all & row->uBit, 0u) << row->szPath;
        all |= row->uBit;
        EXPECT_EQ(std::string(row->szPath).rfind("/run/vexosdk/lock/lock_", 0), 0u);
        EXPECT_EQ(row->pFile, nullptr);
    }
    // The table has 28 rows, each with a different bit, and their union is 0xFFFFFFF0, which is
    // bits 4 to 31. So each of those bits has exactly one row and the low four bits belong to
    // none; the row after the last, index 28, has an empty path.
    EXPECT_EQ(rows, 28);
    EXPECT_EQ(all, 0xFFFFFFF0u);
    EXPECT_STREQ(table[0].szPath, "/run/vexosdk/lock/lock_vexoinfo");
    EXPECT_STREQ(table[4].szPath, kLockHost);
    EXPECT_STREQ(table[26].szPath, "/run/vexosdk/lock/lock_sshd_refernce");
    EXPECT_STREQ(table[28].szPath, "");
}

TEST(FileLock, NestedLockIsReleasedByTheLastUnlock) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        // Taking the same rows twice nests them: the host row counts 2, and one unlock only counts
        // down while the file stays open and locked. The second unlock closes the file.
        CHILD_CHECK(KOVACFileLock(0x105, 5) == 0);
        CHILD_CHECK(KOVACFileLock(0x105, 5) == 0);
        const LOCK_TABLE_ENTRY *host = Row(0x100);
        CHILD_CHECK(host->nNesting == 2 && host->nOperation == 5);
        CHILD_CHECK(KOVACFileUnlock(0x100) == 0);
        CHILD_CHECK(host->pFile != nullptr && host->nNesting == 1);
        CHILD_CHECK(!CanLockExclusive(kLockHost));
        CHILD_CHECK(KOVACFileUnlock(0x105) == 0);
        CHILD_CHECK(host->pFile == nullptr && host->nNesting == 0);
        CHILD_CHECK(CanLockExclusive(kLockHost));
    }));
}

TEST(FileLock, HeldSharedLockIsNeverUpgraded) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        CHILD_CHECK(KOVACFileLock(0x105, 5) == 0);
        const LOCK_TABLE_ENTRY *host = Row(0x100);
        // Exclusive non-blocking on a shared non-blocking hold: refused at once.
        CHILD_CHECK(KOVACFileLock(0x106 | 0x10, 5) == -1);
        CHILD_CHECK(KOVACErrGet() == 0x0400);
        CHILD_CHECK(host->nNesting == 1);
        CHILD_CHECK(Row(0x10)->pFile == nullptr);
        // Any other request on the held row only counts up; the lock stays shared.
        CHILD_CHECK(KOVACFileLock(0x102, 5) == 0);
        CHILD_CHECK(host->nNesting == 2 && host->nOperation == 5);
    }));
}

TEST(FileLock, ContendedLockFailsWithinItsTimeout) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        Holder holder(0x12);
        CHILD_CHECK(holder.held());
        struct Case {
            uint32_t mask;
            int timeout;
            int attempts;
            double minSeconds;
            double maxSeconds;
        };
        // The holder keeps row 0x10 exclusively, so every case fails. Attempts are 20 per second
        // of timeout plus one, so 1 s gives 21 and 3 s gives 61, and the timeout -2 gives none.
        const Case cases[] = {
            {0x16, 0, 1, 0.0, 0.5},    // one try
            {0x16, 1, 21, 0.9, 4.0},   // 21 tries 50 ms apart
            {0x16, 3, 61, 2.9, 8.0},
            {0x16, -2, 0, 0.0, 0.5},   // no try at all
            {0x116, 0, 1, 0.0, 0.5},   // lock_pw busy: lock_host must not stay held either
        };
        for (const Case &c : cases) {
            KOVACErrSet(0, nullptr, 0);
            gRefusedFlocks = 0;
            const double start = Now();
            CHILD_CHECK(KOVACFileLock(c.mask, c.timeout) == -1);
            const double took = Now() - start;
            CHILD_CHECK(gRefusedFlocks == c.attempts);
            CHILD_CHECK(KOVACErrGet() == 0x0400);
            CHILD_CHECK(took >= c.minSeconds && took <= c.maxSeconds);
            // In the 0x116 case, failing on row 0x10 also gives back the host row, so no row is
            // left open after any case.
            CHILD_CHECK(Row(0x10)->pFile == nullptr && Row(0x100)->pFile == nullptr);
        }
        CHILD_CHECK(CanLockExclusive(kLockHost));
    }));
}

TEST(FileLock, RetriesUntilTheHolderLetsGo) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        // The holder lingers 300 ms after release, so the first tries fail and KOVACFileLock must
        // keep retrying within its 5 s timeout until the holder exits.
        Holder holder(0x12, 300);
        CHILD_CHECK(holder.held());
        holder.Release();
        const double start = Now();
        CHILD_CHECK(KOVACFileLock(0x16, 5) == 0);
        CHILD_CHECK(Now() - start < 4.0);
        // The row records the operation of the request: 6, which is LOCK_EX|LOCK_NB.
        CHILD_CHECK(Row(0x10)->nOperation == 6);
    }));
}

TEST(FileLock, ThreadsOfOneProcessExcludeEachOther) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        // The other thread gets a different row from Row(0x10), so each thread has its own table.
        // The thread's own open of the lock file conflicts with this thread's hold, so its
        // non-blocking try fails.
        CHILD_CHECK(KOVACFileLock(0x12, 0) == 0);
        int rc = 0;
        const LOCK_TABLE_ENTRY *otherRow = nullptr;
        std::thread([&] {
            rc = KOVACFileLock(0x16, 0);
            otherRow = Row(0x10);
            CHILD_CHECK(otherRow->pFile == nullptr);
        }).join();
        CHILD_CHECK(rc == -1);
        CHILD_CHECK(otherRow != Row(0x10));
    }));
}

TEST(FileLock, MissingFilesAreCreatedReadOnly) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        // Locking one row creates the file of every row, each empty and with mode 0444, not only
        // the files of the rows asked for.
        CHILD_CHECK(KOVACFileLock(0x805, 0) == 0);
        for (const LOCK_TABLE_ENTRY *row = KOVACFileLockTableGet(); row->uBit != 0; ++row) {
            struct stat st {};
            CHILD_CHECK(lstat(row->szPath, &st) == 0 && S_ISREG(st.st_mode));
            CHILD_CHECK((st.st_mode & 07777) == 0444);
            CHILD_CHECK(st.st_size == 0);
        }
    }));
}

TEST(FileLock, WhatStandsInPlaceOfALockFileIsLeftAlone) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        CHILD_CHECK(vexo::test::WriteText("/run/victim", "keep", 0600));
        struct Case {
            const char *what;
            std::function<int()> plant;
        };
        const Case cases[] = {
            {"link to a file", [] { return symlink("/run/victim", kLockPw); }},
            {"dangling link", [] { return symlink("/run/created-through-link", kLockPw); }},
            {"directory", [] { return mkdir(kLockPw, 0755); }},
        };
        for (const Case &c : cases) {
            // Both calls clear whatever the previous case planted; one of them fails each time,
            // and that failure is ignored.
            unlink(kLockPw);
            rmdir(kLockPw);
            CHILD_CHECK(c.plant() == 0);
            KOVACErrSet(0, nullptr, 0);
            // With a link or a directory at lock_pw, the lock fails even with timeout -1, and
            // KOVACFileLockCheckDir fails too. Nothing is created through the dangling link, and
            // the other link's target keeps its content and mode and is not left locked.
            CHILD_CHECK(KOVACFileLock(0x16, -1) == -1);
            CHILD_CHECK(KOVACErrGet() == 0x0900);
            CHILD_CHECK(KOVACFileLockCheckDir() == -1);
            CHILD_CHECK(Row(0x10)->pFile == nullptr);
        }
        struct stat st {};
        CHILD_CHECK(lstat("/run/created-through-link", &st) != 0);
        CHILD_CHECK(stat("/run/victim", &st) == 0 && (st.st_mode & 07777) == 0600);
        CHILD_CHECK(vexo::test::ReadText("/run/victim") == "keep");
        CHILD_CHECK(CanLockExclusive("/run/victim"));
    }));
}

TEST(FileLock, MissingDirectoryFailsEveryLock) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        // After the lock directory is removed, the lock fails and the directory is not made again.
        CHILD_CHECK(rmdir("/run/vexosdk/lock") == 0);
        CHILD_CHECK(KOVACFileLock(0x105, 0) == -1);
        CHILD_CHECK(KOVACErrGet() == 0x0900);
        struct stat st {};
        CHILD_CHECK(stat("/run/vexosdk/lock", &st) != 0);
    }));
}

TEST(FileLock, UnknownOperationIsRefused) {
    // Each would make flock fail on every attempt (for ever with -1) or, LOCK_UN, count as
    // taken without locking anything.
    EXPECT_CHILD_OK(RunWithPrivateRun(
        [] {
            // Usable operations are LOCK_SH or LOCK_EX with optional LOCK_NB, that is 1, 2, 5 or
            // 6; each value tried here fails and opens nothing.
            for (const uint32_t op : {0u, 3u, 4u, 7u, 8u, 0xCu, 0xFu}) {
                KOVACErrSet(0, nullptr, 0);
                CHILD_CHECK(KOVACFileLock(0x100 | op, -1) == -1);
                CHILD_CHECK(KOVACErrGet() == 0x0D00);
                CHILD_CHECK(Row(0x100)->pFile == nullptr);
            }
        },
        30));
}

TEST(FileLock, ForkedChildHoldsNothingAndCannotReleaseTheParentsLocks) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        CHILD_CHECK(KOVACFileLock(0x105, 0) == 0);
        CHILD_CHECK(KOVACFileLock(0x12, 0) == 0);
        const pid_t pid = fork();
        // The forked child sees every row empty. Unlocking all rows there leaves the parent's
        // locks held, as the parent checks after the child exits.
        if (pid == 0) {
            int bad = 0;
            for (const LOCK_TABLE_ENTRY *row = KOVACFileLockTableGet(); row->uBit != 0; ++row) {
                bad += row->pFile != nullptr || row->nNesting != 0 || row->nOperation != 0;
            }
            KOVACFileUnlock(0xFFFFFFF0u);
            _exit(bad);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        CHILD_CHECK(Row(0x100)->nNesting == 1 && Row(0x10)->nNesting == 1);
        CHILD_CHECK(!CanLockExclusive(kLockHost));
        CHILD_CHECK(!CanLockExclusive(kLockPw));
    }));
}

TEST(FileLock, TableCloseForgetsEveryRowButItsOperation) {
    EXPECT_CHILD_OK(RunWithPrivateRun([] {
        CHILD_CHECK(KOVACFileLock(0x105, 0) == 0);
        CHILD_CHECK(KOVACFileLock(0x105, 0) == 0);
        // Closing the table drops the locks and zeroes each row's file and count, but the last
        // operation is kept.
        CHILD_CHECK(KOVACFileLockTableClose() == 0);
        const LOCK_TABLE_ENTRY *host = Row(0x100);
        CHILD_CHECK(host->pFile == nullptr && host->nNesting == 0 && host->nOperation == 5);
        CHILD_CHECK(CanLockExclusive(kLockHost));
    }));
}

}  // namespace
