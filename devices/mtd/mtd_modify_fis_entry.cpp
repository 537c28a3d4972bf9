// Rewrites one FIS record through the flash driver's FIS-entry request.
#include <cerrno>

#include "mtd_internal.h"

extern "C" int VEXOMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_UPDATE *pEntry) {
    if (szDevice == nullptr || pEntry == nullptr) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    // Opened read-write without MEMGETINFO: the request carries its own record and needs no
    // geometry.
    const vexo::UniqueFd fd = vexo::mtd::OpenReadWrite(VEXO_MTD_CALLER, szDevice);
    if (!fd) {
        return -1;
    }
    // Request takes a non-const pointer, so a local copy is handed to the driver and *pEntry
    // itself never is.
    FIS_ENTRY_UPDATE entry = *pEntry;
    if (vexo::mtd::Request(fd.get(), VEXO_MTD_FIS_ENTRY_SET, &entry) < 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__,
               szDevice, errno);
        return -1;
    }
    return 0;
}
