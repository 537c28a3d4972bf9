// Opening the current version of a file that is about to be replaced whole, after finding
// which file that is when a symbolic link stands at the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kovac_internal.h"

namespace kovac {

namespace {

// A directory where someone other than us may create names (sticky /tmp and the like): a
// link there may have been planted to make us copy its target somewhere readable.
bool OthersMayWrite(const std::string &dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
           (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The path to rewrite: szPath itself, or the target of a link at szPath, resolved once, so
// that the link stays a link and its target is what changes. 0, or the code to record.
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
    const std::string dir = ParentDir(szPath);
    if (OthersMayWrite(dir)) {
        return 0x0900;
    }
    char link[PATH_MAX];
    const ssize_t cch = ::readlink(szPath, link, sizeof link);
    if (cch <= 0 || static_cast<std::size_t>(cch) >= sizeof link) {
        return 0x0900;
    }
    target = link[0] == '/' ? std::string(link, static_cast<std::size_t>(cch))
                            : dir + "/" + std::string(link, static_cast<std::size_t>(cch));
    // Only an existing regular file: a dangling link, a chain of links or a loop is refused
    // rather than followed further or made into a file.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0x0900;
    }
    return 0;
}

}  // namespace

int OpenForReplacing(const char *szPath, std::string &target, vexo::UniqueFile &file,
                     struct stat *pst) {
    if (const int rc = RewriteTarget(szPath, target); rc != 0) {
        return rc;
    }
    // O_NONBLOCK: a FIFO at the path must not hang us; it is refused below. O_NOFOLLOW: a
    // link that appeared since the target was found is not followed.
    vexo::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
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
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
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
