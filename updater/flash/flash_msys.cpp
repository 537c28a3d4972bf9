// The second flash layout: one flash device, "/dev/mtd0", formatted into units of 16384
// bytes and cut by the flash driver into eight partitions, /dev/mtd0 to /dev/mtd7. Rows of
// the image table are matched to partitions by position and written with dd.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "flash_internal.h"
#include "vexo_owners.hpp"

namespace {

constexpr char kDevice[] = "/dev/mtd0";
constexpr int kRows = UPDT_MSYS_PARTITIONS;
constexpr uint32_t kUnit = UPDT_MSYS_UNIT_BYTES;

static_assert(VEXO_MTD_PARTITION_COUNT == UPDT_MSYS_PARTITIONS);
static_assert(VEXO_MTD_FORMAT_UNITS == UPDT_MSYS_UNITS);
static_assert(sizeof(MTD_PARTITION_TABLE) == 32 && sizeof(MTD_PARTITION_INFO) == 64);

// Every function of the layout needs a row per partition: a shorter table is refused
// rather than read past its end.
bool HasEightRows(const char *szFunction, int line) {
    if (gImageCount >= kRows) {
        return true;
    }
    syslog(LOG_ERR, "%s(%d): the image table has %d rows, %d needed", szFunction, line,
           gImageCount, kRows);
    return false;
}

#define UPDT_HAS_EIGHT_ROWS() HasEightRows(__func__, __LINE__)

// A record and a row per partition.
bool HasEight(int nRecords, const char *szFunction, int line) {
    if (nRecords < kRows) {
        syslog(LOG_ERR, "%s(%d): %d partition records, %d needed", szFunction, line, nRecords,
               kRows);
        return false;
    }
    return HasEightRows(szFunction, line);
}

#define UPDT_HAS_EIGHT(nRecords) HasEight(nRecords, __func__, __LINE__)

uint32_t UnitsFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + kUnit - 1) / kUnit); }

// "<patch>/b@ckup/mtd_<name>", the backup of the partition named so.
bool BackupPath(std::string *out, const std::string &name) {
    std::string dir;
    return updt::flash::JoinPath(&dir, gUpdt.szPatchDir, SZ_MTD_BACKUP_DIR) &&
           updt::flash::JoinPath(out, dir.c_str(), updt::flash::MtdCopyName(name).c_str());
}

bool Exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// dd of a source onto partition j, each path one word. With a byte count, only that many
// bytes of the source are written.
bool WritePartition(const std::string &source, int j, const std::string *count = nullptr) {
    const std::string in = "if=" + source;
    const std::string out = "of=/dev/mtd" + std::to_string(j);
    if (count == nullptr) {
        return updt::flash::Run("/bin/dd", {in.c_str(), out.c_str(), "bs=16384"}) == 0;
    }
    const std::string bytes = "count=" + *count;
    return updt::flash::Run("/bin/dd", {in.c_str(), out.c_str(), "bs=16384", bytes.c_str(),
                                        "iflag=count_bytes"}) == 0;
}

}  // namespace

extern "C" {

int UPDTMSysGetPartitionInfo(FIS_ENTRY *rgRecords) {
    if (rgRecords == nullptr || !UPDT_HAS_EIGHT_ROWS()) {
        return -1;
    }
    const vexo::UniqueFd fd(::open(kDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_FN_LOG("fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    MTD_PARTITION_INFO info{};
    if (::ioctl(fd.get(), VEXO_MTD_PARTITION_INFO_GET, &info) != 0) {
        UPDT_FN_LOG("fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint32_t base = 0;
    for (int i = 0; i < kRows; ++i) {
        FIS_ENTRY &record = rgRecords[i];
        std::memset(&record, 0, sizeof(record));
        std::strncpy(record.szName, gImageTable[i].szName != nullptr ? gImageTable[i].szName : "",
                     FIS_NAME_BYTES - 1);
        record.ulSize = info.rgPart[i].ulSize;
        record.ulDataLen = info.rgPart[i].ulDataLen;
        record.ulFlashBase = base;
        base += record.ulSize;
    }
    return kRows;
}

int UPDTMSysInitPatchInfo(const FIS_ENTRY *rgRecords, int nCount) {
    if (rgRecords == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    if (!UPDT_HAS_EIGHT(nCount)) {
        return -1;
    }
    gEraseBlockSize = kUnit;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_UNITS,
           static_cast<int>(kUnit));
    int64_t total = 0;
    for (int i = 0; i < kRows; ++i) {
        IMAGE_TABLE_ROW *row = &gImageTable[i];
        const FIS_ENTRY &record = rgRecords[i];
        std::string file;
        if (!updt::flash::JoinPath(&file, gUpdt.szPatchDir, row->szFile)) {
            return -1;
        }
        struct stat st {};
        uint32_t units = 0;
        if (::stat(file.c_str(), &st) != 0) {
            UPDT_FN_LOG("file [%s] not included in the patch package ", row->szFile);
            row->ulDataLen = record.ulDataLen;
            row->fNeedUpdate = 0;
            units = UnitsFor(row->ulDataLen);
        } else {
            row->ulDataLen = static_cast<uint32_t>(st.st_size);
            row->fNeedUpdate = 1;
            units = UnitsFor(static_cast<uint64_t>(st.st_size));
        }
        row->ulSize = record.ulSize;
        row->ulStart = record.ulFlashBase;
        row->delta = 0;
        row->balance = static_cast<int32_t>(row->ulSize / kUnit) - static_cast<int32_t>(units);
        total += units;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] "
               "datalen=[0x%08lX] nblock[%d] balance[%d] fneedupdate[%d]",
               row->szName, row->szFile, row->ulStart, static_cast<int>(row->ulSize),
               static_cast<unsigned long>(row->ulDataLen), static_cast<int>(units), row->balance,
               row->fNeedUpdate);
    }
    if (total > UPDT_MSYS_UNITS) {
        UPDT_FN_LOG("the binary size exceeds flash size limit(total = %d blocks)",
                    static_cast<int>(total));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const uint32_t *rgUnits, int nCount) {
    if (rgUnits == nullptr || nCount != kRows) {
        UPDT_FN_LOG("parameter error");
        return -1;
    }
    const vexo::UniqueFd fd(::open(kDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_FN_LOG("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The unit count is the request's argument itself.
    if (::ioctl(fd.get(), VEXO_MTD_FORMAT, static_cast<unsigned long>(UPDT_MSYS_UNITS)) != 0) {
        UPDT_FN_LOG("failed to format, errno = %d", errno);
        return -1;
    }
    MTD_PARTITION_TABLE table{};
    std::memcpy(table.rgUnits, rgUnits, sizeof(table.rgUnits));
    if (::ioctl(fd.get(), VEXO_MTD_PARTITION_SET, &table) != 0) {
        UPDT_FN_LOG("failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FIS_ENTRY *rgRecords, int nCount, int *pfRepartitioned) {
    if (rgRecords == nullptr || nCount <= 0 || pfRepartitioned == nullptr) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    if (gImageCount <= 0) {
        return 0;
    }
    // The backups are named after the records: one per partition.
    if (!UPDT_HAS_EIGHT(nCount)) {
        return -1;
    }
    bool shortRow = false;
    for (int j = 0; j < kRows; ++j) {
        shortRow = shortRow || gImageTable[j].balance < 0;
    }
    if (shortRow) {
        UPDT_FN_LOG("NEED RE-PARTITION!!");
        // A group update keeps no backup: every partition must come from the patch.
        if (gUpdt.isGroupUpdate == 1) {
            for (int j = 0; j < kRows; ++j) {
                std::string file;
                if (!updt::flash::JoinPath(&file, gUpdt.szPatchDir, gImageTable[j].szFile)) {
                    return -1;
                }
                if (!Exists(file)) {
                    UPDT_FN_LOG("failed to update. [%s] does not exist", gImageTable[j].szFile);
                    return -1;
                }
            }
        }
        if (ErrUPDTAdjustPartitionSize(gImageTable, kRows) != 0) {
            UPDT_FN_LOG("fail to resize");
            return -1;
        }
        uint32_t units[kRows];
        for (int j = 0; j < kRows; ++j) {
            units[j] = UnitsFor(gImageTable[j].ulSize);
        }
        // Set before the requests: a format or partition request that fails leaves the
        // device as the driver reached it, and only the rollback's own format with the old
        // sizes puts the partitions back.
        *pfRepartitioned = 1;
        if (UPDTMSysFormat(units, kRows) != 0) {
            UPDT_FN_LOG("fail to resize");
            return -1;
        }
    }
    for (int j = 0; j < kRows; ++j) {
        const IMAGE_TABLE_ROW &row = gImageTable[j];
        if (*pfRepartitioned == 0 && row.fNeedUpdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.szName);
            continue;
        }
        std::string source;
        if (!updt::flash::JoinPath(&source, gUpdt.szPatchDir, row.szFile)) {
            return -1;
        }
        bool written = false;
        if (Exists(source)) {
            syslog(LOG_ERR, "szCmd=[/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384]", source.c_str(),
                   j);
            written = WritePartition(source, j);
        } else {
            // After a re-partition a partition the patch does not carry gets its old data
            // back at its new place: only the bytes it held, which fit also a partition
            // that gave units to another.
            if (!BackupPath(&source, updt::flash::FisName(rgRecords[j]))) {
                return -1;
            }
            const std::string count = std::to_string(row.ulDataLen);
            syslog(LOG_ERR,
                   "szCmd=[/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384 count=%s "
                   "iflag=count_bytes]",
                   source.c_str(), j, count.c_str());
            written = WritePartition(source, j, &count);
        }
        if (!written) {
            UPDT_FN_LOG("failed to write [%s] to /dev/mtd%d", source.c_str(), j);
            return -1;
        }
        UPDTSetProgress('P', 65 + 5 * j);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.szName);
    }
    return 0;
}

int UPDTMSysRollBack(const FIS_ENTRY *rgRecords, int nCount, int fRepartitioned) {
    if (rgRecords == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    if (!UPDT_HAS_EIGHT(nCount)) {
        return -1;
    }
    if (fRepartitioned == 1) {
        // The old partition sizes back first: the backups fit only those.
        uint32_t units[kRows];
        for (int i = 0; i < kRows; ++i) {
            units[i] = UnitsFor(rgRecords[i].ulSize);
        }
        if (UPDTMSysFormat(units, kRows) != 0) {
            UPDT_FN_LOG("fail to resize");
            return -1;
        }
    }
    // Every partition that can be restored is: one that fails does not keep the others on
    // the new content.
    int result = 0;
    for (int j = 0; j < kRows; ++j) {
        std::string backup;
        if (!BackupPath(&backup, updt::flash::FisName(rgRecords[j]))) {
            result = -1;
            continue;
        }
        UPDT_FN_LOG("command=[/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384]", backup.c_str(), j);
        if (!WritePartition(backup, j)) {
            result = -1;
            continue;
        }
        UPDTSetProgress('P', 65 + 5 * j);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, gImageTable[j].szName);
    }
    return result;
}

}  // extern "C"
