// Whose patch is this? The run executes and flashes files of the patch directory as root:
// only root's own files count, so another user's directory (a /tmp/upd@te anyone may make)
// or a file another user put into a patch directory never runs or reaches the flash.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "updater_flash.h"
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

}  // namespace

namespace updt {

bool PatchIsRootsOwn() {
    // The directory's mode is not looked at: a patch on a data volume may sit in a directory
    // its group or everybody may write; the rule on each file keeps others' files out.
    struct stat st {};
    if (::stat(".", &st) != 0 || st.st_uid != ::geteuid()) {
        UPDT_LOG("patch directory %s is not root's own, refused", gUpdt.szPatchDir);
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
