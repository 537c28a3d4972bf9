// Puts the system's reboot program back, and on a running system poweroff and halt as its
// links again.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "reboot_internal.h"

namespace {

// A name already gone counts as removed: a replacement that stopped half-way leaves some of
// them missing, and the restore is what puts things right after it.
bool Removed(const char *szPath) { return ::unlink(szPath) == 0 || errno == ENOENT; }

}  // namespace

extern "C" int UPDTRestoreRebootBinary(void) {
    if (!updt::Exists(SZF_SBIN_REBOOT_BAK)) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    if (!Removed(SZF_SBIN_REBOOT)) {
        UPDT_LOG("failed to remove replaced reboot.");
        return -1;
    }
    if (std::rename(SZF_SBIN_REBOOT_BAK, SZF_SBIN_REBOOT) != 0) {
        UPDT_LOG("failed to restore reboot binary.");
        return -1;
    }
    if (!updt::Exists(SZ_INITRD)) {
        return 0;
    }
    if (!Removed(SZF_SBIN_POWEROFF)) {
        UPDT_LOG("failed to remove replaced poweroff.");
        return -1;
    }
    if (!Removed(SZF_SBIN_HALT)) {
        UPDT_LOG("failed to remove replaced halt.");
        return -1;
    }
    int status = updt::RunPathCommand("/bin/ln -s", SZF_SBIN_REBOOT, SZF_SBIN_POWEROFF);
    if (status != 0) {
        UPDT_LOG("failed to restore poweroff.");
        return status;
    }
    status = updt::RunPathCommand("/bin/ln -s", SZF_SBIN_REBOOT, SZF_SBIN_HALT);
    if (status != 0) {
        UPDT_LOG("failed to restore halt.");
        return status;
    }
    return 0;
}
