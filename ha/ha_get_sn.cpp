// The cluster's serial number (or custom serial number) from the cluster configuration,
// with the device's own number when the configuration holds none.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace {
constexpr char kDeviceSerial[] = "/proc/sys/kernel/vexo_serial";
constexpr char kDeviceCustomSerial[] = "/proc/sys/kernel/vexo_custom_serial";
constexpr int kDeviceSerialBytes = 36;
}  // namespace

extern "C" int HAGetSN(int kind, char *szSerial, unsigned cbSize) {
    const ha::detail::PriorityBoost boost;
    // A size above INT_MAX is a negative one passed on: no buffer is that large.
    if (szSerial == nullptr || cbSize == 0 || cbSize > INT_MAX) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    const int type = kind == 0 ? HA_CONF_HA_SN : HA_CONF_HA_SN_CUSTOM;
    if (HAConfGet(type, 0, szSerial, static_cast<int>(cbSize)) == 0) {
        return 0;
    }
    HA_LOG(LOG_ERR, "Failed to get HA serial number from conf.");
    const vexo::UniqueFd fd(::open(kind == 0 ? kDeviceSerial : kDeviceCustomSerial, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        HA_LOG(LOG_ERR, "Failed to get serial number");
        return -1;
    }
    char szText[kDeviceSerialBytes] = {};
    if (::read(fd.get(), szText, sizeof szText) < 0) {
        HA_LOG(LOG_ERR, "Failed to get serial number");
        return -1;
    }
    szText[sizeof szText - 1] = '\0';
    std::size_t cch = std::strlen(szText);
    if (cch > 0 && szText[cch - 1] == '\n') {
        szText[--cch] = '\0';
    }
    if (cch < cbSize) {
        std::memcpy(szSerial, szText, cch + 1);
    } else {
        std::memset(szSerial, 0, cbSize);
        KOVAC_ERR_SET(0x0D00);
    }
    return 0;
}
