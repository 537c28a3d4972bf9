// Locks or unlocks a whole MTD partition.
#include <cerrno>

#include "mtd_internal.h"

extern "C" int VEXOMTDILock(const char *szDevice, int fLock) {
    if (szDevice == nullptr) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    mtd_info_user info {};
    const vexo::UniqueFd fd = vexo::mtd::OpenWithGeometry(VEXO_MTD_CALLER, szDevice, &info);
    if (!fd) {
        return -1;
    }
    // Offset 0 over the size MEMGETINFO reported: the request always covers the whole partition,
    // never part of it.
    erase_info_user range{0, info.size};
    // Only 1 locks: any other value unlocks.
    if (vexo::mtd::Request(fd.get(), fLock == 1 ? MEMLOCK : MEMUNLOCK, &range) < 0) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

// Unlocking is VEXOMTDILock with fLock 0, which selects MEMUNLOCK.
extern "C" int VEXOMTDUnlock(const char *szDevice) { return VEXOMTDILock(szDevice, 0); }
