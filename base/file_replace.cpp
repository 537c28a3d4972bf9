// Replacing a file through a temporary file beside it: the new content is complete and on
// disk, with the old owner and mode, before one rename puts it in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kovac_internal.h"

namespace kovac {

int FileReplace::Open(const char *szPath) {
    char szTemp[4096];
    const int cch = std::snprintf(szTemp, sizeof szTemp, "%s.XXXXXX", szPath);
    if (cch < 0 || static_cast<std::size_t>(cch) >= sizeof szTemp) {
        return 0x0900;
    }
    vexo::UniqueFd fd(::mkostemp(szTemp, O_CLOEXEC));
    if (!fd) {
        return 0x0900;
    }
    temp_.reset(szTemp);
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
        ::fchmod(fd, mode & 07777) != 0 || ::fsync(fd) != 0) {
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

int SyncParentDir(const char *szPath) {
    const char *pSlash = std::strrchr(szPath, '/');
    std::string dir = pSlash == nullptr  ? std::string(".")
                      : pSlash == szPath ? std::string("/")
                                         : std::string(szPath, pSlash);
    vexo::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
