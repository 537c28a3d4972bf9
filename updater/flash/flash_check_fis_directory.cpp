// The FIS directory as the plan reads it, checked before anything is backed up or written.
// A run killed half-way through a move leaves records that describe the flash no longer: a
// grown partition whose record overlaps its neighbour's, or a record whose partition the
// kernel has already moved. Planning from such a directory writes one partition over
// another, so every record must lie inside the flash, clear of every other record, and as
// large as the MTD window of its device. Names are matched without regard to case, so two
// records whose names are equal that way would both claim one partition and one copy: the
// directory is refused rather than planned or backed up. The windows of a sound directory
// are put where its records say first, as the next boot cuts them: a run killed right after
// a partition-size request leaves a window that no longer matches the flash it reads, and
// the next boot would read the directory's, not the window's, bytes.

#include <string>

#include "flash_internal.h"

namespace {

struct Extent {
    std::string name;
    uint64_t start;
    uint64_t end;  // 64 bits: the flash may end at the top of the address space
};

Extent ExtentOf(const FIS_ENTRY &record) {
    Extent e{};
    e.name = updt::flash::FisName(record);
    e.start = record.ulFlashBase;
    e.end = e.start + record.ulSize;
    return e;
}

// The device of a record's partition, without the lookup's log line for the names that
// have none.
const char *DeviceOf(const char *szName) {
    for (const PARTITION_DEV_ROW *row = gPartitionDevTable; row->szName != nullptr; ++row) {
        if (updt::flash::SameFisName(row->szName, szName)) {
            return row->szDevice;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int UPDTCheckFISDirectory(const FIS_ENTRY *rgRecords, int nCount,
                                     uint32_t ulFlashBase, uint32_t ulFlashSize) {
    if (rgRecords == nullptr || nCount <= 0) {
        UPDT_FN_LOG("parameter error ");
        return -1;
    }
    const uint64_t flashEnd = uint64_t{ulFlashBase} + ulFlashSize;
    bool sound = true;
    for (int i = 0; i < nCount; ++i) {
        const FIS_ENTRY &r = rgRecords[i];
        const Extent a = ExtentOf(r);
        // An empty record occupies no flash; only its window can disagree.
        if (a.end > a.start && (a.start < ulFlashBase || a.end > flashEnd)) {
            UPDT_FN_LOG("FIS record [%s] (0x%08X, size 0x%08X) lies outside the flash (0x%08X, "
                        "size 0x%08X)",
                        a.name.c_str(), r.ulFlashBase, r.ulSize, ulFlashBase, ulFlashSize);
            sound = false;
        }
        for (int j = i + 1; j < nCount; ++j) {
            const Extent b = ExtentOf(rgRecords[j]);
            if (updt::flash::SameFisName(a.name.c_str(), b.name.c_str())) {
                UPDT_FN_LOG("FIS records [%s] and [%s] name the same partition", a.name.c_str(),
                            b.name.c_str());
                sound = false;
            }
            if (a.end <= a.start) {
                continue;
            }
            if (b.end > b.start && a.start < b.end && b.start < a.end) {
                UPDT_FN_LOG("FIS records [%s] (0x%08X, size 0x%08X) and [%s] (0x%08X, size "
                            "0x%08X) overlap",
                            a.name.c_str(), r.ulFlashBase, r.ulSize, b.name.c_str(), rgRecords[j].ulFlashBase,
                            rgRecords[j].ulSize);
                sound = false;
            }
        }
    }
    // Windows are put only where a sound directory says: never over another partition.
    const bool place = sound;
    for (int i = 0; i < nCount; ++i) {
        const FIS_ENTRY &r = rgRecords[i];
        const Extent a = ExtentOf(r);
        const char *szDevice = DeviceOf(a.name.c_str());
        if (szDevice == nullptr) {
            continue;
        }
        // The kernel tells a window's size, not its place: every window with a record is put
        // where the record says, moved or not; the size then shows one that is not.
        if (place && r.ulSize != 0 && !updt::flash::PutWindowInStep(szDevice, r)) {
            sound = false;
        }
        mtd_info_user info{};
        if (VEXOMTDGetDeviceInfo(szDevice, &info, static_cast<int>(sizeof(info))) != 0) {
            UPDT_FN_LOG("FIS record [%s]: fail to get the window of %s", a.name.c_str(), szDevice);
            sound = false;
        } else if (info.size != r.ulSize) {
            UPDT_FN_LOG("FIS record [%s] (0x%08X, size 0x%08X) disagrees with the window of %s "
                        "(size 0x%08X)",
                        a.name.c_str(), r.ulFlashBase, r.ulSize, szDevice, info.size);
            sound = false;
        }
    }
    if (!sound) {
        UPDT_FN_LOG("the FIS directory does not describe the flash: nothing is written");
        return -1;
    }
    return 0;
}
