// Root's fixed names in directories every user may write (/tmp, /run): what stands at the
// name counts only when it is root's own file with one name; anything else is replaced by a
// fresh file of root's in one rename, so root never writes through another user's link,
// FIFO or file, and no one can slip in between a removal and a creation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vexo_files.hpp"

namespace vexo {

namespace {

// How deep a planted directory tree is followed down before its removal gives up.
constexpr int kMaxDepth = 16;
// How often a name another user keeps recreating is taken again.
constexpr int kAttempts = 8;

// Removes everything inside the directory open at dirFd; links are removed, never followed.
int EmptyDirectory(int dirFd, int depth) {
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    const int dupFd = ::dup(dirFd);
    if (dupFd < 0) {
        return -1;
    }
    UniqueDir dir(::fdopendir(dupFd));
    if (!dir) {
        ::close(dupFd);
        return -1;
    }
    int rc = 0;
    while (struct dirent *entry = ::readdir(dir.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != EISDIR && errno != EPERM) {
            rc = -1;
            continue;
        }
        UniqueFd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub || EmptyDirectory(sub.get(), depth + 1) != 0 ||
            ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) {
            rc = -1;
        }
    }
    return rc;
}

}  // namespace

int RemoveName(const char *szPath) {
    if (::unlink(szPath) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return -1;
    }
    struct stat st;
    if (::lstat(szPath, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = EPERM;
        return -1;
    }
    if (::rmdir(szPath) == 0 || errno == ENOENT) {
        return 0;
    }
    UniqueFd dir(::open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        return errno == ENOENT ? 0 : -1;
    }
    if (EmptyDirectory(dir.get(), 0) != 0) {
        return -1;
    }
    return ::rmdir(szPath) == 0 || errno == ENOENT ? 0 : -1;
}

int TakeBackFixedName(const char *szPath, int flags, mode_t mode) {
    const bool truncate = (flags & O_TRUNC) != 0;
    const int access = flags & (O_ACCMODE | O_APPEND);
    const mode_t safeMode = mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    int lastErrno = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A fresh file: O_EXCL makes it ours, and never follows a link in the last part.
        UniqueFd fd(::open(szPath, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, safeMode));
        if (!fd && errno != EEXIST) {
            return -1;
        }
        if (!fd) {
            // Something stands there: root's own file is used as it is (the lstat keeps a
            // device or FIFO from being opened at all).
            struct stat before;
            if (::lstat(szPath, &before) != 0) {
                lastErrno = errno;
                continue;  // gone meanwhile
            }
            if (IsRootOwnFile(before)) {
                struct stat st;
                fd.reset(OpenRegular(szPath, access, kRootOwn, &st));
                if (fd && (st.st_dev != before.st_dev || st.st_ino != before.st_ino)) {
                    fd.reset();
                    errno = EAGAIN;
                }
                if (!fd) {
                    lastErrno = errno;
                    continue;
                }
                if ((before.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                    ::fchmod(fd.get(), before.st_mode & 07777 &
                                           ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
                    return -1;
                }
            } else {
                // Anything else is replaced by root's new file in one rename; a directory
                // cannot be renamed over and goes first.
                if (S_ISDIR(before.st_mode)) {
                    if (RemoveName(szPath) != 0) {
                        return -1;
                    }
                    continue;
                }
                std::string temp;
                // (A marker opened for reading is made writable: O_EXCL needs no more.)
                const int tempAccess = (access & O_ACCMODE) == O_RDONLY ? (access | O_RDWR) : access;
                fd.reset(CreateTemporary(szPath, tempAccess, safeMode, temp));
                if (!fd) {
                    return -1;
                }
                if (::rename(temp.c_str(), szPath) != 0) {
                    lastErrno = errno;
                    ::unlink(temp.c_str());
                    fd.reset();
                    continue;
                }
            }
        }
        if (truncate && ::ftruncate(fd.get(), 0) != 0) {
            return -1;
        }
        return fd.release();
    }
    errno = lastErrno;
    return -1;
}

int OpenScratch(const char *szDir) {
    const int fd = ::open(szDir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    // No unnamed files on this filesystem: a random name made with O_EXCL, gone at once.
    std::string name = std::string(szDir) + "/.scratch.XXXXXX";
    UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
    if (!named) {
        return -1;
    }
    if (::unlink(name.c_str()) != 0) {
        return -1;
    }
    return named.release();
}

}  // namespace vexo
