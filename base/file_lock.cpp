// Takes a set of lock files of the thread's table, all or none.
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kovac.h"

namespace {

constexpr uint32_t kOperationBits = 0xFu;

bool IsLockOperation(uint32_t op) {
    return op == LOCK_SH || op == LOCK_EX || op == (LOCK_SH | LOCK_NB) ||
           op == (LOCK_EX | LOCK_NB);
}

// Opens a lock file for reading. The names are fixed and we run as root: a link planted in
// their place is never followed. Close-on-exec, so that no program started while the lock is
// held (through system() as well) keeps the lock alive after we release it.
FILE *OpenLockFile(const char *szPath) {
    const int fd = ::open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    FILE *file = ::fdopen(fd, "r");
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

}  // namespace

extern "C" int KOVACFileLock(uint32_t mask, int timeout) {
    const uint32_t op = mask & kOperationBits;
    // Any other operation would be refused by flock on every attempt (forever with -1), or,
    // for LOCK_UN, count as taken without locking anything.
    KOVAC_CHECK_ARG(IsLockOperation(op), -1);
    const uint32_t wanted = mask & ~kOperationBits;

    LOCK_TABLE_ENTRY *table = KOVACFileLockTableGet();
    if (KOVACFileLockCheckDir() != 0) {
        return -1;
    }

    // Attempts are 50 ms apart; the counter is in units of 10 ms.
    const int64_t limit = int64_t{100} * timeout;
    for (int64_t elapsed = 0; timeout == -1 || elapsed <= limit; elapsed += 5) {
        uint32_t touched = 0;
        uint32_t taken = 0;
        bool flockFailed = false;
        for (LOCK_TABLE_ENTRY *row = table; row->uBit != 0; ++row) {
            if ((wanted & row->uBit) == 0) {
                continue;
            }
            if (row->pFile != nullptr) {
                ++row->nNesting;
                touched |= row->uBit;
                // A shared lock cannot become exclusive without a window in which it is not
                // held at all: refuse rather than wait.
                if (row->nOperation == (LOCK_SH | LOCK_NB) && op == (LOCK_EX | LOCK_NB)) {
                    KOVACFileUnlock(touched);
                    KOVAC_ERR_SET(0x0400);
                    return -1;
                }
                taken |= row->uBit;
                continue;
            }
            FILE *file = OpenLockFile(row->szPath);
            if (file == nullptr) {
                continue;
            }
            row->pFile = file;
            row->nNesting = 1;
            touched |= row->uBit;
            if (::flock(fileno(file), static_cast<int>(op)) != 0) {
                KOVACFileUnlock(touched);
                flockFailed = true;
                break;
            }
            row->nOperation = static_cast<int>(op);
            taken |= row->uBit;
        }
        if (!flockFailed) {
            if (taken == wanted) {
                return 0;
            }
            KOVACFileUnlock(taken);
        }
        if (timeout == 0) {
            break;
        }
        if (timeout != -1 && elapsed + 5 > limit) {
            break;
        }
        ::usleep(50000);
    }
    KOVAC_ERR_SET(0x0400);
    return -1;
}
