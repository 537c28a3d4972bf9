// Opening a text file for reading. Only a regular file is read: a FIFO at the path would
// block for ever, a device such as /dev/zero would be read until memory runs out, and a
// directory would look like an empty file.
#include <fcntl.h>
#include <sys/stat.h>

#include "kovac_internal.h"

namespace kovac {

int OpenForReading(const char *path, vexo::UniqueFile &file) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    vexo::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0x0900;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return 0x0900;
    }
    file.reset(::fdopen(fd.get(), "r"));
    if (!file) {
        return 0x0900;
    }
    fd.release();
    return 0;
}

}  // namespace kovac
