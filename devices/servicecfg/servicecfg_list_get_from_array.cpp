// The strings of an array member, added to a list without duplicates.
#include "servicecfg_internal.h"

extern "C" int VEXOServiceCfgListGetFromArray(json_object *pObj, const char *szKey,
                                              SZLIST **ppList) {
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    json_object *pArray = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &pArray) ||
        !json_object_is_type(pArray, json_type_array)) {
        return 0;
    }
    const size_t cItem = json_object_array_length(pArray);
    for (size_t i = 0; i < cItem; ++i) {
        json_object *pItem = json_object_array_get_idx(pArray, i);
        if (!json_object_is_type(pItem, json_type_string)) {
            continue;
        }
        const char *szItem = json_object_get_string(pItem);
        if (KOVACSzListFind(*ppList, szItem) < 0 && KOVACSzListAppend(ppList, szItem) < 0) {
            // Out of memory: the items added so far stay, the caller learns of the loss.
            return -1;
        }
    }
    return (*ppList)->nItem;
}
