// The one check of a directory in which root uses names (a patch, a volume it stages on,
// /tmp/ha, a mount point's directory): only root can change it, checked part by part down
// from "/" through the descriptors that are then used, so that no part can be swapped for a
// link or another user's directory between the check and the use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vexo_files.hpp"

namespace vexo {

namespace {

// The verdict on one part: kNone when only root can change it.
DirCheck::Fault Judge(const struct stat &st, bool stickyAllowed) {
    if (st.st_uid != 0) {
        return DirCheck::kOwner;
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && !(stickyAllowed && (st.st_mode & S_ISVTX) != 0)) {
        return DirCheck::kOthersWrite;
    }
    return DirCheck::kNone;
}

int Refuse(DirCheck *pCheck, DirCheck::Fault fault, const std::string &dir, int err,
           const struct stat *pst) {
    if (pCheck != nullptr) {
        pCheck->fault = fault;
        pCheck->dir = dir;
        pCheck->err = err;
        pCheck->uid = pst != nullptr ? pst->st_uid : 0;
        pCheck->mode = pst != nullptr ? (pst->st_mode & 07777) : 0;
    }
    errno = err;
    return -1;
}

}  // namespace

bool IsRootOnlyDir(const struct stat &st) {
    return S_ISDIR(st.st_mode) && Judge(st, false) == DirCheck::kNone;
}

int OpenRootOnlyDir(const char *szPath, unsigned rules, DirCheck *pCheck) {
    if (pCheck != nullptr) {
        *pCheck = DirCheck();
    }
    const std::string path = szPath != nullptr ? szPath : "";
    if (path.empty() || path[0] != '/') {
        return Refuse(pCheck, DirCheck::kOpen, path, EINVAL, nullptr);
    }
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    std::size_t pos = 0;
    for (;;) {
        struct stat st {};
        // Judged by what the kernel knows: a part on another user's FUSE mount is theirs,
        // whatever its server says.
        if (!dir || StatKnown(dir.get(), &st) != 0) {
            return Refuse(pCheck, DirCheck::kOpen, walked, errno, nullptr);
        }
        while (pos < path.size() && path[pos] == '/') {
            ++pos;
        }
        const bool last = pos >= path.size();
        const DirCheck::Fault fault =
            Judge(st, (rules & (last ? kStickyLast : kStickyAbove)) != 0);
        if (fault != DirCheck::kNone) {
            return Refuse(pCheck, fault, walked, EPERM, &st);
        }
        if (last) {
            return dir.release();
        }
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string part = path.substr(pos, end - pos);
        pos = end;
        walked += (walked.size() > 1 ? "/" : "") + part;
        // "." and ".." would leave the path that was checked by name.
        if (part == "." || part == "..") {
            return Refuse(pCheck, DirCheck::kOpen, walked, EINVAL, nullptr);
        }
        // O_NOFOLLOW with O_DIRECTORY: a link in the path fails; it is told apart from
        // another non-directory (ELOOP, not ENOTDIR).
        const int parent = dir.get();
        UniqueFd next(::openat(parent, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOTDIR) {
            struct stat link {};
            if (::fstatat(parent, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode)) {
                errno = ELOOP;
            } else {
                errno = ENOTDIR;
            }
        }
        const int err = errno;
        dir = std::move(next);
        errno = err;  // the open's, for the refusal above
    }
}

bool DirIsRootOnly(const char *szPath, unsigned rules) {
    return UniqueFd(OpenRootOnlyDir(szPath, rules)).get() >= 0;
}

}  // namespace vexo
