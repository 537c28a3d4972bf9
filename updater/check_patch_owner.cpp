// Whose patch is this? The run executes and flashes files of the patch directory as root,
// using them by name long after they were checked: only a directory no one but root can
// change counts, and in it only root's own files. So another user's directory (a
// /tmp/upd@te anyone may make), a directory others may write (where names can be created,
// renamed or swapped after the check) or a file another user put into the patch never runs
// or reaches the flash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "flash/updater_flash.h"
#include "updater_internal.h"

namespace {

// The files the run starts itself, besides the image tables' files.
constexpr const char *kStarted[] = {"updater_manutil", "uboot_do_upd.sh"};

// A file of the patch that is there must be root's own regular file with one name; one
// that is missing is for the step that uses it to find.
bool FileIsRootsOwn(const char *szName) {
    struct stat st {};
    if (::lstat(szName, &st) != 0) {
        return errno == ENOENT;
    }
    if (!vexo::IsRootOwnFile(st)) {
        UPDT_LOG("%s/%s is not root's own file, refused", gUpdt.szPatchDir, szName);
        return false;
    }
    return true;
}

// A directory on the way to the patch, or the patch directory itself, that only root can
// change: root's own, and writable by neither group nor others. Above the patch, a sticky
// directory (/tmp) may be writable: no one else can rename or remove root's names in it.
bool OnlyRootChanges(const struct stat &st, const std::string &dir, bool isPatchDir) {
    const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
    if (st.st_uid != 0) {
        UPDT_LOG("patch directory %s refused: %s is not root's own (owner %u, mode %04o)",
                 gUpdt.szPatchDir, dir.c_str(), static_cast<unsigned>(st.st_uid), mode);
        return false;
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (isPatchDir || (st.st_mode & S_ISVTX) == 0)) {
        UPDT_LOG("patch directory %s refused: %s may be written by others than root "
                 "(owner %u, mode %04o)",
                 gUpdt.szPatchDir, dir.c_str(), static_cast<unsigned>(st.st_uid), mode);
        return false;
    }
    return true;
}

// Walks the absolute patch directory down from "/", each part opened without following a
// link and checked through its own descriptor, and makes the very directory checked the
// working directory: a name swapped on the way between a check and a use is never used.
bool PatchDirIsRootsOnly() {
    const std::string path = gUpdt.szPatchDir;
    if (path.empty() || path[0] != '/') {
        UPDT_LOG("patch directory %s is not an absolute path, refused", gUpdt.szPatchDir);
        return false;
    }
    vexo::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    std::size_t pos = 0;
    for (;;) {
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0) {
            UPDT_LOG("patch directory %s refused: fail to open %s [%m]", gUpdt.szPatchDir,
                     walked.c_str());
            return false;
        }
        while (pos < path.size() && path[pos] == '/') {
            ++pos;
        }
        const bool last = pos >= path.size();
        if (!OnlyRootChanges(st, walked, last)) {
            return false;
        }
        if (last) {
            break;
        }
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string part = path.substr(pos, end - pos);
        pos = end;
        walked += (walked.size() > 1 ? "/" : "") + part;
        dir.reset(::openat(dir.get(), part.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (::fchdir(dir.get()) != 0) {
        UPDT_LOG("patch directory %s refused: fail to change into it [%m]", gUpdt.szPatchDir);
        return false;
    }
    return true;
}

}  // namespace

namespace updt {

bool PatchIsRootsOwn() {
    // Another user's run would find every root directory "not its own": say what is wrong.
    if (::geteuid() != 0) {
        UPDT_LOG("updater must run as root (effective user %u), refused",
                 static_cast<unsigned>(::geteuid()));
        return false;
    }
    if (!PatchDirIsRootsOnly()) {
        return false;
    }
    bool own = true;
    for (const char *szName : kStarted) {
        own = FileIsRootsOwn(szName) && own;
    }
    for (const IMAGE_TABLE_ROW &row : grgBootImageTable) {
        own = FileIsRootsOwn(row.szFile) && own;
    }
    for (const IMAGE_TABLE_ROW &row : grgMtdImageTable) {
        own = FileIsRootsOwn(row.szFile) && own;
    }
    return own;
}

}  // namespace updt
