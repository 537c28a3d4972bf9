// Opening a fixed name in a directory that other users can write to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater_internal.h"

namespace updt {

int OpenSharedFile(const char *szPath, bool fCreate, bool fTruncate) {
    // O_NONBLOCK: a FIFO planted at the name must not hang the open; it is refused below.
    vexo::UniqueFd fd(::open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT && fCreate) {
        fd.reset(::open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!fd) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
    }
    if (fTruncate && ::ftruncate(fd.get(), 0) != 0) {
        return -1;
    }
    return fd.release();
}

bool Exists(const char *szPath) {
    struct stat st {};
    return ::lstat(szPath, &st) == 0;
}

}  // namespace updt
