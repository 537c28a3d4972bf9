// Writes the planned MTD partitions: move or resize, then unlock, erase, write and verify
// (three attempts), then the new geometry in the FIS directory.
#include <cstring>
#include <string>

#include "flash_internal.h"

namespace {

constexpr uint32_t kEraseChunk = 0x80000;
constexpr int kAttempts = 3;
constexpr uint64_t kEraseWeight = 5;

enum class Attempt { Done, Failed, GiveUp };

// Erases the whole device in 512 KB chunks and then erase blocks, counting the work. Any
// range that fails fails the attempt: writing over flash that was not erased would only
// clear bits of the old content.
Attempt EraseDevice(const char *szDevice, const mtd_info_user &info) {
    const uint32_t chunks = info.size / kEraseChunk;
    const uint32_t rest = info.size % kEraseChunk;
    if (rest % info.erasesize != 0) {
        syslog(LOG_ERR, "%s: VEXOMTDErasePartition() fail, Erase MTD rest of size fail !!",
               __func__);
        return Attempt::Failed;
    }
    bool erased = true;
    auto erase = [&](uint32_t offset, uint32_t length) {
        if (VEXOMTDErasePartitionRange(szDevice, offset, length) < 0) {
            syslog(LOG_ERR, "%s: VEXOMTDErasePartitionRange() %d - %d fail", __func__,
                   static_cast<int>(offset), static_cast<int>(offset + length));
            erased = false;
            return false;
        }
        gProgressDone += kEraseWeight * length;
        updt::flash::ReportWriteProgress();
        return true;
    };
    uint32_t offset = 0;
    for (uint32_t i = 0; i < chunks && erased; ++i, offset += kEraseChunk) {
        erase(offset, kEraseChunk);
    }
    for (; offset < info.size && erased; offset += info.erasesize) {
        erase(offset, info.erasesize);
    }
    gProgressErased += kEraseWeight * info.size;
    return erased ? Attempt::Done : Attempt::Failed;
}

Attempt WriteOnce(const IMAGE_TABLE_ROW &row, int index, const char *szDevice, int attempt,
                  const std::string &source) {
    gProgressDone = gProgressErased;
    for (int j = 0; j < index; ++j) {
        if (gImageTable[j].fNeedUpdate == 1) {
            gProgressDone += 2ull * gImageTable[j].ulDataLen;
        }
    }
    updt::flash::ReportWriteProgress();
    if (VEXOMTDUnlock(szDevice) < 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", __func__, szDevice);
        return Attempt::Failed;
    }
    UPDT_IO_LOG("Try to Erase MTD Partition(%s), [%zd/%d]...", szDevice,
                static_cast<ssize_t>(attempt), kAttempts);
    mtd_info_user info{};
    if (VEXOMTDGetDeviceInfo(szDevice, &info, static_cast<int>(sizeof(info))) < 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        return Attempt::GiveUp;
    }
    if (info.erasesize == 0 || info.erasesize > kEraseChunk) {
        UPDT_IO_LOG("ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::GiveUp;
    }
    if (const Attempt erased = EraseDevice(szDevice, info); erased != Attempt::Done) {
        return erased;
    }
    UPDT_IO_LOG("Try to Write MTD Partition(%s), [%zd/%d]...", szDevice,
                static_cast<ssize_t>(attempt), kAttempts);
    if (UPDTCopyFile(source.c_str(), szDevice, row.ulDataLen, 0x4000) < 0) {
        return Attempt::Failed;
    }
    UPDT_IO_LOG("Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice,
                static_cast<ssize_t>(attempt), kAttempts);
    if (UPDTVerifyFile(source.c_str(), szDevice, row.ulDataLen, 0x2000) < 0) {
        return Attempt::Failed;
    }
    return Attempt::Done;
}

// The row's geometry and data length as its entry of the FIS directory.
// The entry keeps the name as the directory spells it ("FIS directory" where the table
// says "FIS Directory"): the driver finds the record by that name.
bool RecordEntry(const IMAGE_TABLE_ROW &row, const FIS_ENTRY *rgRecords, int nCount) {
    FIS_ENTRY_UPDATE entry{};
    const int idx = GetIdxByName(row.szName, rgRecords, nCount);
    const std::string name = idx >= 0 ? updt::flash::FisName(rgRecords[idx]) : row.szName;
    std::strncpy(entry.szName, name.c_str(), sizeof(entry.szName) - 1);
    entry.ulFlashBase = row.ulStart;
    entry.ulSize = row.ulSize;
    entry.ulDataLen = row.ulDataLen;
    if (VEXOMTDModifyFISEntry(gszDevMtdPartition, &entry) < 0) {
        syslog(LOG_ERR, "%s: VEXOMTDModifyFISEntry() fail", "UPDTDoPatch");
        return false;
    }
    return true;
}

}  // namespace

extern "C" int UPDTDoPatch(const FIS_ENTRY *rgRecords, int nCount) {
    if (rgRecords == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    // Nothing to do when the plan balanced already.
    if (!updt::flash::BalancePlan()) {
        return -1;
    }
    uint64_t ullData = 0;
    for (int i = 0; i < gImageCount; ++i) {
        if (gImageTable[i].fNeedUpdate == 1) {
            ullData += gImageTable[i].ulDataLen;
        }
    }
    gProgressTotal = static_cast<uint64_t>(static_cast<double>(gProgressTotal + ullData) * 7.7);

    for (int i = 0; i < gImageCount; ++i) {
        const IMAGE_TABLE_ROW &row = gImageTable[i];
        if (row.fNeedUpdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.szName);
            continue;
        }
        const char *szDevice = SzUPDTGetDeviceByName(row.szName);
        if (szDevice == nullptr) {
            UPDT_FN_LOG("fail to get device path");
            return -1;
        }
        if (VEXOMTDModifyPartitionSize(szDevice, row.ulStart, row.ulSize) < 0) {
            syslog(LOG_ERR, "%s: VEXOMTDModifyPartitionSize() fail", __func__);
            return -1;
        }
        std::string source;
        if (!updt::flash::JoinPath(&source, gUpdt.szPatchDir, row.szFile)) {
            return -1;
        }
        int attempt = 0;
        Attempt outcome = Attempt::Failed;
        for (; attempt < kAttempts; ++attempt) {
            outcome = WriteOnce(row, i, szDevice, attempt, source);
            if (outcome != Attempt::Failed) {
                break;
            }
        }
        if (outcome != Attempt::Done) {
            UPDT_IO_LOG("Try to Update [%s] %zd counts failed ...", szDevice,
                        static_cast<ssize_t>(outcome == Attempt::GiveUp ? attempt : kAttempts));
            return -1;
        }
        if (!RecordEntry(row, rgRecords, nCount)) {
            return -1;
        }
        // The directory's own image carries the records as the patch was built: the entries
        // of the rows written before it (moved, resized, new data lengths) go back on top.
        if (std::strcmp(SzUPDTGetDeviceByName(row.szName), gszDevMtdPartition) == 0) {
            for (int j = 0; j < i; ++j) {
                if (gImageTable[j].fNeedUpdate == 1 &&
                    !RecordEntry(gImageTable[j], rgRecords, nCount)) {
                    return -1;
                }
            }
        }
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.szName);
    }
    return 0;
}
