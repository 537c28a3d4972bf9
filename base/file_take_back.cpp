// Root's fixed names in directories every user may write (/tmp, /run): what stands at the
// name counts only when it is root's own file with one name; anything else is replaced by a
// fresh file of root's in one rename, so root never writes through another user's link,
// FIFO or file, and no one can slip in between a removal and a creation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vexo_files.hpp"

namespace vexo {

namespace {

// How deep a planted directory tree is followed down before its removal gives up.
constexpr int kMaxDepth = 16;
// How often a name another user keeps recreating is taken again.
constexpr int kAttempts = 8;
// How often a lock is taken again after its name moved on to another file.
constexpr int kLockAttempts = 16;

// Whether the directory open at fd lies on the filesystem of the one open at parentFd: a
// filesystem mounted inside a tree is none of the tree's, and is never emptied with it.
bool OnFilesystemOf(int fd, int parentFd) {
    struct stat st;
    struct stat parent;
    if (::fstat(fd, &st) != 0 || ::fstat(parentFd, &parent) != 0) {
        return false;
    }
    if (st.st_dev != parent.st_dev) {
        errno = EBUSY;
        return false;
    }
    return true;
}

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
        if (!sub || !OnFilesystemOf(sub.get(), dirFd) || EmptyDirectory(sub.get(), depth + 1) != 0 ||
            ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) {
            rc = -1;
        }
    }
    return rc;
}

// Moves whatever stands at szPath (a tree too deep, or holding what cannot go) to a name
// beside it that no one can guess, so the fixed name is free again. NOREPLACE: nothing that
// already stands at the new name is ever replaced. 0 (the new name in *pAside when given),
// or -1 with errno.
int MoveAside(const char *szPath, std::string *pAside = nullptr) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        char szSuffix[32];
        std::snprintf(szSuffix, sizeof szSuffix, ".aside.%016llx",
                      static_cast<unsigned long long>(random));
        const std::string aside = std::string(szPath) + szSuffix;
        if (::renameat2(AT_FDCWD, szPath, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (pAside != nullptr) {
                *pAside = aside;
            }
            return 0;
        }
        if (errno == ENOENT) {
            return 0;  // gone meanwhile
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// The name still refers to the file open at fd (not another file put there since).
bool NameRefersTo(const char *szPath, int fd) {
    struct stat held;
    struct stat named;
    return ::fstat(fd, &held) == 0 && LstatCached(szPath, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The turn to replace a plant at a lock's name: an exclusive flock on its directory, taken
// only while something other than root's own file stands at the name. Any user may open the
// directory and hold that flock, so it is asked for without waiting, a bounded number of
// times; when another user keeps it, the replacement goes ahead without a turn (the name
// is still had, only two lockers arriving at that moment are not kept apart).
class ReplacementTurn {
public:
    explicit ReplacementTurn(const char *szPath) {
        struct stat st;
        if (LstatCached(szPath, &st) != 0 || IsRootOwnFile(st)) {
            return;
        }
        dir_.reset(::open(ParentDir(szPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int wait = 0; dir_ && wait < kTurnWaits; ++wait) {
            if (::flock(dir_.get(), LOCK_EX | LOCK_NB) == 0) {
                return;
            }
            ::usleep(kTurnPauseUs);
        }
        dir_.reset();
    }
    ReplacementTurn(const ReplacementTurn &) = delete;
    ReplacementTurn &operator=(const ReplacementTurn &) = delete;
    // Closing the directory ends the turn.

private:
    static constexpr int kTurnWaits = 200;
    static constexpr useconds_t kTurnPauseUs = 500;
    UniqueFd dir_;
};

// How much of the room a plant held is kept when it is taken over in place; the rest goes.
constexpr off_t kKeptRoom = 64 << 10;

// Makes the content of the file open for writing at fd unreadable as anything: line feeds,
// which every key=value reader skips and a record written at the start covers, over at most
// kKeptRoom of it (the rest is cut off), so that root's record then needs no new room. Where
// that cannot be done (a hole that needs room), the file is emptied. 0, or -1 with errno.
int Blank(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    const off_t size = st.st_size < kKeptRoom ? st.st_size : kKeptRoom;
    if (st.st_size > size && ::ftruncate(fd, size) != 0) {
        return -1;
    }
    char lines[4096];
    std::memset(lines, '\n', sizeof lines);
    for (off_t done = 0; done < size;) {
        const std::size_t cb = static_cast<std::size_t>(
            size - done < static_cast<off_t>(sizeof lines) ? size - done : sizeof lines);
        const ssize_t n = ::pwrite(fd, lines, cb, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ::ftruncate(fd, 0);
        }
        done += n;
    }
    return 0;
}

// chmod of the file open at the O_PATH descriptor fd (fchmod refuses such a descriptor);
// where /proc is missing, through szPath, which must then still refer to that file.
int ChmodOpen(int fd, const char *szPath, mode_t mode) {
    char szSelf[64];
    std::snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", fd);
    if (::chmod(szSelf, mode) == 0) {
        return 0;
    }
    if (errno != ENOENT || ::chmod(szPath, mode) != 0) {
        return -1;
    }
    if (!NameRefersTo(szPath, fd)) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

// Where no new file can be made beside the name (a full /tmp), another user's regular file
// with one name there is made root's in place: a rename would need a new inode, and removing
// it would free one for the next plant. Root's owner and mode come first, so that no one
// else can rename it away or open it for writing; then the processes that opened it while
// it was theirs are looked up. Its content is emptied either way (O_TRUNC), or blanked where
// the caller keeps the content, so nothing of theirs ever reads as root's. Returns the
// descriptor opened with access; -1 with errno: ETXTBSY when another process can still write
// it (named in *pHolder; the file is root's and emptied, or, where a lease of theirs holds
// up every write, moved aside: root's now, it cannot come back), EAGAIN when the name moved
// on meanwhile, EMLINK when it is no regular file with one name, else the failed step's.
int TakeOver(const char *szPath, const struct stat &before, int access, bool truncate,
             mode_t mode, FileHolder *pHolder) {
    if (!S_ISREG(before.st_mode) || before.st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    // O_PATH: nothing of the file is opened yet, so a lease of theirs holds up nothing here.
    const UniqueFd path(::open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!path || ::fstat(path.get(), &st) != 0) {
        if (errno == ENOENT) {
            errno = EAGAIN;
        }
        return -1;
    }
    if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        errno = EAGAIN;
        return -1;
    }
    if (::fchownat(path.get(), "", ::geteuid(), ::getegid(), AT_EMPTY_PATH) != 0) {
        return -1;
    }
    // Renamed away before it was root's: that file is root's now wherever it stands, and
    // the name is looked at again.
    if (!NameRefersTo(szPath, path.get())) {
        errno = EAGAIN;
        return -1;
    }
    if (ChmodOpen(path.get(), szPath, mode) != 0 || ::fstat(path.get(), &st) != 0) {
        return -1;
    }
    if (st.st_nlink != 1) {
        errno = EMLINK;  // linked elsewhere before it was root's
        return -1;
    }
    // Read-only, so that the lease the kernel answers with counts only the others' writers;
    // a lease of theirs refuses even that open, and is found through the name alone.
    FileHolder holder;
    int held;
    {
        const UniqueFd reader(::open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!reader && errno != EWOULDBLOCK) {
            return -1;
        }
        held = FindOtherHolder(reader ? reader.get() : path.get(), &holder);
    }
    // Without O_APPEND while it is blanked (a pwrite would append there); given back after.
    const int rwAccess = (access & O_ACCMODE) == O_RDONLY ? O_RDWR : (access & O_ACCMODE);
    struct stat opened;
    UniqueFd fd(OpenRegular(szPath, rwAccess, kRootOwn, &opened));
    if (fd && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        fd.reset();
        errno = EAGAIN;
    }
    const bool emptied = fd && (truncate ? ::ftruncate(fd.get(), 0) == 0 : Blank(fd.get()) == 0);
    if (held != 0) {
        // Held (or it cannot be told): whoever holds it may still write it, and the caller
        // says so. Nothing of theirs stays readable at the name meanwhile.
        fd.reset();
        if (!emptied) {
            (void)MoveAside(szPath);
        }
        if (pHolder != nullptr) {
            *pHolder = holder;
        }
        errno = ETXTBSY;
        return -1;
    }
    if (!emptied || ((access & O_APPEND) != 0 &&
                     ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_APPEND) != 0)) {
        return -1;
    }
    return fd.release();
}

// What cannot be taken over in place goes aside all the same, never removed (which would
// free an inode for the next plant); a link, FIFO or socket is made root's first, so that in
// a sticky directory its owner can no longer move it back. 0, or -1 with errno.
int MoveAsideAsRoots(const char *szPath, const struct stat &before) {
    if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
        const UniqueFd path(::open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (path && ::fstat(path.get(), &st) == 0 && st.st_dev == before.st_dev &&
            st.st_ino == before.st_ino) {
            (void)::fchownat(path.get(), "", ::geteuid(), ::getegid(),
                             AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
        }
    }
    return MoveAside(szPath);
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
    const UniqueFd parent(::open(ParentDir(szPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || !OnFilesystemOf(dir.get(), parent.get())) {
        return -1;  // a mount point: the filesystem on it is left whole
    }
    if (EmptyDirectory(dir.get(), 0) == 0 && (::rmdir(szPath) == 0 || errno == ENOENT)) {
        return 0;
    }
    // A tree that cannot be removed still gives the name back.
    return MoveAside(szPath);
}

int TakeBackFixedName(const char *szPath, int flags, mode_t mode, FileHolder *pHolder) {
    const bool truncate = (flags & O_TRUNC) != 0;
    const int access = flags & (O_ACCMODE | O_APPEND);
    const mode_t safeMode = mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    struct stat dir;
    if (::stat(ParentDir(szPath).c_str(), &dir) != 0) {
        return -1;
    }
    // A filesystem another user mounted at the name is taken off first; root's own stays,
    // and the name is none to use.
    if (ClearFixedName(szPath) != 0) {
        return -1;
    }
    int lastErrno = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A fresh file: O_EXCL makes it ours, and never follows a link in the last part.
        UniqueFd fd(::open(szPath, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, safeMode));
        if (!fd && errno != EEXIST) {
            return -1;
        }
        if (!fd) {
            // Something stands there: root's own file is used as it is (the lstat keeps a
            // device or FIFO from being opened at all). Asked of the kernel alone, so that a
            // filesystem mounted there is never asked anything.
            struct stat before;
            if (LstatCached(szPath, &before) != 0) {
                lastErrno = errno;
                continue;  // gone meanwhile
            }
            // A filesystem mounted on the name since (a user's FUSE mount says what it likes
            // about its owner) is never written through, replaced or taken over: another
            // user's goes, root's own is refused.
            if (before.st_dev != dir.st_dev || IsMountRoot(szPath)) {
                if (ClearFixedName(szPath) != 0) {
                    return -1;
                }
                lastErrno = EBUSY;
                continue;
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
                    // No room for root's file (another user may have filled the
                    // directory): their file must not stand for root's all the same, and
                    // root keeps the name. Their regular file becomes root's in place;
                    // anything else goes aside (a rename needs no new inode and frees none
                    // for the next plant; it is removed only where it cannot be moved), and
                    // the next attempt finds the name free and makes root's file if it can.
                    const int createErrno = errno;
                    // (Their content stays until it is blanked: never a mode that runs it.)
                    const int taken =
                        TakeOver(szPath, before, access, truncate, safeMode & 0644, pHolder);
                    if (taken >= 0) {
                        return taken;
                    }
                    if (errno == EAGAIN) {
                        lastErrno = EBUSY;
                        continue;
                    }
                    if (errno != EMLINK) {
                        return -1;
                    }
                    if (MoveAsideAsRoots(szPath, before) != 0 && RemoveName(szPath) != 0) {
                        return -1;
                    }
                    lastErrno = createErrno;
                    continue;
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

int LockFixedName(const char *szPath, int flags, mode_t mode, int operation,
                  FileHolder *pHolder) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        UniqueFd fd;
        {
            // Two lockers that both saw a plant would each rename a file of their own over
            // the name, the second over the first one's lock: they replace it one at a time,
            // each deciding again what stands there.
            const ReplacementTurn turn(szPath);
            fd.reset(TakeBackFixedName(szPath, flags, mode, pHolder));
        }
        if (!fd) {
            return -1;
        }
        int rc = 0;
        while ((rc = ::flock(fd.get(), operation)) != 0 && errno == EINTR) {
        }
        const int lockErrno = errno;
        // Someone else who replaced a plant at the name may have put another file there
        // meanwhile: a lock on a file the name no longer refers to excludes no one.
        if (NameRefersTo(szPath, fd.get())) {
            if (rc != 0) {
                errno = lockErrno;
                return -1;
            }
            return fd.release();
        }
        // Closing drops the lock on the file that is no one's any more.
    }
    errno = EBUSY;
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

namespace {

// A name beside path that no one can guess, in the form MoveAside gives a plant.
bool PrivateName(const std::string &path, std::string *pName) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return false;
    }
    char szSuffix[32];
    std::snprintf(szSuffix, sizeof szSuffix, ".aside.%016llx",
                  static_cast<unsigned long long>(random));
    *pName = path + szSuffix;
    return true;
}

}  // namespace

int TakeBackFixedDir(const char *szPath, mode_t mode, MovedName *pMoved) {
    if (pMoved != nullptr) {
        *pMoved = MovedName();
    }
    const std::string path = szPath != nullptr ? szPath : "";
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
    if (path.empty() || path[0] != '/' || name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    // The directory that holds the name: root's down from "/"; a sticky one (/tmp) lets no
    // one else rename or remove root's names in it.
    const UniqueFd parent(OpenRootOnlyDir(ParentDir(path.c_str()).c_str(), kStickyAbove | kStickyLast));
    struct stat where {};
    if (!parent || ::fstat(parent.get(), &where) != 0) {
        return -1;
    }
    const int dirFd = parent.get();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string privatePath;
        if (!PrivateName(path, &privatePath)) {
            return -1;
        }
        const std::string privateName = privatePath.substr(slash + 1);
        if (::mkdirat(dirFd, privateName.c_str(), mode & 0755) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        UniqueFd mine(::openat(dirFd, privateName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        auto dropMine = [&] {
            const int err = errno;
            ::unlinkat(dirFd, privateName.c_str(), AT_REMOVEDIR);
            errno = err;
        };
        if (!mine) {
            dropMine();
            return -1;
        }
        // One rename puts root's directory at the name, whatever stands there; a mount there
        // fails it with EBUSY, never looked into.
        if (::renameat2(dirFd, privateName.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat old {};
            if (::fstatat(dirFd, privateName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
                if (IsRootOnlyDir(old)) {
                    // Root's own directory closed to others: back at the name, as it was.
                    if (::renameat2(dirFd, privateName.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) == 0) {
                        ::unlinkat(dirFd, privateName.c_str(), AT_REMOVEDIR);
                        mine.reset(::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    }
                } else if (pMoved != nullptr && !pMoved->moved) {
                    pMoved->moved = true;
                    pMoved->st = old;
                    pMoved->aside = privatePath;
                }
            }
        } else if (errno == ENOENT) {
            // Nothing there: root's directory takes the free name, unless someone was first.
            if (::renameat2(dirFd, privateName.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
                dropMine();
                if (errno == EEXIST || errno == ENOENT) {
                    continue;
                }
                return -1;
            }
        } else {
            dropMine();
            return -1;
        }
        // The name holds root's directory on the shared directory's own filesystem: checked
        // through the descriptor that is returned.
        struct stat held {}, named {};
        if (mine && ::fstat(mine.get(), &held) == 0 && IsRootOnlyDir(held) &&
            held.st_dev == where.st_dev &&
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return mine.release();
        }
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace vexo
