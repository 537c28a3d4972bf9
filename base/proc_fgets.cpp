// fgets() retried when a signal interrupts it.
#include <cerrno>
#include <cstdio>

#include "kovac.h"
#include "kovac_internal.h"

extern "C" char *KOVACProcFgets(char *buf, int size, FILE *stream) {
    const kovac::ErrnoKeeper keepErrno;
    KOVAC_CHECK_ARG(((void *)0) != buf && ((void *)0) != stream && size > 0, nullptr);
    char *line = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        line = std::fgets(buf, size, stream);
        if (line != nullptr || errno != EINTR) {
            break;
        }
        // The interruption is not an error of the stream.
        std::clearerr(stream);
    }
    return line;
}
