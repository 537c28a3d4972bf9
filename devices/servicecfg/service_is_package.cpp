// Whether a service belongs to an add-on package.
#include <cstring>

#include "servicecfg_internal.h"

extern "C" int VEXOServiceIsPackage(const char *szService) {
    KOVAC_CHECK_ARG(((void *)0) != szService, 0);
    char szValue[32] = {};
    return VEXOServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) == 1 &&
                   std::strcmp(szValue, "yes") == 0
               ? 1
               : 0;
}
