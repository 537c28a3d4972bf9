// The volume table /run/vexostorage/volumetab: one VOL_TAB per well-formed line, filtered by
// the caller. The table is only read.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vexodev.h"
#include "vexodev_internal.h"

// These checks fix the record layout at compile time: a field change that moves any of these
// offsets, or the size, fails the build.
static_assert(offsetof(VOL_TAB, szMountPoint) == 128);
static_assert(offsetof(VOL_TAB, status) == 256);
static_assert(offsetof(VOL_TAB, location) == 268);
static_assert(offsetof(VOL_TAB, pNext) == 272);
static_assert(sizeof(VOL_TAB) == 272 + sizeof(void *));

using vexo::devices::CodeOfName;
using vexo::devices::CopyTruncated;

namespace {

constexpr const char kVolumeTab[] = "/run/vexostorage/volumetab";
// A row is exactly six whitespace-separated words: device path, mount point, status, task,
// location, container.
constexpr int kColumns = 6;

// Tested in this order; any other word rejects the row.
constexpr vexo::devices::NameCode kLocations[] = {
    {"loc-internal", VOL_LOC_INTERNAL},
    {"loc-usb", VOL_LOC_USB},
    {"loc-esata", VOL_LOC_ESATA},
    {"loc-eunit", VOL_LOC_EUNIT},
};

// An unknown container word does not reject the row: CodeOfName falls back to VOL_CNR_OTHER.
constexpr vexo::devices::NameCode kContainers[] = {
    {"cnr-cross", VOL_CNR_CROSS},
    {"cnr-internal", VOL_CNR_INTERNAL},
    {"cnr-eunit", VOL_CNR_EUNIT},
};

// Fills row from the six tokens of a line; false when a column is missing or the location
// word is unknown.
bool ParseRow(const SZLIST *tokens, VOL_TAB *row) {
    // All six columns are fetched first, then checked in column order, so the log names the first
    // missing one.
    const char *col[kColumns];
    for (int i = 0; i < kColumns; ++i) {
        col[i] = KOVACSzListGet(tokens, i);
    }
    if (col[0] == nullptr) {
        KOVAC_LOG(LOG_DEBUG, "Fail to get dev path from volumetab column");
        return false;
    }
    if (col[1] == nullptr) {
        KOVAC_LOG(LOG_DEBUG, "Fail to get mount point from volumetab column");
        return false;
    }
    if (col[2] == nullptr) {
        KOVAC_LOG(LOG_DEBUG, "Fail to get status from volumetab column");
        return false;
    }
    if (col[3] == nullptr) {
        KOVAC_LOG(LOG_DEBUG, "Fail to get task from volumetab column");
        return false;
    }
    if (col[4] == nullptr) {
        KOVAC_LOG(LOG_DEBUG, "Fail to get location from volumetab column");
        return false;
    }
    if (col[5] == nullptr) {
        KOVAC_LOG(LOG_DEBUG, "Fail to get container type from volumetab column");
        return false;
    }
    CopyTruncated(row->szDevPath, sizeof(row->szDevPath), col[0]);
    CopyTruncated(row->szMountPoint, sizeof(row->szMountPoint), col[1]);
    // Only the exact words "crashed" and "building" count; any other word reads as normal status
    // and no task.
    row->status = std::string_view(col[2]) == "crashed" ? VOL_STATUS_CRASHED : VOL_STATUS_NORMAL;
    row->task = std::string_view(col[3]) == "building" ? VOL_TASK_BUILDING : VOL_TASK_NONE;
    row->container = CodeOfName(kContainers, col[5], VOL_CNR_OTHER);
    // The fallback 0 marks an unknown location word, which the check below turns into a rejected
    // row.
    row->location = CodeOfName(kLocations, col[4], 0);
    if (row->location == 0) {
        KOVAC_LOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", col[4]);
        return false;
    }
    return true;
}

bool EndsWithNewline(const char *s) {
    std::size_t n = std::strlen(s);
    return n > 0 && s[n - 1] == '\n';
}

}  // namespace

extern "C" {

void VEXOVolumeTableListFree(VOL_TAB *pList) { vexo::devices::FreeChain(pList); }

// Filter callback: pData points at an int mask of VOL_LOC_* bits, and a row is kept when its
// location shares a bit with it. A null pData gives mask 0, so every row is dropped; a null row
// aborts the enumeration.
int VolumeTableLocationFilter(VOL_TAB *pRow, void *pData) {
    if (pRow == nullptr) {
        return VOL_TAB_FILTER_ABORT;
    }
    int mask = pData != nullptr ? *static_cast<const int *>(pData) : 0;
    return (pRow->location & mask) != 0 ? VOL_TAB_FILTER_KEEP : VOL_TAB_FILTER_DROP;
}

// A missing table returns 0 without writing *ppList, as does no failure path, so callers must set
// it to nullptr first.
int VEXOVolumeTableEnum(VOL_TAB **ppList, const VOL_TAB_FILTER *pFilter) {
    using vexo::SzListOwner;

    if (ppList == nullptr || pFilter == nullptr || pFilter->pfnCallback == nullptr) {
        KOVAC_LOG(LOG_ERR, "Bad parameters");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    // A missing table is an empty table.
    if (KOVACFileIsRegular(kVolumeTab) != 1) {
        return 0;
    }
    SzListOwner lines(KOVACSzListAlloc(512));
    SzListOwner tokens(KOVACSzListAlloc(512));
    if (!lines || !tokens) {
        return -1;
    }
    if (KOVACFileReadLines(kVolumeTab, lines.addr()) != 0) {
        KOVAC_LOG(LOG_DEBUG, "Fail to open [%s]", kVolumeTab);
        return -1;
    }

    VOL_TAB *kept = nullptr;
    // Rows are prepended, so the list comes out in reverse file order.
    const int count = lines.get()->nItem;
    // A line too long for the line reader arrives in pieces; none of them is a row.
    bool inLongLine = false;
    for (int i = 0; i < count; ++i) {
        KOVACSzListReset(tokens.get());
        const char *line = KOVACSzListGet(lines.get(), i);
        if (line == nullptr) {
            KOVAC_LOG(LOG_DEBUG, "Null volume table row");
            continue;
        }
        // A final line without a newline still counts as complete. Example: pieces "abc" then
        // "def\n" give piece true for both (the second through inLongLine), so neither is parsed.
        const bool complete = EndsWithNewline(line) || i + 1 == count;
        const bool piece = inLongLine || !complete;
        inLongLine = !complete;
        if (piece) {
            KOVAC_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
            continue;
        }
        int n = KOVACStrTok(line, " \t\n", tokens.addr());
        if (n != kColumns) {
            KOVAC_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
            continue;
        }
        auto *row = static_cast<VOL_TAB *>(std::calloc(1, sizeof(VOL_TAB)));
        if (row == nullptr) {
            KOVAC_LOG(LOG_DEBUG, "calloc failed. %m");
            continue;
        }
        if (!ParseRow(tokens.get(), row)) {
            // A bad row sets the error slot but the scan goes on, so the call can still return 0.
            KOVAC_ERR_SET(0xF100);
            KOVAC_LOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
            std::free(row);
            continue;
        }
        // DROP frees the row; ABORT frees it and every kept row and returns -1; any other verdict
        // keeps the row, and LAST also stops the scan.
        const int verdict = pFilter->pfnCallback(row, pFilter->pData);
        if (verdict == VOL_TAB_FILTER_DROP) {
            std::free(row);
            continue;
        }
        if (verdict == VOL_TAB_FILTER_ABORT) {
            std::free(row);
            VEXOVolumeTableListFree(kept);
            return -1;
        }
        row->pNext = kept;
        kept = row;
        if (verdict == VOL_TAB_FILTER_LAST) {
            break;
        }
    }
    *ppList = kept;
    return 0;
}

}  // extern "C"
