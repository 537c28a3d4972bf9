// Puts the system's reboot program back, and on a running system poweroff and halt as its
// links again. Each name is replaced by a rename, never removed first, so it is present
// throughout; this also puts right a replacement that stopped half-way, whatever step it
// reached.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "reboot_internal.h"

namespace {

bool SameFile(const char *a, const char *b) {
    struct stat sa {}, sb {};
    return ::lstat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

extern "C" int UPDTRestoreRebootBinary(void) {
    if (!updt::Exists(SZF_SBIN_REBOOT_BAK)) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    // What a replacement cut off left under the temporary names.
    for (const char *name : {SZF_SBIN_REBOOT, SZF_SBIN_POWEROFF, SZF_SBIN_HALT}) {
        ::unlink(updt::RebootTempName(name).c_str());
    }
    // A replacement that stopped before the tool took the name left the system's program under
    // both names: a rename between them would change nothing.
    const bool restored = SameFile(SZF_SBIN_REBOOT_BAK, SZF_SBIN_REBOOT)
                              ? ::unlink(SZF_SBIN_REBOOT_BAK) == 0
                              : std::rename(SZF_SBIN_REBOOT_BAK, SZF_SBIN_REBOOT) == 0;
    if (!restored) {
        UPDT_LOG("failed to restore reboot binary.");
        return -1;
    }
    if (!updt::Exists(SZ_INITRD)) {
        updt::SyncSbin();
        return 0;
    }
    int status = updt::LinkInPlace(SZF_SBIN_REBOOT, SZF_SBIN_POWEROFF);
    if (status != 0) {
        UPDT_LOG("failed to restore poweroff.");
        return status;
    }
    status = updt::LinkInPlace(SZF_SBIN_REBOOT, SZF_SBIN_HALT);
    if (status != 0) {
        UPDT_LOG("failed to restore halt.");
        return status;
    }
    updt::SyncSbin();
    return 0;
}
