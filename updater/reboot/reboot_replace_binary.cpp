// Puts the upgrade tool in the place of /sbin/reboot; poweroff and halt become real copies
// of the system's reboot program, so that they still power off. Every name stays present
// throughout: the system's program is kept under a second name (a hard link) before anything
// changes, and each new program takes its name by a rename. A failure puts back what this
// call changed; a run cut off is put right by the restore.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "reboot_internal.h"

namespace {

// Whether both names are the same file.
bool SameFile(const char *a, const char *b) {
    struct stat sa {}, sb {};
    return ::lstat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Back to the start: the names this call replaced are links to reboot again, the tool's
// copy goes, and the saved second name of the untouched system program goes.
void PutBack(bool poweroff, bool halt) {
    ::unlink(updt::RebootTempName(SZF_SBIN_REBOOT).c_str());
    if (poweroff) {
        updt::LinkInPlace(SZF_SBIN_REBOOT, SZF_SBIN_POWEROFF);
    }
    if (halt) {
        updt::LinkInPlace(SZF_SBIN_REBOOT, SZF_SBIN_HALT);
    }
    if (SameFile(SZF_SBIN_REBOOT, SZF_SBIN_REBOOT_BAK)) {
        ::unlink(SZF_SBIN_REBOOT_BAK);
    }
    updt::SyncSbin();
}

}  // namespace

extern "C" int UPDTReplaceRebootBinary(void) {
    // A second replacement would put the upgrade tool over the saved system program.
    if (updt::Exists(SZF_SBIN_REBOOT_BAK) || ::link(SZF_SBIN_REBOOT, SZF_SBIN_REBOOT_BAK) != 0) {
        UPDT_LOG("failed to backup reboot binary.");
        return -1;
    }
    // The tool first: it is the copy most likely to fail, and it changes no name yet.
    int status = updt::MakeBeside("/bin/cp -af", "updater", SZF_SBIN_REBOOT);
    if (status != 0) {
        UPDT_LOG("failed to create new reboot.");
        PutBack(false, false);
        return status;
    }
    if (updt::Exists(SZ_INITRD)) {
        status = updt::CopyInPlace(SZF_SBIN_REBOOT_BAK, SZF_SBIN_POWEROFF);
        if (status != 0) {
            UPDT_LOG("failed to create new poweroff.");
            PutBack(false, false);
            return status;
        }
        status = updt::CopyInPlace(SZF_SBIN_REBOOT_BAK, SZF_SBIN_HALT);
        if (status != 0) {
            UPDT_LOG("failed to create new halt.");
            PutBack(true, false);
            return status;
        }
    }
    if (updt::TakeName(SZF_SBIN_REBOOT) != 0) {
        UPDT_LOG("failed to create new reboot.");
        PutBack(updt::Exists(SZ_INITRD), updt::Exists(SZ_INITRD));
        return -1;
    }
    updt::SyncSbin();
    return 0;
}
