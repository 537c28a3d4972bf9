// The flash step on a USB boot device: the boot images on its boot partition, checked by its
// filesystem's own checker and mounted under the boot-device lock, installed, then unmounted,
// let settle, mounted again (unchecked: only read, unless a failed verification installs
// again over what this run wrote) and verified, up to five times.
#include <unistd.h>

#include "flash_internal.h"

namespace updt::flash {

namespace {

constexpr int kVerifyAttempts = 5;
constexpr unsigned kSettleSeconds = 5;

// Unmounts the USB boot partition and gives back the lock; an unmount that a busy process
// refuses is detached lazily instead, so the lock and the install-flag count never stay
// with the run. 0, or -1 when the partition is still mounted (and the lock still held).
int UnmountUsb() {
    if (VEXOBootPartitionUmount() == 0) {
        return 0;
    }
    KOVAC_LOG(LOG_ERR, "boot partition busy, detached lazily");
    return VEXOBootPartitionDetach();
}

// The partition mounted under the lock for a write, once its filesystem's own checker has
// found it clean (a cut in an earlier write leaves ext2's bitmaps behind its files): 0, or
// the status of the failure (20: it cannot be made clean, nothing is written; 21: it is not
// mounted), logged.
int MountForWriting() {
    const int rc = VEXOBootPartitionMountChecked();
    if (rc == VEXO_BOOT_NOT_CLEAN) {
        KOVAC_LOG(LOG_ERR, "the boot partition %s cannot be made clean: nothing is written to it",
                  SZ_BOOT_PARTITION_DEV);
        return UPDT_ERR_INTERMEDIATE;
    }
    if (rc != 0) {
        KOVAC_LOG(LOG_ERR, "fail to unlock boot partition");
        return UPDT_ERR_BOOT;
    }
    return 0;
}

// The old images back on a partition that is still mounted.
void RestoreMounted() { NoteOwnRestore(VEXOBootRestorePatch(gImageTable, gImageCount)); }

// The old images back on a partition that is still mounted, then another unmount.
void RestoreUsbAndUnmount() {
    if (!gUpdt.isGroupUpdate) {
        RestoreMounted();
    }
    UnmountUsb();
}

int BackUp(UPDT_RUN *pRun) {
    if (const int rc = MountForWriting(); rc != 0) {
        return EndStep(pRun, UPDT_FLASH_EXIT, rc);
    }
    UPDTSetProgress('P', 10);
    if (VEXOBootInitPatch(gImageTable, gImageCount) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to initialize patch info");
        UnmountUsb();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    UPDTSetProgress('P', 30);
    HoldSignals();
    if (!gUpdt.isGroupUpdate &&
        (!store::Create() || VEXOBootBackupPatch(gImageTable, gImageCount) != 0 ||
         !store::RecordBoot(gImageTable, gImageCount))) {
        KOVAC_LOG(LOG_ERR, "failed to backup images");
        UnmountUsb();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    UPDTSetProgress('P', 40);
    return UPDT_FLASH_DONE;
}

int Install(UPDT_RUN *pRun, int fSmall) {
    if (VEXOBootInstallPatch(gImageTable, gImageCount, fSmall) != 0) {
        KOVAC_LOG(LOG_ERR, "failed to install images");
        if (!gUpdt.isGroupUpdate) {
            RestoreMounted();
        }
        UnmountUsb();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_NO_ROOM);
    }
    UPDTSetProgress('P', 60);
    return UPDT_FLASH_DONE;
}

int Verify(UPDT_RUN *pRun, int fSmall) {
    for (int attempt = 0; !fSmall;) {
        // The device settles with the lock released before the images are read back. A
        // partition that stays mounted gets the old images back: mounting it again would
        // wait on this process's own lock.
        if (UnmountUsb() != 0) {
            RestoreUsbAndUnmount();
            return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
        }
        ::sleep(kSettleSeconds);
        if (VEXOBootPartitionMount() != 0) {
            KOVAC_LOG(LOG_ERR, "fail to unlock boot partition");
            return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
        }
        if (VEXOBootVerifyPatch(SZ_BOOT_PARTITION_DIR) == 0) {
            break;
        }
        KOVAC_LOG(LOG_ERR, "failed to verify images, retry %d", attempt);
        if (gUpdt.isGroupUpdate) {
            UnmountUsb();
            return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
        }
        if (++attempt == kVerifyAttempts) {
            // The old images go back while the partition is still mounted.
            RestoreMounted();
            UnmountUsb();
            return EndStep(pRun, UPDT_FLASH_ROLLBACK, UPDT_ERR_BOOT);
        }
        if (const int how = Install(pRun, fSmall); how != UPDT_FLASH_DONE) {
            return how;
        }
    }
    UPDTSetProgress('P', 70);
    if (UnmountUsb() != 0) {
        // New images on a partition the run cannot let go of: the old ones go back, and the
        // run fails without the success path.
        KOVAC_LOG(LOG_ERR, "fail to lock boot partition");
        RestoreUsbAndUnmount();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', 80);
    UPDTSetProgress('P', 100);
    KOVAC_LOG(LOG_ERR, "==== Finish flash update ====");
    return EndStep(pRun, UPDT_FLASH_DONE, 0);
}

// The partition checked and mounted under the lock, op run on it, unmounted: op's result,
// or -1 when the partition could not be made clean, mounted or let go.
int OnMounted(int (*op)(const store::Record *), const store::Record *record) {
    if (MountForWriting() != 0) {
        return -1;
    }
    const int rc = op(record);
    return UnmountUsb() == 0 ? rc : -1;
}

// The rollback decision on a USB boot device: there is no MTD flash to roll back, which the
// log says as the MTD rollback's failure does. Images this run left unsettled go back.
int Restore(UPDT_RUN *) {
    KOVAC_LOG(LOG_ERR, "UPDTRollBack() fail");
    // Nothing of this run's to undo, or put back already while the partition was mounted.
    if (!gFlash.fOwnsBackup || gFlash.nOwnRestore == 0) {
        return 0;
    }
    return OnMounted([](const store::Record *) { return VEXOBootRestorePatch(gImageTable, gImageCount); },
                     nullptr);
}

// The old images of an unsettled record back on the USB boot partition, verified.
int Repair(const store::Record &record) {
    if (record.boot.empty()) {
        return 0;
    }
    return OnMounted(
        [](const store::Record *r) { return RepairBootImages(gImageTable, gImageCount, *r); },
        &record);
}

// What the USB boot partition holds of an unsettled record's boot images, read under the
// lock. A partition the run cannot let go of counts as unread: the step would wait on its
// own lock.
bool ReadHeld(const store::Record &record, std::vector<Held> *pHeld) {
    if (record.boot.empty()) {
        return true;
    }
    if (VEXOBootPartitionMount() != 0) {
        KOVAC_LOG(LOG_ERR, "fail to unlock boot partition");
        return false;
    }
    BootHeld(record, pHeld);
    return UnmountUsb() == 0;
}

}  // namespace

const FlashMedium kUsbMedium = {"USB boot device", nullptr, BackUp, Install,
                                Verify,            Restore, Repair, ReadHeld};

}  // namespace updt::flash
