// The flash step on the MTD flash (every machine without a USB boot device, after the eMMC
// boot partition where there is one): read the FIS directory, plan and balance, back up
// every partition, then write.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"

namespace updt::flash {

namespace {

// The FIS directory read and the plan made before any medium is written: a directory the
// check refuses leaves every medium untouched.
int Plan(UPDT_RUN *pRun) {
    int end = 0;
    const int size = VEXOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &end);
    if (size < 0) {
        KOVAC_LOG(LOG_ERR, "fail to get partition info");
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_FIS);
    }
    // An empty directory still gets a record's room: the plan then refuses it.
    const size_t bytes = end > 0 ? static_cast<size_t>(end) : sizeof(FIS_ENTRY);
    auto *list = static_cast<FIS_ENTRY *>(std::calloc(1, bytes));
    if (list == nullptr) {
        KOVAC_LOG(LOG_ERR, "malloc fail, errno = %d, %s", errno, std::strerror(errno));
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    const int count =
        VEXOMTDGetPartitionInfo(gszDevMtdPartition, list, static_cast<int>(bytes), &end);
    if (count < 0) {
        KOVAC_LOG(LOG_ERR, "fail to get partition info");
        std::free(list);
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_FIS);
    }
    pRun->pFis = list;
    pRun->nFis = count;
    KOVAC_LOG(LOG_ERR, "number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        KOVAC_LOG(LOG_ERR, "[%s]  0x%08X  0x%08X  0x%08X\n", FisName(list[i]).c_str(),
                  list[i].ulFlashBase, list[i].ulSize, list[i].ulDataLen);
    }
    if (UPDTInitPatchInfo(list, count) != 0 || !BalancePlan()) {
        KOVAC_LOG(LOG_ERR, "fail to initialize patch info ");
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    return UPDT_FLASH_DONE;
}

int BackUp(UPDT_RUN *pRun) {
    const bool fEmmc = gUpdt.supportEmmcBoot != 0;
    const FIS_ENTRY *list = pRun->pFis;
    const int count = pRun->nFis;
    UPDTSetProgress('P', fEmmc ? 60 : 10);
    UPDTSetProgress('P', fEmmc ? 70 : 20);
    HoldSignals();
    if (!gUpdt.isGroupUpdate &&
        (UPDTBackupOldPartition(list, count) != 0 || !store::RecordMtd(list, count))) {
        KOVAC_LOG(LOG_ERR, "fail to backup old patch info ");
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    // A stop asked for during the backups ends the run before the first erase.
    if (const int sig = HeldSignal(); sig != 0) {
        KOVAC_LOG(LOG_ERR, "stop requested (signal %d) before the flash was changed", sig);
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    if (!gUpdt.isGroupUpdate && !store::SetStage("writing")) {
        KOVAC_LOG(LOG_ERR, "fail to backup old patch info ");
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    UPDTSetProgress('P', fEmmc ? 80 : 60);
    return UPDT_FLASH_DONE;
}

int Install(UPDT_RUN *pRun, int) {
    if (UPDTDoPatch(pRun->pFis, pRun->nFis) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to patch new binaries!!");
        return EndStep(pRun, UPDT_FLASH_ROLLBACK, UPDT_ERR_INTERMEDIATE);
    }
    return UPDT_FLASH_DONE;
}

// The write reads every partition back itself.
int Verify(UPDT_RUN *pRun, int) {
    UPDTSetProgress('P', 100);
    KOVAC_LOG(LOG_ERR, "==== Finish flash update ====");
    return EndStep(pRun, UPDT_FLASH_DONE, 0);
}

int Restore(UPDT_RUN *pRun) {
    if (UPDTRollBack(pRun->pFis, pRun->nFis) < 0) {
        KOVAC_LOG(LOG_ERR, "UPDTRollBack() fail");
        if (pRun->pFis != nullptr) {
            // The backups are the only copy of the old flash now: they stay, unsettled, for
            // the next run to restore from.
            pRun->isBackupKept = 1;
            KOVAC_LOG(LOG_ERR, "the old flash partitions are kept in %s/%s", gUpdt.szPatchDir,
                      SZ_MTD_BACKUP_DIR);
        }
        return -1;
    }
    return 0;
}

// The old flash of an unsettled record back, the directory partition first, each partition
// from its checked copy.
int Repair(const store::Record &record) {
    int result = 0;
    for (const std::string &name : MtdRestoreOrder(record.restore)) {
        // The one record the copy check vouched for, found by the same rule; the check
        // refuses a name that two records answer to.
        const int idx = OnlyFisRecord(name.c_str(), record.records.data(),
                                      static_cast<int>(record.records.size()));
        if (idx < 0 || !RestoreMtdPartition(name.c_str(), record.records[static_cast<size_t>(idx)],
                                            record.mtdDir.c_str())) {
            result = -1;
        }
    }
    if (result != 0) {
        KOVAC_LOG(LOG_ERR, "fail to restore the old flash from %s: the backups are kept",
                  record.mtdDir.c_str());
    }
    return result;
}

// The FIS directory as the flash holds it now (empty when it cannot be read).
std::vector<FIS_ENTRY> FisNow() {
    int end = 0;
    if (VEXOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &end) < 0 || end <= 0) {
        return {};
    }
    std::vector<FIS_ENTRY> list(static_cast<size_t>(end) / sizeof(FIS_ENTRY) + 1);
    const int count = VEXOMTDGetPartitionInfo(
        gszDevMtdPartition, list.data(), static_cast<int>(list.size() * sizeof(FIS_ENTRY)), &end);
    list.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return list;
}

const store::PartitionImage *ImageOf(const std::vector<store::PartitionImage> &images,
                                     const std::string &name) {
    for (const store::PartitionImage &i : images) {
        if (SameFisName(i.name.c_str(), name.c_str())) {
            return &i;
        }
    }
    return nullptr;
}

// Whether the partition holds the image: its FIS entry has the image's geometry and its
// device the image's bytes. The directory partition's own bytes are its entries, which the
// write changes after its image: its entries are what is compared.
bool Holds(const FIS_ENTRY *now, const char *szDevice, const store::PartitionImage *image,
           bool fEntriesOnly) {
    if (now == nullptr || szDevice == nullptr || image == nullptr ||
        now->ulFlashBase != image->ulFlashBase || now->ulSize != image->ulSize ||
        now->ulDataLen != image->ulDataLen) {
        return false;
    }
    uint32_t crc = 0;
    return fEntriesOnly || (DeviceDigest(szDevice, image->size, &crc) && crc == image->crc);
}

// What the MTD flash holds of the record's partitions.
bool ReadHeld(const store::Record &record, std::vector<Held> *pHeld) {
    const std::vector<FIS_ENTRY> now = FisNow();
    for (const std::string &name : record.restore) {
        // A flash whose directory answers the name twice holds neither set.
        const int idx = OnlyFisRecord(name.c_str(), now.data(), static_cast<int>(now.size()));
        const FIS_ENTRY *entry = idx >= 0 ? &now[static_cast<size_t>(idx)] : nullptr;
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        pHeld->push_back({"flash partition", name, store::CopyPlace(record, name),
                          Holds(entry, szDevice, ImageOf(record.olds, name), false),
                          Holds(entry, szDevice, ImageOf(record.news, name),
                                IsFisDirectoryName(name.c_str()))});
    }
    return true;
}

}  // namespace

const FlashMedium kMtdMedium = {"MTD flash", Plan,    BackUp, Install,
                                Verify,      Restore, Repair, ReadHeld};

}  // namespace updt::flash
