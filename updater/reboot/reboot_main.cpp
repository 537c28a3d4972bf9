// Started under the name "reboot" (in the place of /sbin/reboot): the next power-on is
// scheduled and the machine powered off instead.
#include <cstdlib>
#include <cstring>

#include "reboot_internal.h"

extern "C" int UPDTRebootMain(const char *szPath) {
    if (szPath == nullptr) {
        UPDT_LOG("Invalid parameter.");
        return -1;
    }
    const char *szSlash = std::strrchr(szPath, '/');
    const char *szName = szSlash != nullptr ? szSlash + 1 : szPath;
    if (std::strcmp(szName, "reboot") != 0) {
        return 1;
    }
    // Without a power-on to come, powering off would leave the machine off for good.
    if (UPDTSchedulePowerOn() != 0) {
        return 0;
    }
    // What poweroff answers changes nothing here: the machine is going down.
    const int ignored = std::system(SZF_SBIN_POWEROFF);
    (void)ignored;
    return 0;
}
