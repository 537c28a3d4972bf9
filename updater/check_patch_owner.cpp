// Whose patch is this? The run executes, flashes, copies, checksums and stages files of the
// patch directory as root, and decides by others (VERSION, the markers), using them by name
// long after they were checked: only a directory no one but root can change counts, and in
// it only root's own files and directories that no one else may write. So another user's
// directory (a /tmp/upd@te anyone may make), a directory others may write (where names can
// be created, renamed or swapped after the check), or a file or directory of the patch that
// another user owns or may rewrite never runs, reaches the flash or is staged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "updater_internal.h"

namespace {

// How deep the patch's directories (packages/ and the like) are followed down: a deeper
// tree is no patch of ours.
constexpr int kMaxDepth = 16;

// The patch directory walked down from "/" (a sticky directory above it, as /tmp, may be
// writable by all), and the very directory checked made the working directory: a name
// swapped on the way between a check and a use is never used.
bool PatchDirIsRootsOnly(vexo::UniqueFd &dir) {
    if (gUpdt.szPatchDir[0] != '/') {
        UPDT_LOG("patch directory %s is not an absolute path, refused", gUpdt.szPatchDir);
        return false;
    }
    vexo::DirCheck check;
    dir.reset(vexo::OpenRootOnlyDir(gUpdt.szPatchDir, vexo::kStickyAbove, &check));
    if (!dir) {
        updt::LogRefusedDir("patch directory", gUpdt.szPatchDir, check);
        return false;
    }
    if (::fchdir(dir.get()) != 0) {
        UPDT_LOG("patch directory %s refused: fail to change into it [%m]", gUpdt.szPatchDir);
        return false;
    }
    return true;
}

// An entry refused, named with its owner and mode and the reason that holds: another user's,
// a second name, no regular file or directory (a link or a device), or root's own one that
// group or others may write.
void LogRefusedEntry(const std::string &name, const struct stat &st) {
    const unsigned uid = static_cast<unsigned>(st.st_uid);
    const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) {
        UPDT_LOG("%s/%s is no regular file, refused (owner %u, mode %04o)", gUpdt.szPatchDir,
                 name.c_str(), uid, mode);
    } else if (st.st_uid != 0 || (!dir && st.st_uid != ::geteuid())) {
        UPDT_LOG("%s/%s is not root's own %s, refused (owner %u, mode %04o)", gUpdt.szPatchDir,
                 name.c_str(), dir ? "directory" : "file", uid, mode);
    } else if (!dir && st.st_nlink != 1) {
        UPDT_LOG("%s/%s has %u names, refused (owner %u, mode %04o)", gUpdt.szPatchDir,
                 name.c_str(), static_cast<unsigned>(st.st_nlink), uid, mode);
    } else {
        UPDT_LOG("%s/%s may be written by others than root, refused (owner %u, mode %04o)",
                 gUpdt.szPatchDir, name.c_str(), uid, mode);
    }
}

// A second name of the file the staging moved onto the run's volume, root's own and closed to
// others but for that name: what a power cut left of the rename, no other's file. It goes
// before anything of the patch runs (ClearMoveLeftovers).
bool IsSecondNameLeftByACut(const char *szName, const struct stat &st) {
    struct stat one = st;
    one.st_nlink = 1;
    return vexo::IsRootOnlyFile(one) && updt::IsSecondNameOfStaged(szName, st);
}

// Every entry of the directory open at dirFd (named prefix, "" for the patch directory
// itself), and below: root's own regular files with one name and root's own directories,
// none of them writable by group or others; a link, FIFO, device or socket is no file of a
// patch. Each refusal is logged; the walk goes on, so that one run names every fault.
bool EntriesAreRootsOnly(int dirFd, const std::string &prefix, int depth) {
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    vexo::UniqueDir list(listFd >= 0 ? ::fdopendir(listFd) : nullptr);
    if (!list) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        UPDT_LOG("fail to list %s/%s [%m], refused", gUpdt.szPatchDir, prefix.c_str());
        return false;
    }
    bool own = true;
    while (const dirent *entry = ::readdir(list.get())) {
        const char *szName = entry->d_name;
        if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0) {
            continue;
        }
        // The flash step's own backups (b@ckup) are no file of the patch: their store
        // takes only root's own directory there, and says so itself.
        if (depth == 0 && std::strcmp(szName, szUPDTBackupDirName) == 0) {
            continue;
        }
        const std::string name = prefix.empty() ? szName : prefix + "/" + szName;
        // What the kernel holds, never asked of a filesystem mounted there.
        struct stat st {};
        if (vexo::LstatCachedAt(dirFd, szName, &st) != 0) {
            UPDT_LOG("fail to examine %s/%s [%m], refused", gUpdt.szPatchDir, name.c_str());
            own = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            vexo::UniqueFd sub(
                ::openat(dirFd, szName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (!sub || vexo::StatKnown(sub.get(), &opened) != 0 || !vexo::IsRootOnlyDir(opened)) {
                LogRefusedEntry(name, sub ? opened : st);
                own = false;
                continue;
            }
            if (depth >= kMaxDepth) {
                UPDT_LOG("%s/%s lies too deep, refused", gUpdt.szPatchDir, name.c_str());
                own = false;
                continue;
            }
            own = EntriesAreRootsOnly(sub.get(), name, depth + 1) && own;
            continue;
        }
        // A regular file is judged through the descriptor it is opened with.
        struct stat opened = st;
        const vexo::UniqueFd file(
            S_ISREG(st.st_mode)
                ? vexo::OpenRegularAt(dirFd, szName, O_RDONLY, vexo::kRootOnly, &opened)
                : -1);
        if (!file && !(depth == 0 && IsSecondNameLeftByACut(szName, opened))) {
            LogRefusedEntry(name, opened);
            own = false;
        }
    }
    return own;
}

}  // namespace

namespace updt {

void LogRefusedDir(const char *szWhat, const char *szPath, const vexo::DirCheck &check) {
    const unsigned uid = static_cast<unsigned>(check.uid);
    const unsigned mode = static_cast<unsigned>(check.mode);
    switch (check.fault) {
        case vexo::DirCheck::kOwner:
            UPDT_LOG("%s %s refused: %s is not root's own (owner %u, mode %04o)", szWhat,
                     szPath, check.dir.c_str(), uid, mode);
            break;
        case vexo::DirCheck::kOthersWrite:
            UPDT_LOG("%s %s refused: %s may be written by others than root (owner %u, "
                     "mode %04o)",
                     szWhat, szPath, check.dir.c_str(), uid, mode);
            break;
        default:
            UPDT_LOG("%s %s refused: fail to open %s [%s]", szWhat, szPath, check.dir.c_str(),
                     std::strerror(check.err));
            break;
    }
}

bool EnterPatchDir() {
    // A directory on another user's FUSE mount is theirs, whatever its server says, and is
    // refused before anything asks it anything (a change into it would ask their server).
    const vexo::UniqueFd dir(::open(gUpdt.szPatchDir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (dir && vexo::StatKnown(dir.get(), &st) == 0 && st.st_uid != 0) {
        vexo::DirCheck check;
        check.fault = vexo::DirCheck::kOwner;
        check.dir = gUpdt.szPatchDir;
        check.uid = st.st_uid;
        check.mode = st.st_mode & 07777;
        LogRefusedDir("patch directory", gUpdt.szPatchDir, check);
        return false;
    }
    if (!dir || ::fchdir(dir.get()) != 0) {
        const int err = errno;
        UPDT_LOG("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return false;
    }
    return true;
}

bool PatchIsRootsOwn() {
    // Another user's run would find every root directory "not its own": say what is wrong.
    if (::geteuid() != 0) {
        UPDT_LOG("updater must run as root (effective user %u), refused",
                 static_cast<unsigned>(::geteuid()));
        return false;
    }
    vexo::UniqueFd dir;
    return PatchDirIsRootsOnly(dir) && EntriesAreRootsOnly(dir.get(), "", 0);
}

}  // namespace updt
