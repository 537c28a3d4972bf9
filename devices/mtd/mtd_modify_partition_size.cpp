// Moves and resizes a partition through the flash driver's partition-size request.
#include <cerrno>

#include "mtd_internal.h"

extern "C" int VEXOMTDModifyPartitionSize(const char *szDevice, uint32_t ulStart,
                                          uint32_t ulSize) {
    // Only the name is checked: ulStart and ulSize are passed as given, with no geometry read to
    // test them against, unlike the range erase.
    if (szDevice == nullptr) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    const vexo::UniqueFd fd = vexo::mtd::OpenReadWrite(VEXO_MTD_CALLER, szDevice);
    if (!fd) {
        return -1;
    }
    // Holds the start, then the size.
    MTD_PARTITION_SIZE request{ulStart, ulSize};
    if (vexo::mtd::Request(fd.get(), VEXO_MTD_PARTITION_SIZE_SET, &request) < 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice,
               errno);
        return -1;
    }
    return 0;
}
