// Helpers shared by the MTD flash sources.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "vexo_owners.hpp"
#include "vexodev.h"

// "%s(%d): " + text with the calling function's own name and the line.
#define VEXO_MTD_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The public function a shared step logs for, and the line in it that asked for the step.
#define VEXO_MTD_CALLER (::vexo::mtd::Caller{__func__, __LINE__})

namespace vexo::mtd {

struct Caller {
    const char *szFunction;
    int nLine;
};

// ioctl with a request number held as uint32_t (the number's top bit is set).
template <typename T>
int Request(int fd, uint32_t request, T *arg) {
    return ioctl(fd, static_cast<unsigned long>(request), arg);
}

// The MTD devices are opened for one job each; no child ever inherits them. A failed open
// is logged as the caller's line; the descriptor is then empty.
inline UniqueFd OpenReadOnly(Caller caller, const char *szDevice) {
    UniqueFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", caller.szFunction,
               caller.nLine, errno);
    }
    return fd;
}
inline UniqueFd OpenReadWrite(Caller caller, const char *szDevice) {
    UniqueFd fd(open(szDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", caller.szFunction,
               caller.nLine, szDevice, errno);
    }
    return fd;
}

// OpenReadWrite, then the device's geometry (MEMGETINFO) into *pInfo for the erase and lock
// functions; either failure is logged as the caller's line and leaves the descriptor empty.
inline UniqueFd OpenWithGeometry(Caller caller, const char *szDevice, mtd_info_user *pInfo) {
    UniqueFd fd = OpenReadWrite(caller, szDevice);
    if (fd && Request(fd.get(), MEMGETINFO, pInfo) < 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d",
               caller.szFunction, caller.nLine, szDevice, errno);
        fd.reset();
    }
    return fd;
}

}  // namespace vexo::mtd
