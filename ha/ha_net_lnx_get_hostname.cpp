// The system host name, cut at its first dot, read under the base library's host lock.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ha_internal.h"

namespace {
constexpr uint32_t kLockHost = 0x100;
constexpr uint32_t kLockHostSharedNonBlocking = kLockHost | 0x5;
constexpr int kLockTimeoutSeconds = 5;
}  // namespace

extern "C" int HANetLnxGetHostname(char *szHostname) {
    if (szHostname == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    if (KOVACFileLock(kLockHostSharedNonBlocking, kLockTimeoutSeconds) != 0) {
        KOVAC_ERR_SET(0x0400);
        return -1;
    }
    char szName[HA_HOSTNAME_BYTES] = {};
    // Cleared so that an ENAMETOOLONG seen afterwards comes from gethostname, which may report a
    // cut name that way even when it returns 0.
    errno = 0;
    const int rc = ::gethostname(szName, sizeof szName);
    // Saved before the unlock, which may change errno.
    const int err = errno;
    KOVACFileUnlock(kLockHost);
    if (rc != 0 || err == ENAMETOOLONG) {
        KOVAC_ERR_SET(0x8100);
        return -1;
    }
    // A cut name need not be terminated by gethostname.
    szName[sizeof szName - 1] = '\0';
    // "node1.lan" becomes "node1".
    if (char *pDot = std::strchr(szName, '.'); pDot != nullptr) {
        *pDot = '\0';
    }
    // At most HA_HOSTNAME_BYTES bytes, terminator included, reach the caller's buffer.
    std::memcpy(szHostname, szName, std::strlen(szName) + 1);
    return szName[0] != '\0' ? 1 : 0;
}
