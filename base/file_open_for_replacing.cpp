// Opening the current version of a file that is about to be replaced whole, after finding
// which file that is when a symbolic link stands at the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vexo_files.hpp"

namespace vexo {

namespace {

// The path to rewrite: szPath itself, or the target of a link at szPath, resolved once, so
// that the link stays a link and its target is what changes. 0, or -1 with errno.
int RewriteTarget(const char *szPath, std::string &target) {
    target = szPath;
    struct stat st;
    if (::lstat(szPath, &st) != 0) {
        // Nothing there yet: a new file is made (a failing directory fails later).
        return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
        return 0;
    }
    // A link in a directory others may write may have been planted to make us copy its
    // target somewhere readable, or rewrite a file of ours.
    const std::string dir = ParentDir(szPath);
    if (OthersMayWrite(dir.c_str())) {
        errno = ELOOP;
        return -1;
    }
    char link[PATH_MAX];
    const ssize_t cch = ::readlink(szPath, link, sizeof link);
    if (cch <= 0 || static_cast<std::size_t>(cch) >= sizeof link) {
        errno = cch < 0 ? errno : ENAMETOOLONG;
        return -1;
    }
    target = link[0] == '/' ? std::string(link, static_cast<std::size_t>(cch))
                            : dir + "/" + std::string(link, static_cast<std::size_t>(cch));
    // Only an existing regular file: a dangling link, a chain of links or a loop is refused
    // rather than followed further or made into a file.
    if (::lstat(target.c_str(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace

bool OthersMayWrite(const char *szDir) {
    // The owner as the kernel knows it: a directory on another user's FUSE mount is theirs,
    // whatever its server would say, and the server is never asked.
    const UniqueFd dir(::open(szDir, O_PATH | O_CLOEXEC));
    struct stat st;
    return !dir || StatKnown(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
           (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int OpenForReplacing(const char *szPath, std::string &target, UniqueFile &current,
                     struct stat *pst, FileStep *pStep) {
    *pStep = FileStep::kOpen;
    if (RewriteTarget(szPath, target) != 0) {
        return -1;
    }
    // No link is followed (one that appeared since the target was found is refused), and a
    // directory, device or FIFO is no file to rewrite and must not be renamed over.
    UniqueFd fd(OpenRegular(target.c_str(), O_RDONLY, 0, pst));
    if (!fd) {
        // Only a missing file may be made anew; one that is there but cannot be read stays
        // exactly as it is.
        if (errno == ENOENT) {
            *pStep = FileStep::kNone;
            return 0;
        }
        return -1;
    }
    current.reset(::fdopen(fd.get(), "r"));
    if (!current) {
        return -1;
    }
    fd.release();
    *pStep = FileStep::kNone;
    return 0;
}

}  // namespace vexo
