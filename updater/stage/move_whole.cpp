// Moving a staged file or tree between the patch directory and the volume, either way, so
// that no final name ever holds a part of it. Within one filesystem a move is one rename;
// between two it is a copy under a temporary name beside the target, made durable, renamed
// into place and the directory synced, and only then is the source removed. A kill or power
// cut leaves the source whole, or the target whole, or both; never a part under either name.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "updater_internal.h"

namespace {

constexpr char kMovingSuffix[] = ".moving";

}  // namespace

// Puts szFrom at szTo in one rename: over a file there when replace is set (as mv -f does),
// never over anything when it is not.
int updt::Place(const char *szFrom, const char *szTo, bool replace) {
    if (replace) {
        return ::rename(szFrom, szTo);
    }
    if (::syscall(SYS_renameat2, AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL) {
        return -1;
    }
    // A filesystem without the flag: the name is checked first (both are root's alone).
    if (updt::Exists(szTo)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(szFrom, szTo);
}

namespace {

bool WriteAll(int fd, const char *pData, std::size_t cb) {
    while (cb > 0) {
        const ssize_t n = ::write(fd, pData, cb);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pData += n;
        cb -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file's bytes into a new file at szTemp with its mode, on disk before it returns.
int CopyFile(const char *szSource, const char *szTemp, const struct stat &st) {
    const vexo::UniqueFd in(::open(szSource, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const vexo::UniqueFd out(
        ::open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!in || !out) {
        return -1;
    }
    // sendfile where the kernel copies file to file; read and write where it cannot.
    bool kernelCopies = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t cb = 0;
        if (kernelCopies) {
            cb = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
            if (cb < 0 && (errno == EINVAL || errno == ENOSYS)) {
                kernelCopies = false;
                buffer.resize(1 << 20);
                continue;
            }
        } else {
            cb = ::read(in.get(), buffer.data(), buffer.size());
            if (cb > 0 && !WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(cb))) {
                return -1;
            }
        }
        if (cb == 0) {
            break;
        }
        if (cb < 0 && errno != EINTR) {
            return -1;
        }
    }
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0 ||
        ::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) {
        return -1;
    }
    return 0;
}

// The tree with its owners and modes under szTemp, every file and directory of it synced.
int CopyTree(const char *szSource, const char *szTemp) {
    if (KOVACProcExecl("/bin/cp", 0xBB, "-a", "--", szSource, szTemp,
                       static_cast<const char *>(nullptr)) != 0) {
        errno = EIO;
        return -1;
    }
    return updt::SyncWritten(szTemp);
}

// Both directories of a rename on disk: the new name, and the loss of the old one, which a
// filesystem that logs a synced directory alone (btrfs) would otherwise replay without.
int SyncBothDirs(const char *szSource, const char *szTarget) {
    return vexo::SyncParentDir(szTarget) == 0 && vexo::SyncParentDir(szSource) == 0 ? 0 : -1;
}

}  // namespace

namespace updt {

std::string MovingName(const char *szTarget) { return std::string(szTarget) + kMovingSuffix; }

int MoveWhole(const char *szSource, const char *szTarget, bool replace) {
    // What moves is on disk under its old name first: a rename never vouches for bytes that a
    // power cut could still take away, and a write error shows here on every kernel.
    if (SyncWritten(szSource) != 0) {
        UPDT_LOG("fail to sync %s [%m]", szSource);
        return -1;
    }
    // Within a filesystem the rename is whole at once, and on disk once both directories are.
    if (Place(szSource, szTarget, replace) == 0) {
        if (SyncBothDirs(szSource, szTarget) != 0) {
            UPDT_LOG("fail to sync the move of %s to %s [%m]", szSource, szTarget);
            return -1;
        }
        return 0;
    }
    if (errno != EXDEV) {
        return -1;
    }
    struct stat st {};
    if (::lstat(szSource, &st) != 0) {
        return -1;
    }
    // Between filesystems the copy needs the temporary name beside the target: a filesystem
    // mounted there is no leftover of ours, and nothing is moved through it.
    const std::string temp = MovingName(szTarget);
    if (Exists(temp.c_str()) && vexo::IsMountRoot(temp.c_str())) {
        UPDT_LOG("%s is a mount point: %s is not moved to %s beside it", temp.c_str(),
                 szSource, szTarget);
        errno = EBUSY;
        return -1;
    }
    if (ClearLeftover(temp.c_str()) != 0) {
        return -1;
    }
    int copied = -1;
    if (S_ISREG(st.st_mode)) {
        copied = CopyFile(szSource, temp.c_str(), st);
    } else if (S_ISDIR(st.st_mode)) {
        copied = CopyTree(szSource, temp.c_str());
    } else {
        errno = EINVAL;
    }
    if (copied != 0 || Place(temp.c_str(), szTarget, replace) != 0 ||
        vexo::SyncParentDir(szTarget) != 0) {
        const int err = errno;
        vexo::RemoveName(temp.c_str());
        errno = err;
        return -1;
    }
    // The target is whole on disk: only now does the source go. A tree's removal takes a
    // while and a cut can stop it halfway: the source leaves its name first, in one rename,
    // so that name never holds a part of it (the next run clears what is left at the other).
    const std::string leaving = MovingName(szSource);
    const char *szGoing = szSource;
    if (S_ISDIR(st.st_mode) && ClearLeftover(leaving.c_str()) == 0 &&
        ::rename(szSource, leaving.c_str()) == 0 && vexo::SyncParentDir(szSource) == 0) {
        szGoing = leaving.c_str();
    }
    if (vexo::RemoveName(szGoing) != 0) {
        UPDT_LOG("remove %s fail [%m]", szGoing);
    } else {
        vexo::SyncParentDir(szGoing);
    }
    return 0;
}

int ClearLeftover(const char *szPath) {
    if (vexo::RemoveName(szPath) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        return -1;
    }
    if (vexo::IsMountRoot(szPath)) {
        UPDT_LOG("%s is a mount point, no leftover of ours: left as it is", szPath);
    } else {
        UPDT_LOG("%s holds a mount point, no leftover of ours: left as it is", szPath);
    }
    errno = EBUSY;
    return 1;
}

namespace {

// The staged name (on the volume, or prepared there) that the patch's file szName, lstat st,
// is a second name of; "" when none is.
std::string StagedNameOf(const char *szName, const struct stat &st) {
    if (gUpdt.isGroupUpdate != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 2) {
        return "";
    }
    for (const staging::Output &o : staging::Outputs()) {
        if (o.szPatchName == nullptr || std::strcmp(szName, o.szPatchName) != 0) {
            continue;
        }
        for (const std::string &dir :
             {std::string(gUpdt.szVolume),
              std::string(gUpdt.szVolume) + "/" + staging::kPreparedDir}) {
            const std::string staged = dir + "/" + o.szName;
            struct stat there {};
            if (::lstat(staged.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
                there.st_ino == st.st_ino) {
                return staged;
            }
        }
    }
    return "";
}

}  // namespace

bool IsSecondNameOfStaged(const char *szName, const struct stat &st) {
    return !StagedNameOf(szName, st).empty();
}

void ClearMoveLeftovers() {
    std::vector<std::string> names;
    for (const staging::Output &o : staging::Outputs()) {
        if (o.szPatchName != nullptr) {
            names.push_back(MovingName((std::string(gUpdt.szPatchDir) + "/" + o.szPatchName).c_str()));
        }
    }
    // A group update stages nothing, and its volume is not checked: nothing of it is cleared.
    if (gUpdt.isGroupUpdate == 0) {
        for (const staging::Output &o : staging::Outputs()) {
            if (o.szPatchName != nullptr) {
                names.push_back(MovingName((std::string(gUpdt.szVolume) + "/" + o.szName).c_str()));
            }
        }
    }
    for (const std::string &name : names) {
        if (!Exists(name.c_str())) {
            continue;
        }
        const int cleared = ClearLeftover(name.c_str());
        if (cleared == 0) {
            UPDT_LOG("%s is the part of a move a killed run left: cleared", name.c_str());
        } else if (cleared < 0) {
            UPDT_LOG("remove %s fail [%m]", name.c_str());
        }
    }
    // The rename finished: the staged name alone stays, as the move meant.
    for (const staging::Output &o : staging::Outputs()) {
        if (o.szPatchName == nullptr) {
            continue;
        }
        const std::string name = std::string(gUpdt.szPatchDir) + "/" + o.szPatchName;
        struct stat st {};
        const std::string staged =
            ::lstat(name.c_str(), &st) == 0 ? StagedNameOf(o.szPatchName, st) : "";
        if (staged.empty()) {
            continue;
        }
        if (::unlink(name.c_str()) != 0) {
            UPDT_LOG("unlink %s fail [%m]", name.c_str());
            continue;
        }
        UPDT_LOG("%s is a second name of %s that a cut move left: cleared", name.c_str(),
                 staged.c_str());
        vexo::SyncParentDir(name.c_str());
    }
}

}  // namespace updt
