// Bytes written over the start of an open file, whole or reported.
#include <unistd.h>

#include <cerrno>

#include "vexo_files.hpp"

namespace vexo {

int WriteAtStart(int fd, const void *pData, std::size_t cb) {
    const char *p = static_cast<const char *>(pData);
    std::size_t done = 0;
    while (done < cb) {
        const ssize_t n = ::pwrite(fd, p + done, cb - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace vexo
