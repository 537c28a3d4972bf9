// read() retried when a signal interrupts it.
#include <unistd.h>

#include "kovac.h"
#include "kovac_internal.h"

extern "C" ssize_t KOVACProcRead(int fd, void *buf, size_t len) {
    const kovac::ErrnoKeeper keepErrno;
    KOVAC_CHECK_ARG(fd >= 0 && ((void *)0) != buf && len != 0, -1);
    return kovac::RetryInterrupted([&] { return ::read(fd, buf, len); });
}
