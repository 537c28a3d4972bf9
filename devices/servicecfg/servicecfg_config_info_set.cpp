// Replacing the list under a configuration-info key in the layer that the key belongs to.
#include "servicecfg_internal.h"

using vexo::devices::JsonPtr;

// Only the row's layer is read and written back whole, so other keys of that layer survive. A NULL
// or empty pList removes the key and leaves the holder in place.
extern "C" int VEXOServiceCfgConfigInfoSet(const char *szServ, SERVICECFG_KEY key,
                                           const SZLIST *pList) {
    if (szServ == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    const vexo::devices::ServiceCfgInfoRow *pRow = vexo::devices::ServiceCfgInfoRowFind(key);
    if (pRow == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    JsonPtr layer(VEXOServiceCfgRootObjectGetByType(szServ, pRow->layer));
    if (!layer) {
        KOVAC_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        KOVAC_ERR_SET(0x4000);
        return -1;
    }

    json_object *pHolder = layer.get();
    if (pRow->szHolder != nullptr) {
        // A holder that is missing or is not an object is replaced by an empty object, so a stray
        // scalar under the holder's name does not block the write; its old value is lost.
        if (!json_object_object_get_ex(layer.get(), pRow->szHolder, &pHolder) ||
            !json_object_is_type(pHolder, json_type_object)) {
            json_object_object_del(layer.get(), pRow->szHolder);
            pHolder = json_object_new_object();
            if (pHolder == nullptr ||
                json_object_object_add(layer.get(), pRow->szHolder, pHolder) != 0) {
                // This frees the new holder whether the allocation or the add failed;
                // json_object_put accepts NULL.
                json_object_put(pHolder);
                KOVAC_ERR_SET(0x0200);
                return -1;
            }
        }
    }

    // The key is deleted first, so a NULL or empty list leaves it absent rather than holding an
    // empty array.
    json_object_object_del(pHolder, pRow->szKey);
    if (pList != nullptr && pList->nItem > 0) {
        JsonPtr array(json_object_new_array_ext(pList->nItem));
        if (!array) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        for (int i = 0; i < pList->nItem; ++i) {
            const char *szItem = KOVACSzListGet(pList, i);
            json_object *pItem = json_object_new_string(szItem != nullptr ? szItem : "");
            if (pItem == nullptr || json_object_array_add(array.get(), pItem) != 0) {
                json_object_put(pItem);
                KOVAC_ERR_SET(0x0200);
                return -1;
            }
        }
        if (json_object_object_add(pHolder, pRow->szKey, array.get()) != 0) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        // The holder now owns the array's reference; releasing it keeps the JsonPtr from dropping
        // that reference a second time.
        array.release();
    }
    return VEXOServiceCfgRootObjectSet(szServ, layer.get(), pRow->layer) < 0 ? -1 : 0;
}
