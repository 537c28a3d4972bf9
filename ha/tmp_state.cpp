// What the cluster client accepts from /tmp, where every user may create names.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace ha::detail {

bool TmpDirTrusted(const char *szPath) {
    struct stat st {};
    return szPath != nullptr && ::lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

FILE *TmpFileOpenForReading(const char *szPath) {
    vexo::UniqueFd fd(::open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        errno = EPERM;
        return nullptr;
    }
    // Reads of a regular file never wait; the flag only kept a FIFO from blocking the open.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return nullptr;
    }
    FILE *file = ::fdopen(fd.get(), "r");
    if (file != nullptr) {
        fd.release();
    }
    return file;
}

}  // namespace ha::detail
