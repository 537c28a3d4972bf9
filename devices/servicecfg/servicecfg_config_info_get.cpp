// The list under a configuration-info key, read from the merged view.
#include "servicecfg_internal.h"

// Returns 0 both when the list was filled and when the holder member is absent. Strings are added
// to *ppList without duplicates, so items already in the caller's list stay.
extern "C" int VEXOServiceCfgConfigInfoGet(const char *szServ, SERVICECFG_KEY key,
                                           SZLIST **ppList) {
    if (szServ == nullptr || ppList == nullptr || *ppList == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    const vexo::devices::ServiceCfgInfoRow *pRow = vexo::devices::ServiceCfgInfoRowFind(key);
    if (pRow == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    vexo::devices::JsonPtr merged(VEXOServiceCfgRootObjectGet(szServ));
    if (!merged) {
        return -1;
    }
    if (!json_object_is_type(merged.get(), json_type_object)) {
        KOVAC_ERR_SET(0x4000);
        return -1;
    }
    json_object *pHolder = merged.get();
    if (pRow->szHolder != nullptr) {
        // A missing holder, such as no "init_job_map" for SERVICECFG_KEY_SYSV, means the key has
        // no list yet: nothing is added and 0 is returned.
        if (!json_object_object_get_ex(merged.get(), pRow->szHolder, &pHolder)) {
            return 0;
        }
        if (!json_object_is_type(pHolder, json_type_object)) {
            KOVAC_ERR_SET(0x4000);
            return -1;
        }
    }
    return VEXOServiceCfgListGetFromArray(pHolder, pRow->szKey, ppList) < 0 ? -1 : 0;
}
