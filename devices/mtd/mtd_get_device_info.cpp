// The geometry of an MTD device (MEMGETINFO).
#include <cerrno>
#include <cstring>

#include "mtd_internal.h"

extern "C" int VEXOMTDGetDeviceInfo(const char *szDevice, void *pBuffer, int cbBuffer) {
    // A buffer smaller than mtd_info_user is refused; a larger one is accepted, and its bytes past
    // the structure end up zero.
    if (szDevice == nullptr || pBuffer == nullptr ||
        cbBuffer < static_cast<int>(sizeof(mtd_info_user))) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    const vexo::UniqueFd fd = vexo::mtd::OpenReadOnly(VEXO_MTD_CALLER, szDevice);
    if (!fd) {
        return -1;
    }
    // The whole buffer is zeroed before the request, so a caller whose ioctl failed finds zeros
    // rather than stale data.
    memset(pBuffer, 0, static_cast<size_t>(cbBuffer));
    mtd_info_user info {};
    if (vexo::mtd::Request(fd.get(), MEMGETINFO, &info) < 0) {
        VEXO_MTD_LOG("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    memcpy(pBuffer, &info, sizeof(info));
    return 0;
}
