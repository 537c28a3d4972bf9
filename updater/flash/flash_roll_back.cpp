// Puts the old geometry, content and FIS entry back on every MTD partition the write was to
// change, from the backups the run made before it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"

namespace {

// One partition back to its old record; false at the first step that fails (logged).
bool RestorePartition(int index, const IMAGE_TABLE_ROW &row, const FIS_ENTRY *rgRecords,
                      int nCount) {
    const int idx = GetIdxByName(row.szName, rgRecords, nCount);
    if (idx < 0) {
        syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", "UPDTRollBack", __LINE__,
               index, row.szName);
        return false;
    }
    std::string dir;
    return updt::flash::JoinPath(&dir, gUpdt.szPatchDir, SZ_MTD_BACKUP_DIR) &&
           updt::flash::RestoreMtdPartition(row.szName, rgRecords[idx], dir.c_str());
}

}  // namespace

// Sets the partition back to the recorded base and size, unlocks and erases it, then writes the
// backup copy over it with dd; the geometry comes first so the erase and the write both cover the
// recorded extent.
bool updt::flash::PutMtdCopy(const char *szName, const FIS_ENTRY &record,
                             const char *szBackupDir) {
    const char *szDevice = SzUPDTGetDeviceByName(szName);
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
        return false;
    }
    // A negative return from this or the next two VEXOMTD calls ends the copy before dd runs.
    if (VEXOMTDModifyPartitionSize(szDevice, record.ulFlashBase, record.ulSize) < 0) {
        syslog(LOG_ERR, "%s: VEXOMTDModifyPartitionSize() fail", "UPDTRollBack");
        return false;
    }
    if (VEXOMTDUnlock(szDevice) < 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", szDevice);
        return false;
    }
    syslog(LOG_ERR, "%s:%d(%s) VEXOMTDErasePartition(%s)...", KOVAC_SRC, __LINE__,
           "UPDTRollBack", szDevice);
    if (VEXOMTDErasePartition(szDevice) < 0) {
        syslog(LOG_ERR, "%s: VEXOMTDErasePartition() fail", "UPDTRollBack");
        return false;
    }
    std::string backup;
    // The copy's file name comes from the record itself (MtdCopyName), inside szBackupDir.
    if (!updt::flash::JoinPath(&backup, szBackupDir, updt::flash::MtdCopyName(record).c_str())) {
        return false;
    }
    syslog(LOG_ERR, "%s(%d): command=[/bin/dd if=\"%s\" of=\"%s\" bs=131072]", "UPDTRollBack",
           __LINE__, backup.c_str(), szDevice);
    const std::string in = "if=" + backup;
    const std::string out = std::string("of=") + szDevice;
    // Success only when dd exits with status 0.
    return updt::flash::Run("/bin/dd", {in.c_str(), out.c_str(), "bs=131072"}) == 0;
}

// The content goes back first; the FIS entry is rewritten only after the copy succeeds, so a
// failed copy leaves the directory entry as it was.
bool updt::flash::RestoreMtdPartition(const char *szName, const FIS_ENTRY &record,
                                      const char *szBackupDir) {
    if (!PutMtdCopy(szName, record, szBackupDir)) {
        return false;
    }
    const std::string name = updt::flash::FisName(record);
    FIS_ENTRY_UPDATE entry{};
    // The zeroed entry plus the size-1 cap keeps szName NUL-terminated: with a 16-byte field, a
    // 20-character name keeps its first 15.
    std::memcpy(entry.szName, name.c_str(), std::min(name.size(), sizeof(entry.szName) - 1));
    entry.ulFlashBase = record.ulFlashBase;
    entry.ulSize = record.ulSize;
    entry.ulDataLen = record.ulDataLen;
    if (VEXOMTDModifyFISEntry(gszDevMtdPartition, &entry) < 0) {
        syslog(LOG_ERR, "%s: VEXOMTDModifyFISEntry() fail", "UPDTRollBack");
        return false;
    }
    return true;
}

extern "C" int UPDTRollBack(const FIS_ENTRY *rgRecords, int nCount) {
    // A null array or a count of zero or less restores nothing and returns -1.
    if (rgRecords == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    // Every partition that can be restored is: one that fails does not keep the others on
    // the new content.
    std::vector<std::string> names;
    // Only rows marked fNeedUpdate are restored; the others are logged as skipped.
    for (int i = 0; i < gImageCount; ++i) {
        if (gImageTable[i].fNeedUpdate == 0) {
            syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, gImageTable[i].szName);
        } else {
            names.emplace_back(gImageTable[i].szName);
        }
    }
    int result = 0;
    // MtdRestoreOrder sets the order; each name is matched back to its table rows, and a failed
    // row sets result to -1 without stopping the rest.
    for (const std::string &name : updt::flash::MtdRestoreOrder(names)) {
        for (int i = 0; i < gImageCount; ++i) {
            if (gImageTable[i].fNeedUpdate != 0 && name == gImageTable[i].szName &&
                !RestorePartition(i, gImageTable[i], rgRecords, nCount)) {
                result = -1;
            }
        }
    }
    // 0 only when every marked partition was restored.
    return result;
}
