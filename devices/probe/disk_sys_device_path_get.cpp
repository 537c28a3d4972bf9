/*
 * Writes the system disk's device path into the caller's buffer: /dev/md0 when RAID is supported,
 * otherwise /dev/sda1, cut by snprintf to fit cbLength.
 */
#include <cstdio>

#include "vexodev.h"

int VEXODiskSysDevicePathGet(char *szDevPath, int cbLength) {
    const int fRaid = KOVACConfSupportRaid();
    // A negative length would reach snprintf as a huge size.
    if (szDevPath == nullptr || cbLength <= 0) {
        KOVAC_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (fRaid) {
        snprintf(szDevPath, static_cast<size_t>(cbLength), "%s", "/dev/md0");
    } else {
        snprintf(szDevPath, static_cast<size_t>(cbLength), "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
