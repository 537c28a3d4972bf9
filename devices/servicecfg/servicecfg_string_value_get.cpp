// A top-level string of a service's merged configuration.
#include <cstdio>

#include "servicecfg_internal.h"

// Returns 1 with the value copied, 0 when no layer has the key, and -1 on failure or a non-string
// value. A longer value is cut to cbBuffer-1 bytes: "pausing" in 6 bytes gives "pausi".
extern "C" int VEXOServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuffer,
                                            int cbBuffer) {
    if (szKey == nullptr || szServ == nullptr || szBuffer == nullptr || cbBuffer < 1) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    vexo::devices::JsonPtr merged(VEXOServiceCfgRootObjectGet(szServ));
    if (!merged) {
        return -1;
    }
    json_object *pValue = nullptr;
    if (!json_object_object_get_ex(merged.get(), szKey, &pValue)) {
        return 0;
    }
    if (!json_object_is_type(pValue, json_type_string)) {
        KOVAC_ERR_SET(0x4000);
        return -1;
    }
    std::snprintf(szBuffer, static_cast<size_t>(cbBuffer), "%s", json_object_get_string(pValue));
    return 1;
}
