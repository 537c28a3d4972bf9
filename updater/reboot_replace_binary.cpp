// Puts the upgrade tool in the place of /sbin/reboot; poweroff and halt become real copies
// of the system's reboot program, so that they still power off.
#include <cstdio>
#include <unistd.h>

#include "reboot_internal.h"

extern "C" int UPDTReplaceRebootBinary(void) {
    // A second replacement would rename the upgrade tool over the saved system program.
    if (updt::Exists(SZF_SBIN_REBOOT_BAK) ||
        std::rename(SZF_SBIN_REBOOT, SZF_SBIN_REBOOT_BAK) != 0) {
        UPDT_LOG("failed to backup reboot binary.");
        return -1;
    }
    if (updt::Exists(SZ_INITRD)) {
        if (::unlink(SZF_SBIN_POWEROFF) != 0) {
            UPDT_LOG("failed to remove original poweroff.");
            return -1;
        }
        if (::unlink(SZF_SBIN_HALT) != 0) {
            UPDT_LOG("failed to remove original halt.");
            return -1;
        }
        int status = updt::RunPathCommand("/bin/cp -af", SZF_SBIN_REBOOT_BAK, SZF_SBIN_POWEROFF);
        if (status != 0) {
            UPDT_LOG("failed to create new poweroff.");
            return status;
        }
        status = updt::RunPathCommand("/bin/cp -af", SZF_SBIN_REBOOT_BAK, SZF_SBIN_HALT);
        if (status != 0) {
            UPDT_LOG("failed to create new halt.");
            return status;
        }
    }
    const int status = updt::RunPathCommand("/bin/cp -af", "updater", SZF_SBIN_REBOOT);
    if (status != 0) {
        UPDT_LOG("failed to create new reboot.");
        return status;
    }
    return 0;
}
