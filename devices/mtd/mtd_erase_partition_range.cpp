// Erases a range of an MTD partition.
#include <cerrno>

#include "mtd_internal.h"

extern "C" int VEXOMTDErasePartitionRange(const char *szDevice, uint32_t ulStart,
                                          uint32_t ulLength) {
    if (szDevice == nullptr || ulLength == 0) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    mtd_info_user info {};
    const vexo::UniqueFd fd = vexo::mtd::OpenWithGeometry(VEXO_MTD_CALLER, szDevice, &info);
    if (!fd) {
        return -1;
    }
    // The end is tested as the room left after the start: start + length could wrap past
    // 4 GiB and look small.
    if (ulLength > info.size || ulStart >= info.size || ulLength > info.size - ulStart) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    erase_info_user erase{ulStart, ulLength};
    if (vexo::mtd::Request(fd.get(), MEMERASE, &erase) < 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
