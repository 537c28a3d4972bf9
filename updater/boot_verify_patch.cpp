// Verifying a boot image directory (the boot partition, or the recovery copy) against its
// own checksum file.
#include "updater_internal.h"

extern "C" {

int VEXOBootVerifyPatch(const char *szDir) {
    if (VEXOChecksumVerify(szDir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

}  // extern "C"
