// Replacing a file through a temporary file beside it: the new content is complete and on
// disk, with the old owner and mode, before one rename puts it in place. A file that did not
// exist is published the same way, so a failure never removes the path itself.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kovac_internal.h"

namespace kovac {

namespace {

// An exclusive new file "<path>.XXXXXX" created with mode (under the umask); -1 with errno.
int CreateTemporary(const char *szPath, mode_t mode, std::string &name) {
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
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

int FileReplace::Open(const char *szPath, mode_t createMode) {
    if (std::strlen(szPath) + 7 >= PATH_MAX) {
        return 0x0900;
    }
    std::string name;
    vexo::UniqueFd fd(CreateTemporary(szPath, createMode, name));
    if (!fd) {
        return 0x0900;
    }
    temp_.reset(name);
    file_.reset(::fdopen(fd.get(), "w"));
    if (!file_) {
        return 0x0900;
    }
    fd.release();
    target_ = szPath;
    return 0;
}

int FileReplace::Commit(uid_t uid, gid_t gid, mode_t mode) {
    if (!file_) {
        return 0x0B00;
    }
    const int fd = ::fileno(file_.get());
    // Owner before mode: a change of owner clears the set-id bits that the mode restores.
    if (std::fflush(file_.get()) != 0 || ::fchown(fd, uid, gid) != 0 ||
        ::fchmod(fd, mode & 07777) != 0) {
        return 0x0B00;
    }
    return Publish();
}

int FileReplace::Commit() {
    if (!file_ || std::fflush(file_.get()) != 0) {
        return 0x0B00;
    }
    return Publish();
}

int FileReplace::Publish() {
    if (::fsync(::fileno(file_.get())) != 0) {
        return 0x0B00;
    }
    if (std::fclose(file_.release()) != 0) {
        return 0x0B00;
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        return 0x2800;
    }
    temp_.release();
    if (SyncParentDir(target_.c_str()) != 0) {
        return 0x0B00;
    }
    return 0;
}

std::string ParentDir(const char *szPath) {
    const char *pSlash = std::strrchr(szPath, '/');
    return pSlash == nullptr    ? std::string(".")
           : pSlash == szPath ? std::string("/")
                              : std::string(szPath, pSlash);
}

int SyncParentDir(const char *szPath) {
    vexo::UniqueFd fd(::open(ParentDir(szPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    // A filesystem that cannot sync a directory says EINVAL: there is nothing more to do.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        return -1;
    }
    return 0;
}

int WriteKeyValueLine(FILE *pFile, const char *szFormat, const char *szKey,
                      const char *szValue) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::fprintf(pFile, szFormat, szKey, szValue);
#pragma GCC diagnostic pop
}

}  // namespace kovac
