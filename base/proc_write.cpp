// write() retried when a signal interrupts it.
#include <cerrno>
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"

// Retries write only when it fails with EINTR. Any byte count, a short one included, is returned
// as it is, and the rest of buf is not written here.
extern "C" ssize_t KOVACProcWrite(int fd, const void *buf, size_t len) {
    const kovac::ErrnoKeeper keepErrno;
    KOVAC_CHECK_ARG(fd >= 0 && ((void *)0) != buf && len != 0, -1);
    ssize_t n = -1;
    // At most three tries. If all three are interrupted, the last -1 is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Cleared so that the EINTR test below sees only this call's error.
        errno = 0;
        n = ::write(fd, buf, len);
        if (n != -1 || errno != EINTR) {
            break;
        }
    }
    return n;
}
