// Opening the current version of a file that is about to be replaced whole.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kovac_internal.h"

namespace kovac {

int OpenForReplacing(const char *szPath, vexo::UniqueFile &file, struct stat *pst) {
    // O_NONBLOCK: a FIFO at the path must not hang us; it is refused below.
    vexo::UniqueFd fd(::open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Only a missing file may be made anew; one that is there but cannot be read stays
        // exactly as it is: replacing it would lose what it holds.
        return errno == ENOENT ? 0 : 0x0900;
    }
    if (::fstat(fd.get(), pst) != 0) {
        return 0x2700;
    }
    // A directory, device or FIFO is no file to rewrite and must not be renamed over.
    if (!S_ISREG(pst->st_mode)) {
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
