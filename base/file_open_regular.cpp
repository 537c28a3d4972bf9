// Opening only a regular file. A FIFO at the path would block for ever, a device such as
// /dev/zero would be read until memory runs out, a directory would look like an empty file,
// and a link or a second name planted in /tmp would lead root's writes somewhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexo_files.hpp"

namespace vexo {

bool IsRootOwnFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

bool IsRootOnlyFile(const struct stat &st) {
    return IsRootOwnFile(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int OpenRegular(const char *szPath, int flags, unsigned rules, struct stat *pst) {
    return OpenRegularAt(AT_FDCWD, szPath, flags, rules, pst);
}

int OpenRegularAt(int dirFd, const char *szName, int flags, unsigned rules, struct stat *pst) {
    if (szName == nullptr || (flags & (O_CREAT | O_TRUNC)) != 0) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int follow = (rules & kFollowLink) != 0 ? 0 : O_NOFOLLOW;
    UniqueFd fd(::openat(dirFd, szName, flags | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        return -1;
    }
    constexpr unsigned kNoOthersWrite = kRootOnly & ~kRootOwn;
    const bool refused = !S_ISREG(st.st_mode) ||
                         ((rules & kRootOwn) != 0 && !IsRootOwnFile(st)) ||
                         ((rules & kNoOthersWrite) != 0 && !IsRootOnlyFile(st));
    if (refused) {
        // The caller's log line names what was refused.
        if (pst != nullptr) {
            *pst = st;
        }
        errno = EPERM;
        return -1;
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl == -1 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) == -1) {
        return -1;
    }
    if (pst != nullptr) {
        *pst = st;
    }
    return fd.release();
}

UniqueFile OpenRegularForReading(const char *szPath, unsigned rules) {
    UniqueFd fd(OpenRegular(szPath, O_RDONLY, rules));
    if (!fd) {
        return UniqueFile();
    }
    UniqueFile file(::fdopen(fd.get(), "r"));
    if (file) {
        fd.release();
    }
    return file;
}

}  // namespace vexo
