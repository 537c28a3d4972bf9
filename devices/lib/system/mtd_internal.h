// Helpers shared by the MTD flash sources.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "vexo_owners.hpp"
#include "vexodev.h"

// "%s(%d): " + text with the calling function's own name and the line.
#define VEXO_MTD_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace vexo::mtd {

// The MTD devices are opened for one job each; no child ever inherits them.
inline UniqueFd OpenReadOnly(const char *szDevice) {
    return UniqueFd(open(szDevice, O_RDONLY | O_CLOEXEC));
}
inline UniqueFd OpenReadWrite(const char *szDevice) {
    return UniqueFd(open(szDevice, O_RDWR | O_CLOEXEC));
}

// ioctl with a request number held as uint32_t (the number's top bit is set).
template <typename T>
int Request(int fd, uint32_t request, T *arg) {
    return ioctl(fd, static_cast<unsigned long>(request), arg);
}

}  // namespace vexo::mtd
