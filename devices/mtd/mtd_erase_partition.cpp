// Erases a whole MTD partition.
#include <cerrno>

#include "mtd_internal.h"

extern "C" int VEXOMTDErasePartition(const char *szDevice) {
    if (szDevice == nullptr) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    mtd_info_user info {};
    const vexo::UniqueFd fd = vexo::mtd::OpenWithGeometry(VEXO_MTD_CALLER, szDevice, &info);
    if (!fd) {
        return -1;
    }
    erase_info_user erase{0, info.size};
    if (vexo::mtd::Request(fd.get(), MEMERASE, &erase) < 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
