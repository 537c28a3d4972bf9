// The flash step on the MTD flash (every machine without a USB boot device, after the eMMC
// boot partition where there is one): read the FIS directory, plan and balance, back up
// every partition, then write.

#include <algorithm>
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

// The FIS directory as the flash holds it now: false when it cannot be read.
bool FisNow(std::vector<FIS_ENTRY> *pList) {
    int end = 0;
    if (VEXOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &end) < 0) {
        return false;
    }
    std::vector<FIS_ENTRY> list(static_cast<size_t>(end > 0 ? end : 0) / sizeof(FIS_ENTRY) + 1);
    const int count = VEXOMTDGetPartitionInfo(
        gszDevMtdPartition, list.data(), static_cast<int>(list.size() * sizeof(FIS_ENTRY)), &end);
    if (count < 0) {
        return false;
    }
    list.resize(static_cast<size_t>(count));
    *pList = std::move(list);
    return true;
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

// Whether the entry now is the one named szName in a directory of the record (rest: the
// CRC-32s of its entries' other bytes, empty in an older record); both absent count as
// alike, a name the directory holds twice as neither.
bool EntryIs(const FIS_ENTRY *now, const std::vector<FIS_ENTRY> &dir,
             const std::vector<uint32_t> &rest, const char *szName) {
    const int idx = OnlyFisRecord(szName, dir.data(), static_cast<int>(dir.size()));
    if (idx == kFisNameTwice) {
        return false;
    }
    if (idx < 0 || now == nullptr) {
        return idx < 0 && now == nullptr;
    }
    const size_t i = static_cast<size_t>(idx);
    return SameFisEntry(*now, dir[i], i < rest.size(), i < rest.size() ? rest[i] : 0);
}

// Whether the partition's first bytes, read through a window that shows what the entry
// says, are the image's.
bool BytesAre(const char *szDevice, const store::PartitionImage *image) {
    uint32_t crc = 0;
    return image != nullptr && DeviceDigest(szDevice, image->size, &crc) && crc == image->crc;
}

// Every partition either directory of the record names, the old one's order first.
std::vector<std::string> NamesOf(const store::Record &record) {
    std::vector<std::string> names;
    for (const auto *dir : {&record.records, &record.newDir}) {
        for (const FIS_ENTRY &e : *dir) {
            const std::string name = FisName(e);
            if (std::none_of(names.begin(), names.end(), [&](const std::string &n) {
                    return SameFisName(n.c_str(), name.c_str());
                })) {
                names.push_back(name);
            }
        }
    }
    return names;
}

bool NamedIn(const std::vector<std::string> &names, const std::string &name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string &n) { return SameFisName(n.c_str(), name.c_str()); });
}

// Whether the entry now (nullptr: none) is the partition's entry in the record's old and in
// its new directory. An older record holds no more of either directory than names, places,
// sizes and data lengths.
void EntryAgainstRecord(const FIS_ENTRY *now, const store::Record &record, const char *szName,
                        bool *pIsOld, bool *pIsNew) {
    const std::vector<uint32_t> none;
    *pIsOld = EntryIs(now, record.records, record.recordsWhole ? record.recordsRest : none,
                      szName);
    *pIsNew = record.newDirKnown &&
              EntryIs(now, record.newDir, record.recordsWhole ? record.newDirRest : none, szName);
}

// Whether the FIS directory, as the next boot reads it, holds for every partition of the
// record its old or its new entry, once, and no other entry: what a cut between two entry
// updates leaves, and each partition's restore finds its entry there by name. An erased or
// torn directory block, or lost entries, read as neither.
bool DirectoryReadsAsEither(const store::Record &record) {
    std::vector<FIS_ENTRY> now;
    if (!FisNow(&now)) {
        return false;
    }
    const std::vector<std::string> names = NamesOf(record);
    for (const std::string &name : names) {
        const int idx = OnlyFisRecord(name.c_str(), now.data(), static_cast<int>(now.size()));
        bool isOld = false, isNew = false;
        if (idx != kFisNameTwice) {
            EntryAgainstRecord(idx >= 0 ? &now[static_cast<size_t>(idx)] : nullptr, record,
                               name.c_str(), &isOld, &isNew);
        }
        if (!isOld && !isNew) {
            return false;
        }
    }
    return std::all_of(now.begin(), now.end(),
                       [&](const FIS_ENTRY &e) { return NamedIn(names, FisName(e)); });
}

// The directory partition written back whole from its copy (checked against the record
// first), then read back as the next boot reads it: its bytes the copy's, its entries the old
// directory's. No FIS-entry request is made to a directory that holds no entry to find.
bool PutDirectoryBack(const store::Record &record) {
    const int idx = OnlyFisRecord(SZ_FIS_DIRECTORY_NAME, record.records.data(),
                                  static_cast<int>(record.records.size()));
    const FIS_ENTRY *dir = idx >= 0 ? &record.records[static_cast<size_t>(idx)] : nullptr;
    const std::string name = dir != nullptr ? FisName(*dir) : SZ_FIS_DIRECTORY_NAME;
    const store::PartitionImage *copy = ImageOf(record.olds, name);
    std::string file;
    uint64_t size = 0;
    uint32_t crc = 0;
    if (dir == nullptr || copy == nullptr ||
        !JoinPath(&file, record.mtdDir.c_str(), MtdCopyName(*dir).c_str()) ||
        !FileDigest(file, &size, &crc) || size != copy->size || crc != copy->crc ||
        size != dir->ulSize) {
        KOVAC_LOG(LOG_ERR, "the backup of [%s] is not whole: the backups are kept", name.c_str());
        return false;
    }
    KOVAC_LOG(LOG_ERR, "the FIS directory on %s holds neither its old nor its new entries: it is "
              "written back whole from %s", gszDevMtdPartition, file.c_str());
    if (!PutMtdCopy(name.c_str(), *dir, record.mtdDir.c_str())) {
        return false;
    }
    uint32_t back = 0;
    std::vector<FIS_ENTRY> now;
    bool same = DeviceDigest(SzUPDTGetDeviceByName(name.c_str()), size, &back) && back == crc &&
                FisNow(&now) && now.size() == record.records.size();
    for (size_t i = 0; same && i < now.size(); ++i) {
        const bool whole = record.recordsWhole && i < record.recordsRest.size();
        same = SameFisEntry(now[i], record.records[i], whole, whole ? record.recordsRest[i] : 0);
    }
    if (!same) {
        KOVAC_LOG(LOG_ERR, "the FIS directory on %s does not read back as %s", gszDevMtdPartition,
                  file.c_str());
    }
    return same;
}

// The partitions' restores find their entries in the directory by name: one that reads as
// neither set goes back whole first (*pPutBack, when given, says so). False when it could
// not (logged).
bool DirectoryFirst(const store::Record &record, bool *pPutBack = nullptr) {
    // A record of boot images alone holds no directory.
    const bool putBack = !record.records.empty() && !DirectoryReadsAsEither(record);
    if (pPutBack != nullptr) {
        *pPutBack = putBack;
    }
    return !putBack || PutDirectoryBack(record);
}

int Restore(UPDT_RUN *pRun) {
    // A directory rewrite that failed part of the way holds no entry to restore by name.
    store::Record record;
    bool recorded = gFlash.fOwnsBackup && store::OwnRecord(&record);
    if (recorded && !DirectoryFirst(record)) {
        pRun->isBackupKept = 1;
        KOVAC_LOG(LOG_ERR, "the old flash partitions are kept in %s/%s", gUpdt.szPatchDir,
                  SZ_MTD_BACKUP_DIR);
        return -1;
    }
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
    // Settled only once the flash reads back as the old set, as the next boot reads it.
    recorded = recorded || store::OwnRecord(&record);
    if (!recorded || !MtdReadsBackOld(record)) {
        pRun->isBackupKept = 1;
        KOVAC_LOG(LOG_ERR, "the old flash partitions are kept in %s/%s", gUpdt.szPatchDir,
                  SZ_MTD_BACKUP_DIR);
        return -1;
    }
    return 0;
}

// The old flash of an unsettled record back, the directory partition first, each partition
// from its checked copy, then read back as the next boot reads it.
int Repair(const store::Record &record) {
    bool putBack = false;
    if (!DirectoryFirst(record, &putBack)) {
        KOVAC_LOG(LOG_ERR, "fail to restore the old flash from %s: the backups are kept",
                  record.mtdDir.c_str());
        return -1;
    }
    int result = 0;
    for (const std::string &name : MtdRestoreOrder(record.restore)) {
        if (putBack && IsFisDirectoryName(name.c_str())) {
            continue;  // back whole already
        }
        // The one record the copy check vouched for, found by the same rule; the check
        // refuses a name that two records answer to.
        const int idx = OnlyFisRecord(name.c_str(), record.records.data(),
                                      static_cast<int>(record.records.size()));
        if (idx < 0 || !RestoreMtdPartition(name.c_str(), record.records[static_cast<size_t>(idx)],
                                            record.mtdDir.c_str())) {
            result = -1;
        }
    }
    if (result != 0 || !MtdReadsBackOld(record)) {
        KOVAC_LOG(LOG_ERR, "fail to restore the old flash from %s: the backups are kept",
                  record.mtdDir.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

bool MtdHeld(const store::Record &record, std::vector<Held> *pHeld) {
    if (record.records.empty() && record.restore.empty()) {
        return true;  // a record of boot images only
    }
    std::vector<FIS_ENTRY> now;
    if (!FisNow(&now)) {
        KOVAC_LOG(LOG_ERR, "the FIS directory on %s cannot be read", gszDevMtdPartition);
        return false;
    }
    const std::vector<std::string> names = NamesOf(record);
    for (const std::string &name : names) {
        const int nowIdx = OnlyFisRecord(name.c_str(), now.data(), static_cast<int>(now.size()));
        if (nowIdx == kFisNameTwice) {
            KOVAC_LOG(LOG_ERR, "the FIS directory names [%s] more than once", name.c_str());
        } else if (nowIdx < 0) {
            KOVAC_LOG(LOG_ERR, "the FIS directory holds no entry for [%s]", name.c_str());
        }
        const FIS_ENTRY *entry = nowIdx >= 0 ? &now[static_cast<size_t>(nowIdx)] : nullptr;
        bool isOld = false, isNew = false;
        if (nowIdx != kFisNameTwice) {
            EntryAgainstRecord(entry, record, name.c_str(), &isOld, &isNew);
        }
        const bool written = NamedIn(record.restore, name);
        // A written partition is its image as well as its entry, read at the place the entry
        // gives. The directory partition's own bytes are the entries compared here.
        if (written && !IsFisDirectoryName(name.c_str()) && (isOld || isNew)) {
            const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
            // An entry without room holds no image; one the window cannot show is unread.
            if (entry == nullptr || entry->ulSize == 0) {
                isOld = isNew = false;
            } else if (szDevice == nullptr || !PutWindowInStep(szDevice, *entry)) {
                return false;
            }
            isOld = isOld && BytesAre(szDevice, ImageOf(record.olds, name));
            isNew = isNew && BytesAre(szDevice, ImageOf(record.news, name));
        }
        pHeld->push_back({"flash partition", name, store::CopyPlace(record, name), isOld, isNew,
                          record.newDirKnown});
    }
    // An entry that neither directory holds is read by the next boot all the same.
    for (const FIS_ENTRY &e : now) {
        if (const std::string name = FisName(e); !NamedIn(names, name)) {
            pHeld->push_back({"flash partition", name, "", false, false, true, true});
        }
    }
    return true;
}

bool MtdReadsBackOld(const store::Record &record) {
    std::vector<Held> held;
    if (!MtdHeld(record, &held)) {
        return false;
    }
    bool old = true;
    for (const Held &h : held) {
        if (h.stray) {
            KOVAC_LOG(LOG_ERR, "the FIS directory names [%s] after the restore, which its old "
                      "entries do not hold", h.name.c_str());
        } else if (!h.isOld) {
            KOVAC_LOG(LOG_ERR, "the flash partition [%s] does not read back as its old image "
                      "after the restore; its copy is %s",
                      h.name.c_str(), h.copy.c_str());
        }
        old = old && h.isOld;
    }
    return old;
}

namespace {

bool ReadHeld(const store::Record &record, std::vector<Held> *pHeld) {
    return MtdHeld(record, pHeld);
}

}  // namespace

const FlashMedium kMtdMedium = {"MTD flash", Plan,    BackUp, Install,
                                Verify,      Restore, Repair, ReadHeld};

}  // namespace updt::flash
