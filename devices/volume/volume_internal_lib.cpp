// VOL_INFO lists: built from volume table rows joined with their filesystem information,
// sorted by volume number, released.
#include <cstdlib>
#include <cstring>

#include "vexodev.h"
#include "vexodev_internal.h"

// The assertions pin the byte offsets of the VOL_INFO fields. pNext sits at 108 when pointers are
// 4 bytes and at 112 when they are 8 bytes, which need 8-byte alignment after the 4-byte field at
// 104.
static_assert(offsetof(VOL_INFO, fsType) == 12);
static_assert(offsetof(VOL_INFO, szDevPath) == 16);
static_assert(offsetof(VOL_INFO, hasFsInfo) == 48);
static_assert(offsetof(VOL_INFO, szMountPoint) == 52);
static_assert(offsetof(VOL_INFO, ullAvailBytes) == 88);
static_assert(offsetof(VOL_INFO, ullTotalBytes) == 96);
static_assert(offsetof(VOL_INFO, writable) == 104);
static_assert(offsetof(VOL_INFO, pNext) == (sizeof(void *) == 4 ? 108 : 112));

using vexo::devices::CopyTruncated;

extern "C" {

void VEXOVolumeInfoListFree(VOL_INFO *pList) { vexo::devices::FreeChain(pList); }

// Builds one VOL_INFO per table row and appends the new chain at the end of whatever *ppList
// already holds. New records are pushed in front, so they come out in reverse table order.
// firstOnly stops after the first record actually made, not after the first row read. A mount
// point that fails to parse, or a failed allocation, frees only the records made by this call and
// leaves *ppList unchanged.
int VEXOVolumeInfoListFromTable(VOL_INFO **ppList, const VOL_TAB *pTable, int firstOnly,
                                int flags) {
    if (ppList == nullptr) {
        KOVAC_LOG(LOG_ERR, "Bad parameters");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    VOL_INFO *made = nullptr;
    for (const VOL_TAB *row = pTable; row != nullptr; row = row->pNext) {
        auto *info = static_cast<VOL_INFO *>(std::calloc(1, sizeof(VOL_INFO)));
        if (info == nullptr) {
            KOVAC_LOG(LOG_ERR, "Fail to allocate. errno=%m");
            KOVAC_ERR_SET(0x0200);
            VEXOVolumeInfoListFree(made);
            return -1;
        }
        // Brick detection applies only to internal and expansion-unit rows. A -1 answer from the
        // check (an error) keeps the row.
        if ((row->location & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) != 0 &&
            (flags & VOL_INFO_KEEP_GLUSTER_BRICK) == 0 &&
            VEXOVolumeIsUsedByGlusterfs(row->szMountPoint) == 1) {
            std::free(info);
            continue;
        }
        VOL_PATH_INFO path{};
        // Only the result 1 counts as a parsed volume path; anything else aborts the whole call.
        if (VEXOVolumePathParse(row->szMountPoint, &path) != 1) {
            KOVAC_LOG(LOG_ERR, "Failed to parse volume path: %s", row->szMountPoint);
            std::free(info);
            VEXOVolumeInfoListFree(made);
            return -1;
        }
        FS_INFO *fs = nullptr;
        // Missing filesystem information is no failure. The record is kept with fsType -1, and
        // hasFsInfo and writable stay 0 from calloc.
        if (VEXOFSInfoGet(row->szMountPoint, &fs) < 0) {
            KOVAC_LOG(LOG_ERR, "Failed to get file system information: %s", row->szMountPoint);
            fs = nullptr;
        }
        info->number = path.number;
        info->kind = path.kind;
        info->container = row->container;
        CopyTruncated(info->szMountPoint, sizeof(info->szMountPoint), row->szMountPoint);
        CopyTruncated(info->szDevPath, sizeof(info->szDevPath), row->szDevPath);
        if (fs != nullptr) {
            info->hasFsInfo = 1;
            // A volume counts as writable only when its row is not crashed and its mount is not
            // read-only.
            info->writable =
                row->status != VOL_STATUS_CRASHED && fs->access != FS_ACCESS_RO ? 1 : 0;
            info->ullAvailBytes = fs->ullAvailBytes;
            info->ullTotalBytes = fs->ullTotalBytes;
            info->fsType = fs->fsType;
            VEXOFSInfoFree(fs);
        } else {
            info->fsType = -1;
        }
        info->pNext = made;
        made = info;
        if (firstOnly != 0) {
            break;
        }
    }
    // Walks to the null link that ends the caller's chain, which is ppList itself when that chain
    // is empty.
    VOL_INFO **tail = ppList;
    while (*tail != nullptr) {
        tail = &(*tail)->pNext;
    }
    *tail = made;
    return 0;
}

// Callers must use the returned head, since the first record can change. Lists of zero or one
// record come back as they are.
VOL_INFO *VolumeInfoListSort(VOL_INFO *pList) {
    if (pList == nullptr || pList->pNext == nullptr) {
        return pList;
    }
    // Exchange sort on the chain: the record at each position is swapped with every later
    // record of a smaller number, and the visit goes on after the displaced record.
    VOL_INFO *head = pList;
    for (VOL_INFO **pos = &head; (*pos)->pNext != nullptr; pos = &(*pos)->pNext) {
        VOL_INFO **visit = &(*pos)->pNext;
        while (*visit != nullptr) {
            VOL_INFO *a = *pos;
            VOL_INFO *b = *visit;
            // Only a strictly smaller number moves a record, so equal numbers never exchange.
            if (b->number >= a->number) {
                visit = &b->pNext;
                continue;
            }
            // Adjacent records are swapped by relinking three pointers; the general exchange would
            // make b point at itself here.
            if (a->pNext == b) {
                a->pNext = b->pNext;
                b->pNext = a;
                *pos = b;
            } else {
                // Records that are not adjacent trade places: b takes a's slot and a takes b's,
                // each with the other's successor.
                VOL_INFO *afterA = a->pNext;
                a->pNext = b->pNext;
                b->pNext = afterA;
                *pos = b;
                *visit = a;
            }
            // The visit goes on after a, now in b's old slot, while the smaller b at *pos is
            // compared against what remains. For {3,1,2}: 3 and 1 swap to 1,3,2, then 2 is not
            // smaller than 1. Position 1 then holds 3, which swaps with 2, giving 1,2,3.
            visit = &a->pNext;
        }
    }
    return head;
}

}  // extern "C"
