// Paths of the three configuration layers of a service.
#include <cstdio>
#include <cstring>

#include "servicecfg_internal.h"

namespace vexo::devices {

bool ServiceCfgNameIsValid(const char *szServ) {
    if (szServ == nullptr || szServ[0] == '\0' || std::strchr(szServ, '/') != nullptr) {
        return false;
    }
    // "." and ".." would name the layer directory or its parent.
    return std::strcmp(szServ, ".") != 0 && std::strcmp(szServ, "..") != 0;
}

}  // namespace vexo::devices

extern "C" int VEXOServiceCfgConfigPathGet(SERVICECFG_TYPE type, const char *szServ, char *szPath,
                                           int cbPath) {
    KOVAC_CHECK_ARG(((void *)0) != szServ, -1);
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    KOVAC_CHECK_ARG(0 < cbPath, -1);
    // The directory creation behind a write runs with force as root: a name must never
    // lead out of its layer directory.
    KOVAC_CHECK_ARG(vexo::devices::ServiceCfgNameIsValid(szServ), -1);

    static constexpr const char *kLayerDir[] = {
        "/usr/vexo/etc/vexoservice.d/",
        "/usr/vexo/etc/vexoservice.override/",
        "/run/vexoservice/service/",
    };
    if (type < SERVICECFG_TYPE_MAIN || type > SERVICECFG_TYPE_RUNTIME) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    std::snprintf(szPath, static_cast<size_t>(cbPath), "%s%s.cfg", kLayerDir[type], szServ);
    return 0;
}
