// Opening only a regular file. A FIFO at the path would block for ever, a device such as
// /dev/zero would be read until memory runs out, a directory would look like an empty file,
// and a link or a second name planted in /tmp would lead root's writes somewhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kovac_internal.h"
#include "vexo_files.hpp"

namespace vexo {

bool IsRootOwnFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

bool IsRootOnlyFile(const struct stat &st) {
    return IsRootOwnFile(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

constexpr unsigned kNoOthersWrite = kRootOnly & ~kRootOwn;

bool Refused(const struct stat &st, unsigned rules) {
    return !S_ISREG(st.st_mode) || ((rules & kRootOwn) != 0 && !IsRootOwnFile(st)) ||
           ((rules & kNoOthersWrite) != 0 && !IsRootOnlyFile(st));
}

// How often a name that changed between its judgement and its open is looked at again.
constexpr int kAttempts = 4;

// OpenRegularAt; with clear, a path whose name in a shared directory (/tmp) holds a
// filesystem another user mounted there has it taken off before the name is used.
int Open(int dirFd, const char *szName, int flags, unsigned rules, struct stat *pst, bool clear) {
    if (szName == nullptr || (flags & (O_CREAT | O_TRUNC)) != 0) {
        errno = EINVAL;
        return -1;
    }
    const int follow = (rules & kFollowLink) != 0 ? 0 : O_NOFOLLOW;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Root's file is judged by what the kernel knows before anything of it is opened: a
        // filesystem another user mounted is never asked anything, whatever it would answer.
        struct stat known {};
        if ((rules & kRootOwn) != 0) {
            const UniqueFd path(::openat(dirFd, szName, O_PATH | follow | O_CLOEXEC));
            int mountRoot = 0;
            if (!path || StatKnown(path.get(), &known, &mountRoot) != 0) {
                return -1;
            }
            if (clear && (mountRoot == 1 || (mountRoot < 0 && IsMountRoot(szName))) &&
                OthersMayWrite(ParentDir(szName).c_str())) {
                if (ClearFixedName(szName) != 0) {
                    return -1;
                }
                clear = false;
                --attempt;
                continue;
            }
            if (S_ISLNK(known.st_mode)) {
                errno = ELOOP;
                return -1;
            }
            if (Refused(known, rules)) {
                if (pst != nullptr) {
                    *pst = known;
                }
                errno = EPERM;
                return -1;
            }
        }
        // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
        UniqueFd fd(::openat(dirFd, szName, flags | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            return -1;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            return -1;
        }
        if ((rules & kRootOwn) != 0) {
            if (st.st_dev != known.st_dev || st.st_ino != known.st_ino) {
                continue;  // another file came to the name meanwhile
            }
            st.st_uid = known.st_uid;
        }
        if (Refused(st, rules)) {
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
    errno = EAGAIN;
    return -1;
}

}  // namespace

int OpenRegular(const char *szPath, int flags, unsigned rules, struct stat *pst) {
    return Open(AT_FDCWD, szPath, flags, rules, pst, true);
}

int OpenRegularAt(int dirFd, const char *szName, int flags, unsigned rules, struct stat *pst) {
    return Open(dirFd, szName, flags, rules, pst, false);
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
