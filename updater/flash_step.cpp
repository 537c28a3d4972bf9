// The flash step of an update run: picks the boot medium, fills the working tables, takes
// the MTD driver buffer, runs the patch's boot-loader script, then writes the boot images
// on the USB boot device, or on the eMMC boot partition and the MTD flash, or on the MTD
// flash alone.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flash_internal.h"
#include "vexo_owners.hpp"

namespace {

constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kStepName[] = "VEXORedBootUpdCheckAndApply";
constexpr int kVerifyAttempts = 5;
constexpr unsigned kSettleSeconds = 5;

using Outcome = UPDT_RUN;

// The balancing of the plan: a partition short of blocks takes them from the others before
// anything is backed up or written, so a balance that cannot be made leaves the flash as it
// is.
bool Balance() {
    for (int i = 0; i < gImageCount; ++i) {
        if (gImageTable[i].balance < 0) {
            UPDT_FN_LOG("NEED RESIZE THE PARTITION");
            if (ErrUPDTAdjustPartitionSize(gImageTable, gImageCount) == -1) {
                UPDT_FN_LOG("fail to resize");
                return false;
            }
            return true;
        }
    }
    return true;
}

int Finish(Outcome *out, int how, int result) {
    out->result = result;
    return how;
}

void FillTables(int fUsbBoot) {
    UPDTFlashStateInit();
    if (fUsbBoot) {
        std::memcpy(gImageTable, grgBootImageTable, sizeof(grgBootImageTable));
        gImageCount = UPDT_BOOT_IMAGE_COUNT;
        KOVAC_LOG(LOG_ERR, "The VexoBoot partitions exist.");
        return;
    }
    if (gUpdt.supportEmmcBoot) {
        std::memcpy(gEmmcImageTable, grgBootImageTable, sizeof(grgBootImageTable));
        gEmmcImageCount = UPDT_BOOT_IMAGE_COUNT;
        KOVAC_LOG(LOG_ERR, "The Emmc exist.");
    }
    std::strcpy(gszDevMtdPartition, SZ_FIS_DIRECTORY_DEV);
    std::memcpy(gImageTable, grgMtdImageTable, sizeof(grgMtdImageTable));
    gImageCount = UPDT_MTD_IMAGE_COUNT;
    std::memcpy(gPartitionDevTable, grgPartitionDevTable, sizeof(grgPartitionDevTable));
    KOVAC_LOG(LOG_ERR, "This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

// The boot-loader script of the patch; only a script that cannot be started fails.
bool RunBootLoaderScript() {
    if (::access(kBootLoaderScript, F_OK) != 0) {
        KOVAC_LOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", kStepName, __LINE__,
                  kBootLoaderScript);
        return true;
    }
    const char *szCommand = gUpdt.isGroupUpdate ? "/bin/sh uboot_do_upd.sh -g" : "/bin/sh uboot_do_upd.sh";
    if (std::system(szCommand) < 0) {
        KOVAC_LOG(LOG_ERR, "%s(%d):Execute %s Error", kStepName, __LINE__, szCommand);
        KOVAC_LOG(LOG_ERR, "fail to check if the uboot update is needed");
        return false;
    }
    return true;
}

// ---- USB boot device ---------------------------------------------------------------------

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

// The old images back on a partition that is still mounted, then another unmount.
void RestoreUsbAndUnmount(IMAGE_TABLE_ROW *rows, int count) {
    if (!gUpdt.isGroupUpdate) {
        VEXOBootRestorePatch(rows, count);
    }
    UnmountUsb();
}

int UsbPath(int fSmall, Outcome *out) {
    IMAGE_TABLE_ROW *rows = gImageTable;
    const int count = gImageCount;
    if (VEXOBootPartitionMount() != 0) {
        KOVAC_LOG(LOG_ERR, "fail to unlock boot partition");
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', 10);
    if (VEXOBootInitPatch(rows, count) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to initialize patch info");
        UnmountUsb();
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    UPDTSetProgress('P', 30);
    updt::flash::HoldSignals();
    if (!gUpdt.isGroupUpdate && VEXOBootBackupPatch(rows, count) != 0) {
        KOVAC_LOG(LOG_ERR, "failed to backup images");
        UnmountUsb();
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    UPDTSetProgress('P', 40);
    for (int attempt = 0;;) {
        if (VEXOBootInstallPatch(rows, count, fSmall) != 0) {
            KOVAC_LOG(LOG_ERR, "failed to install images");
            if (!gUpdt.isGroupUpdate) {
                VEXOBootRestorePatch(rows, count);
            }
            UnmountUsb();
            return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_NO_ROOM);
        }
        UPDTSetProgress('P', 60);
        if (fSmall) {
            break;
        }
        // The device settles with the lock released before the images are read back. A
        // partition that stays mounted gets the old images back: mounting it again would
        // wait on this process's own lock.
        if (UnmountUsb() != 0) {
            RestoreUsbAndUnmount(rows, count);
            return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
        }
        ::sleep(kSettleSeconds);
        if (VEXOBootPartitionMount() != 0) {
            KOVAC_LOG(LOG_ERR, "fail to unlock boot partition");
            return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
        }
        if (VEXOBootVerifyPatch(SZ_BOOT_MOUNT_DIR) == 0) {
            break;
        }
        KOVAC_LOG(LOG_ERR, "failed to verify images, retry %d", attempt);
        if (gUpdt.isGroupUpdate) {
            UnmountUsb();
            return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
        }
        if (++attempt == kVerifyAttempts) {
            // The old images go back while the partition is still mounted.
            VEXOBootRestorePatch(rows, count);
            UnmountUsb();
            return Finish(out, UPDT_FLASH_ROLLBACK, UPDT_ERR_BOOT);
        }
    }
    UPDTSetProgress('P', 70);
    if (UnmountUsb() != 0) {
        // New images on a partition the run cannot let go of: the old ones go back, and the
        // run fails without the success path.
        KOVAC_LOG(LOG_ERR, "fail to lock boot partition");
        RestoreUsbAndUnmount(rows, count);
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', 80);
    UPDTSetProgress('P', 100);
    KOVAC_LOG(LOG_ERR, "==== Finish flash update ====");
    return Finish(out, UPDT_FLASH_DONE, 0);
}

// ---- eMMC boot partition -----------------------------------------------------------------

// True when SZ_EMMC_BOOT_DEV is what is mounted on SZ_BOOT_MOUNT_DIR.
bool EmmcMounted() {
    FS_INFO *info = nullptr;
    const bool mounted = VEXOFSInfoGet(SZ_BOOT_MOUNT_DIR, &info) >= 0 && info != nullptr &&
                         std::strcmp(info->szPath, SZ_BOOT_MOUNT_DIR) == 0 &&
                         std::strcmp(info->szDevice, SZ_EMMC_BOOT_DEV) == 0;
    if (info != nullptr) {
        VEXOFSInfoFree(info);
    }
    return mounted;
}

// Mounts the eMMC boot partition on the mount point unless it is there already. False when
// it is not mounted there afterwards: nothing may then be written into the bare directory.
bool MountEmmc() {
    // The mount point is a fixed name in /tmp: only a real directory of root's is used.
    struct stat st {};
    if ((::mkdir(SZ_BOOT_MOUNT_DIR, 0755) != 0 && errno != EEXIST) ||
        ::lstat(SZ_BOOT_MOUNT_DIR, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to make directory [%s]", SZ_BOOT_MOUNT_DIR);
        return false;
    }
    if (EmmcMounted()) {
        KOVAC_LOG(LOG_ERR, "root [%s] is already mounted on [%s]", SZ_EMMC_BOOT_DEV,
                  SZ_BOOT_MOUNT_DIR);
        return true;
    }
    if (updt::flash::Run("/bin/mount", {SZ_EMMC_BOOT_DEV, SZ_BOOT_MOUNT_DIR}) != 0 ||
        !EmmcMounted()) {
        KOVAC_LOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", SZ_EMMC_BOOT_DEV,
                  SZ_BOOT_MOUNT_DIR);
        return false;
    }
    return true;
}

// Unmounts the eMMC boot partition; one that a busy process keeps is synced and detached
// lazily, so the run never leaves it mounted on the shared mount point.
void UnmountEmmc() {
    UPDTUmount(SZ_BOOT_MOUNT_DIR);
    if (!EmmcMounted()) {
        return;
    }
    KOVAC_LOG(LOG_ERR, "%s busy, detached lazily", SZ_BOOT_MOUNT_DIR);
    if (const vexo::UniqueFd fd(
            ::open(SZ_BOOT_MOUNT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        fd) {
        ::syncfs(fd.get());
    }
    if (::umount2(SZ_BOOT_MOUNT_DIR, MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to detach %s [%m]", SZ_BOOT_MOUNT_DIR);
    }
}

int EmmcPath(int fSmall, Outcome *out) {
    IMAGE_TABLE_ROW *rows = gEmmcImageTable;
    const int count = gEmmcImageCount;
    if (!MountEmmc()) {
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', 10);
    if (VEXOBootInitPatch(rows, count) != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to initialize patch info");
        UnmountEmmc();
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    UPDTSetProgress('P', 20);
    if (!gUpdt.isGroupUpdate && VEXOBootBackupPatch(rows, count) != 0) {
        KOVAC_LOG(LOG_ERR, "failed to backup images");
        UnmountEmmc();
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    UPDTSetProgress('P', 30);
    if (VEXOBootInstallPatch(rows, count, fSmall) != 0) {
        KOVAC_LOG(LOG_ERR, "failed to install images");
        VEXOBootRestorePatch(rows, count);
        UnmountEmmc();
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_NO_ROOM);
    }
    UPDTSetProgress('P', 40);
    if (VEXOBootVerifyPatch(SZ_BOOT_MOUNT_DIR) != 0) {
        KOVAC_LOG(LOG_ERR, "failed to verify images");
        VEXOBootRestorePatch(rows, count);
        UnmountEmmc();
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', 50);
    UnmountEmmc();
    return UPDT_FLASH_DONE;
}

// ---- MTD flash ---------------------------------------------------------------------------

int MtdPath(bool fEmmc, Outcome *out) {
    int end = 0;
    const int size = VEXOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &end);
    if (size < 0) {
        KOVAC_LOG(LOG_ERR, "fail to get partition info");
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_FIS);
    }
    // An empty directory still gets a record's room: the plan then refuses it.
    const size_t bytes = end > 0 ? static_cast<size_t>(end) : sizeof(FIS_ENTRY);
    auto *list = static_cast<FIS_ENTRY *>(std::calloc(1, bytes));
    if (list == nullptr) {
        KOVAC_LOG(LOG_ERR, "malloc fail, errno = %d, %s", errno, std::strerror(errno));
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    const int count =
        VEXOMTDGetPartitionInfo(gszDevMtdPartition, list, static_cast<int>(bytes), &end);
    if (count < 0) {
        KOVAC_LOG(LOG_ERR, "fail to get partition info");
        std::free(list);
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_FIS);
    }
    out->pFis = list;
    out->nFis = count;
    KOVAC_LOG(LOG_ERR, "number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        char name[FIS_NAME_BYTES + 1] = {};
        std::memcpy(name, list[i].szName, FIS_NAME_BYTES);
        KOVAC_LOG(LOG_ERR, "[%s]  0x%08X  0x%08X  0x%08X\n", name, list[i].ulFlashBase,
                  list[i].ulSize, list[i].ulDataLen);
    }
    UPDTSetProgress('P', fEmmc ? 60 : 10);
    if (UPDTInitPatchInfo(list, count) != 0 || !Balance()) {
        KOVAC_LOG(LOG_ERR, "fail to initialize patch info ");
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    UPDTSetProgress('P', fEmmc ? 70 : 20);
    updt::flash::HoldSignals();
    if (!gUpdt.isGroupUpdate && (UPDTBackupOldPartition(list, count) != 0 ||
                                 !updt::flash::BackupsComplete(list, count))) {
        KOVAC_LOG(LOG_ERR, "fail to backup old patch info ");
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    // A stop asked for during the backups ends the run before the first erase.
    if (const int sig = updt::flash::HeldSignal(); sig != 0) {
        KOVAC_LOG(LOG_ERR, "stop requested (signal %d) before the flash was changed", sig);
        return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    if (!gUpdt.isGroupUpdate) {
        if (!updt::flash::SetBackupStage("writing")) {
            KOVAC_LOG(LOG_ERR, "fail to backup old patch info ");
            return Finish(out, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
        }
        // This run's backups now record a write that it began: the run settles them.
        gFlash.fOwnsBackup = true;
    }
    UPDTSetProgress('P', fEmmc ? 80 : 60);
    if (UPDTDoPatch(list, count) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to patch new binaries!!");
        return Finish(out, UPDT_FLASH_ROLLBACK, UPDT_ERR_INTERMEDIATE);
    }
    UPDTSetProgress('P', 100);
    KOVAC_LOG(LOG_ERR, "==== Finish flash update ====");
    return Finish(out, UPDT_FLASH_DONE, 0);
}

}  // namespace

extern "C" int UPDTFlashStep(UPDT_RUN *pRun) {
    pRun->result = 0;
    pRun->letter = 'A';
    std::free(pRun->pFis);
    pRun->pFis = nullptr;
    pRun->nFis = 0;
    const int fUsbBoot = gUpdt.opt.isUsbBoot;
    const int fSmall = gUpdt.opt.isSmallUpdate;

    KOVAC_LOG(LOG_ERR, "==== Start flash update ====");
    FillTables(fUsbBoot);
    UPDTSetProgress('A', 10);
    if (VEXOMTDDriverBufferSet(VEXO_MTD_DRIVER_BUFFER_TAKE) != 0) {
        const int err = errno;
        KOVAC_LOG(LOG_ERR, "fail to malloc mtd driver buffer, error = %d, %s", err,
                  std::strerror(err));
        if (err != ENOSYS) {
            UPDTSetExtraMessage("Please reboot the system and upgrade immediately.");
            return Finish(pRun, UPDT_FLASH_EXIT, UPDT_ERR_DRIVER_BUFFER);
        }
    }
    UPDTSetProgress('P', 0);
    pRun->letter = 'P';
    if (!fUsbBoot) {
        // The old flash comes back from an earlier run's backups before anything else.
        updt::flash::HoldSignals();
        if (updt::flash::RepairFromBackup() != 0) {
            return Finish(pRun, UPDT_FLASH_EXIT, UPDT_ERR_INTERMEDIATE);
        }
    }
    if (!RunBootLoaderScript()) {
        return Finish(pRun, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    if (fUsbBoot) {
        return UsbPath(fSmall, pRun);
    }
    if (gUpdt.supportEmmcBoot) {
        if (const int how = EmmcPath(fSmall, pRun); how != UPDT_FLASH_DONE) {
            return how;
        }
    }
    const int how = MtdPath(gUpdt.supportEmmcBoot != 0, pRun);
    // An MTD path that ends before its write (nothing of the flash changed) leaves no new
    // eMMC images beside the old flash.
    if (how == UPDT_FLASH_EXIT && gUpdt.supportEmmcBoot && !gUpdt.isGroupUpdate) {
        UPDTEmmcRestore();
    }
    return how;
}

extern "C" int UPDTEmmcRestore(void) {
    // The flash step unmounted the partition before the MTD path: mount it again, never
    // restore into the bare mount point.
    if (!MountEmmc()) {
        return -1;
    }
    const int rc = VEXOBootRestorePatch(gEmmcImageTable, gEmmcImageCount);
    UnmountEmmc();
    return rc;
}

extern "C" void UPDTFlashRollBack(UPDT_RUN *pRun) {
    if (gUpdt.supportEmmcBoot) {
        UPDTEmmcRestore();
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
        return;
    }
    UPDTFlashSettle();
}

extern "C" int UPDTFlashSettle(void) {
    if (!gFlash.fOwnsBackup) {
        return 0;
    }
    if (!updt::flash::SetBackupStage("settled")) {
        return -1;
    }
    gFlash.fOwnsBackup = false;
    return 0;
}

extern "C" int UPDTFlashBackupRemovable(void) {
    return updt::flash::BackupState() == updt::flash::BackupCondition::Discardable ? 1 : 0;
}

extern "C" int UPDTStopRequested(void) { return updt::flash::HeldSignal(); }

extern "C" int UPDTReleaseSignals(void) { return updt::flash::ReleaseSignals(); }
