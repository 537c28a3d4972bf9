// The mounted internal and expansion-unit volumes, sorted by number.
#include "vexodev.h"

extern "C" {

VOL_INFO *VEXOVolumeMountVolInfoEnum(int firstOnly, int flags) {
    int mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
    VOL_TAB_FILTER filter = {VolumeTableLocationFilter, &mask};
    VOL_TAB *table = nullptr;
    if (VEXOVolumeTableEnum(&table, &filter) != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to enum volume table");
        KOVAC_ERR_SET(0xF100);
        return nullptr;
    }
    VOL_INFO *list = nullptr;
    const int rc = VEXOVolumeInfoListFromTable(&list, table, firstOnly, flags);
    VEXOVolumeTableListFree(table);
    if (rc != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        KOVAC_ERR_SET(0x8300);
        return nullptr;
    }
    list = VolumeInfoListSort(list);
    // Callers of this list read the slot after it: a success clears it.
    KOVAC_ERR_SET(0x0000);
    return list;
}

}  // extern "C"
