// Writing a status record at the start of a file under an exclusive flock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {
constexpr int kRetries = 20;
constexpr useconds_t kRetryPauseUs = 337;
}  // namespace

extern "C" {

int UPDTWriteFileLocked(const char *szPath, const char *szText, int fRetry) {
    if (szPath == nullptr || szText == nullptr) {
        return -1;
    }
    // Opened in place (the content after the record stays) when it is root's own file; a
    // missing file, or anything another user put at the fixed name, gives way to a new one.
    // The lock counts only on the file the name refers to, so the record reaches the file
    // readers find.
    int tries = fRetry != 0 ? kRetries : 0;
    vexo::UniqueFd fd;
    for (;;) {
        fd.reset(vexo::LockFixedName(szPath, O_RDWR, 0644, LOCK_EX | LOCK_NB));
        if (fd) {
            break;
        }
        if (errno != EWOULDBLOCK) {
            UPDT_LOG("Failed to open %s: %m", szPath);
            return -1;
        }
        if (tries-- <= 0) {
            return -2;
        }
        ::usleep(kRetryPauseUs);
    }
    // The whole record reaches the file while the lock is held, so a reader with a shared
    // lock never sees half of it, and a failed write is reported, not lost.
    int result = 0;
    const std::size_t cb = std::strlen(szText);
    std::size_t done = 0;
    while (done < cb) {
        const ssize_t n = ::pwrite(fd.get(), szText + done, cb - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            result = -3;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closing releases the lock, after the last error could still be seen.
    if (fd.close() != 0) {
        result = -3;
    }
    return result;
}

}  // extern "C"
