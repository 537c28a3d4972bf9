// This node's role in the cluster filesystem, from the add-on package's configuration and
// the central-management join flag. Nothing is cached: every question reads both files.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vexodev.h"

namespace {

constexpr const char kGlusterConf[] = "/var/packages/Brackwell/etc/vexogluster.conf";
constexpr const char kInfoConf[] = "/etc/vexoinfo.conf";
constexpr int kIdSize = 64;
constexpr int kRoleSize = 8;
constexpr long kRoleMax = 15;

bool Joined() {
    return KOVACFileCheckKeyValue(kInfoConf, "join_zev_hxl", "yes", 0) == 1;
}

}  // namespace

extern "C" {

int VEXOGlusterConfGet(const char *szKey, char *szBuf, int cbBuf) {
    // The buffer is checked before it is zeroed; NULL with size 0 asks only for the length.
    if (szKey == nullptr || cbBuf < 0 || (szBuf == nullptr && cbBuf != 0)) {
        KOVAC_LOG(LOG_ERR, "Bad Parameter");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    if (KOVACFileIsRegular(kGlusterConf) != 1) {
        return 0;
    }
    if (szBuf != nullptr) {
        std::memset(szBuf, 0, static_cast<std::size_t>(cbBuf));
    }
    return KOVACFileGetKeyValue(kGlusterConf, szKey, szBuf, cbBuf, 0);
}

int VEXOGlusterRoleGet(void) {
    char role[kRoleSize] = {};
    int rc = VEXOGlusterConfGet("role", role, sizeof(role));
    if (rc <= 0) {
        return rc;
    }
    long value = std::strtol(role, nullptr, 10);
    return value >= 1 && value <= kRoleMax ? static_cast<int>(value) : 0;
}

int VEXOGlusterJoinedRoleGet(void) {
    if (!Joined()) {
        return 0;
    }
    char id[kIdSize] = {};
    int rc = VEXOGlusterConfGet("gluster_id", id, sizeof(id));
    if (rc <= 0) {
        return rc;
    }
    return VEXOGlusterRoleGet();
}

int VEXOGlusterIdGet(char *szBuf, int cbBuf) {
    if (!Joined()) {
        return 0;
    }
    int role = VEXOGlusterRoleGet();
    if (role <= 0) {
        return role;
    }
    if (szBuf == nullptr || cbBuf < kIdSize) {
        KOVAC_LOG(LOG_ERR, "Bad Parameter");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    return VEXOGlusterConfGet("gluster_id", szBuf, cbBuf);
}

int VEXOGlusterRoleTest(int mask) {
    int role = VEXOGlusterJoinedRoleGet();
    if (role <= 0) {
        return role;
    }
    return (role & mask) != 0 ? 1 : 0;
}

int VEXOGlusterIsStorageNode(void) {
    return VEXOGlusterRoleTest(GLUSTER_ROLE_STORAGE);
}

}  // extern "C"
