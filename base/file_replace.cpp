// Replacing a file through a temporary file beside it: the new content is complete and on
// disk, with the owner and mode the caller chose, before one rename puts it in place. A file
// that did not exist is published the same way, so a failure never removes the path itself.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "vexo_files.hpp"

namespace vexo {

int CreateTemporary(const char *szPath, int flags, mode_t mode, std::string &name) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        name = szPath;
        name += '.';
        for (unsigned char byte : random) {
            name += kChars[byte % (sizeof kChars - 1)];
        }
        const int fd =
            ::open(name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

int FileReplace::Open(const char *szTarget, mode_t createMode) {
    failed_ = FileStep::kOpen;
    if (std::strlen(szTarget) + 7 >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string name;
    UniqueFd fd(CreateTemporary(szTarget, O_WRONLY, createMode, name));
    if (!fd) {
        return -1;
    }
    temp_.reset(name);
    file_.reset(::fdopen(fd.get(), "w"));
    if (!file_) {
        return -1;
    }
    fd.release();
    target_ = szTarget;
    failed_ = FileStep::kNone;
    return 0;
}

int FileReplace::Prepare(bool setOwner, uid_t uid, gid_t gid, mode_t mode) {
    failed_ = FileStep::kWrite;
    if (!file_) {
        errno = EBADF;
        return -1;
    }
    if (std::fflush(file_.get()) != 0) {
        return -1;
    }
    const int fd = ::fileno(file_.get());
    // Owner before mode: a change of owner clears the set-id bits that the mode restores.
    if (setOwner && (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode & 07777) != 0)) {
        return -1;
    }
    if (::fsync(fd) != 0) {
        return -1;
    }
    if (std::fclose(file_.release()) != 0) {
        return -1;
    }
    return 0;
}

int FileReplace::Commit(uid_t uid, gid_t gid, mode_t mode) {
    return Prepare(true, uid, gid, mode) == 0 ? Publish(false) : -1;
}

int FileReplace::Commit() { return Prepare(false, 0, 0, 0) == 0 ? Publish(false) : -1; }

int FileReplace::CommitOver(uid_t uid, gid_t gid, mode_t mode) {
    return Prepare(true, uid, gid, mode) == 0 ? Publish(true) : -1;
}

int FileReplace::Publish(bool over) {
    failed_ = FileStep::kRename;
    int rc = std::rename(temp_.c_str(), target_.c_str());
    // A directory planted at a fixed name cannot be renamed over: it goes, and the rename
    // is tried again (a user who keeps recreating it gets a bounded number of tries).
    for (int attempt = 0; over && rc != 0 && attempt < 8; ++attempt) {
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) {
            break;
        }
        if (RemoveName(target_.c_str()) != 0) {
            return -1;
        }
        rc = std::rename(temp_.c_str(), target_.c_str());
    }
    if (rc != 0) {
        return -1;
    }
    temp_.release();
    failed_ = FileStep::kWrite;
    if (SyncParentDir(target_.c_str()) != 0) {
        return -1;
    }
    failed_ = FileStep::kNone;
    return 0;
}

std::string ParentDir(const char *szPath) {
    const char *pSlash = std::strrchr(szPath, '/');
    return pSlash == nullptr    ? std::string(".")
           : pSlash == szPath ? std::string("/")
                              : std::string(szPath, pSlash);
}

int SyncParentDir(const char *szPath) {
    UniqueFd fd(::open(ParentDir(szPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    // A filesystem that cannot sync a directory says EINVAL: there is nothing more to do.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        return -1;
    }
    return 0;
}

}  // namespace vexo
