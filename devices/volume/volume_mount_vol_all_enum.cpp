// Mounted volumes of a location mask: internal and expansion-unit volumes sorted by number,
// then USB and eSATA volumes in table order.
#include "vexodev.h"

extern "C" {

VOL_INFO *VEXOVolumeMountVolAllEnum(int firstOnly, int locMask, int flags) {
    if (locMask == 0) {
        locMask = VOL_LOC_INTERNAL;
    }
    VOL_INFO *list = nullptr;
    if ((locMask & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) != 0) {
        list = VEXOVolumeMountVolInfoEnum(firstOnly, flags);
    }
    int external = locMask & (VOL_LOC_USB | VOL_LOC_ESATA);
    if (external == 0) {
        return list;
    }
    VOL_TAB_FILTER filter = {VolumeTableLocationFilter, &external};
    VOL_TAB *table = nullptr;
    if (VEXOVolumeTableEnum(&table, &filter) != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to enum volume table");
        KOVAC_LOG(LOG_ERR, "Fail to enum external volume");
        return list;
    }
    // A failure here never loses the internal half.
    if (VEXOVolumeInfoListFromTable(&list, table, firstOnly, 0) != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        KOVAC_LOG(LOG_ERR, "Fail to enum external volume");
    }
    VEXOVolumeTableListFree(table);
    return list;
}

}  // extern "C"
