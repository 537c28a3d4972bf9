// Small functions the cluster client shares: bounded formatting, this machine's cluster
// host name, interface names, a process's executable, the safe-mode test and a line search.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace {

// The host-name file that counts: the one in /tmp only as root's regular file, never
// through a link or as a FIFO or device; otherwise the one under /var/lib/ha.
vexo::UniqueFile OpenHostnameFile() {
    if (vexo::UniqueFile file = vexo::OpenRegularForReading(SZF_HA_HOSTNAME_ORIGINAL_TMP, vexo::kRootOwn);
        file) {
        return file;
    }
    return vexo::UniqueFile(std::fopen(SZF_HA_HOSTNAME_ORIGINAL, "re"));
}

struct IfPrefix {
    const char *szPrefix;
    HA_IF_KIND kind;
};
// In this order: the first prefix that matches decides.
constexpr IfPrefix kIfPrefixes[] = {
    {"eth", HA_IF_KIND_ETH},
    {"bond", HA_IF_KIND_BOND},
    {"ovs_eth", HA_IF_KIND_OVS_ETH},
    {"ovs_bond", HA_IF_KIND_OVS_BOND},
};

}  // namespace

extern "C" {

int HASnprintf(char *szBuffer, int cbSize, const char *szFormat, ...) {
    if (cbSize < 0 || szFormat == nullptr || (szBuffer == nullptr && cbSize > 0)) {
        return -1;
    }
    va_list args;
    va_start(args, szFormat);
    const int n = std::vsnprintf(szBuffer, static_cast<size_t>(cbSize), szFormat, args);
    va_end(args);
    if (n < 0 || static_cast<unsigned>(n) >= static_cast<unsigned>(cbSize)) {
        return -1;
    }
    return n;
}

int HAGetLocalHostname(char *szHostname) {
    if (szHostname == nullptr) {
        HA_LOG(LOG_ERR, "Bad parameter.");
        return -1;
    }
    // An empty or unreadable first file does not lead to the second: the system name does.
    if (const vexo::UniqueFile file = OpenHostnameFile(); file) {
        char szLine[HA_HOSTNAME_BYTES] = {};
        if (std::fgets(szLine, sizeof szLine, file.get()) != nullptr && szLine[0] != '\0') {
            std::snprintf(szHostname, HA_HOSTNAME_BYTES, "%s", szLine);
            return 1;
        }
    }
    const int rc = HANetLnxGetHostname(szHostname);
    if (rc == 1) {
        return 1;
    }
    const char *szFile = KOVACErrFileGet();
    HA_LOG(LOG_ERR, "Failed to get hostname.[0x%04X %s:%d]", static_cast<unsigned>(KOVACErrGet()),
           szFile != nullptr ? szFile : "", KOVACErrLineGet());
    return rc;
}

int HAIfKindGet(const char *szName) {
    if (szName == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return HA_IF_KIND_OTHER;
    }
    for (const IfPrefix &p : kIfPrefixes) {
        if (std::strncmp(szName, p.szPrefix, std::strlen(p.szPrefix)) == 0) {
            return p.kind;
        }
    }
    return HA_IF_KIND_OTHER;
}

int HAIfParse(const char *szName, int rgResult[2]) {
    if (szName == nullptr || rgResult == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    rgResult[0] = HAIfKindGet(szName);
    if (rgResult[0] == HA_IF_KIND_OTHER) {
        KOVAC_ERR_SET(0xD900);
        return -1;
    }
    if (std::sscanf(szName, "%*8[a-z_]%2d", &rgResult[1]) != 1) {
        HA_LOG(LOG_ERR, "Failed to get index from %s", szName);
        return -1;
    }
    return 0;
}

int HAGetExePath(int pid, char *szBuffer, int cbSize) {
    if (szBuffer == nullptr || cbSize < 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    char szPath[1024];
    if (HASnprintf(szPath, sizeof szPath, "/proc/%d/exe", pid) == -1) {
        HA_LOG(LOG_ERR, "Failed to prepare exe path");
        return -1;
    }
    // Room is kept for a terminator, so the caller always gets a string.
    const ssize_t cch = cbSize > 1 ? ::readlink(szPath, szBuffer, static_cast<size_t>(cbSize - 1))
                                   : (errno = EINVAL, -1);
    if (cch < 0) {
        HA_LOG(LOG_ERR, "Failed to get file name: %m");
        return -1;
    }
    szBuffer[cch] = '\0';
    return 0;
}

int HAIsSafeMode(void) {
    const ha::detail::PriorityBoost boost;
    return HAIsRunning() == 1 ? KOVACFileIsRegular(SZF_HA_SAFEMODE) : 0;
}

int HAFileHasLine(const char *szPath, const char *szText) {
    if (szPath == nullptr || szText == nullptr) {
        return 0;
    }
    const vexo::UniqueFile file(std::fopen(szPath, "re"));
    if (!file) {
        return 0;
    }
    // A line longer than a piece is seen as several pieces.
    char szPiece[1024];
    while (std::fgets(szPiece, sizeof szPiece, file.get()) != nullptr) {
        char szTrimmed[1024] = {};
        KOVACStrTrim(szPiece, szTrimmed, nullptr);
        if (szTrimmed[0] != '\0' && std::strcmp(szTrimmed, szText) == 0) {
            return 1;
        }
    }
    return 0;
}

}  // extern "C"

std::string HAStringFormat(const char *szFormat, ...) {
    char szText[4096] = {};
    va_list args;
    va_start(args, szFormat);
    std::vsnprintf(szText, sizeof szText, szFormat, args);
    va_end(args);
    return szText;
}

std::string HAGetLocalHostnameString(void) {
    char szHostname[HA_HOSTNAME_BYTES] = {};
    if (HAGetLocalHostname(szHostname) != 1) {
        HA_LOG(LOG_ERR, "Failed to get hostname.");
    }
    return szHostname;
}
