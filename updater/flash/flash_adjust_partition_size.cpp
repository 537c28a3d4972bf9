// Moves erase blocks between MTD partitions when one is too small for its new image.

#include <climits>

#include "flash_internal.h"

bool updt::flash::BalancePlan() {
    for (int i = 0; i < gImageCount; ++i) {
        if (gImageTable[i].balance < 0) {
            // The write's own lines: the plan balances on its behalf.
            syslog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", "UPDTDoPatch", __LINE__);
            if (ErrUPDTAdjustPartitionSize(gImageTable, gImageCount) == -1) {
                syslog(LOG_ERR, "%s(%d): fail to resize", "UPDTDoPatch", __LINE__);
                return false;
            }
            return true;
        }
    }
    return true;
}

extern "C" int ErrUPDTAdjustPartitionSize(IMAGE_TABLE_ROW *rgRows, int nCount) {
    if (rgRows == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    // Balancing: each row short of blocks takes one at a time from the row with the most to
    // spare. The boot loader's partition never gives any, and a fixed partition cannot grow,
    // so one that is short fails the plan before anything moves.
    for (int i = 0; i < nCount;) {
        IMAGE_TABLE_ROW *row = &rgRows[i];
        if (row->balance >= 0) {
            ++i;
            continue;
        }
        if (UPDTIsFixedPartition(row->szName)) {
            UPDT_FN_LOG("negative balance");
            return -1;
        }
        int donor = -1;
        int32_t best = INT32_MIN;
        for (int j = 0; j < nCount; ++j) {
            if (j == i || UPDTIsFixedPartition(rgRows[j].szName) ||
                updt::flash::SameFisName(rgRows[j].szName, SZ_BOOT_LOADER_NAME)) {
                continue;
            }
            if (rgRows[j].balance > best) {
                best = rgRows[j].balance;
                donor = j;
            }
        }
        if (donor < 0 || best < 1) {
            UPDT_FN_LOG("negative balance");
            return -1;
        }
        --rgRows[donor].delta;
        --rgRows[donor].balance;
        ++row->delta;
        ++row->balance;
    }
    // Shifting: every row after a changed one moves by the blocks taken before it; every row
    // that moves or changes size is rewritten.
    int32_t shift = 0;
    for (int i = 0; i < nCount && rgRows[i].szName != nullptr; ++i) {
        IMAGE_TABLE_ROW *row = &rgRows[i];
        if (UPDTIsFixedPartition(row->szName) || (shift == 0 && row->delta == 0)) {
            continue;
        }
        row->fNeedUpdate = 1;
        row->ulStart += static_cast<uint32_t>(shift) * gEraseBlockSize;
        shift += row->delta;
        row->ulSize += static_cast<uint32_t>(row->delta) * gEraseBlockSize;
    }
    return 0;
}
