// The flash step on an eMMC boot model, first part: the boot images on the eMMC boot
// partition, mounted on the shared mount point with a mount of its own. The MTD flash
// follows (flash_step_mtd.cpp).
//
// Its progress goes 70, then 30 to 55, then 80, then 60, as prescribed: 10 to 50 here,
// then the MTD plan's 60, 70 and 80, with the MTD backup's own 30 to 55 between 70 and 80
// and the writer's values from 60 up after 80.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "flash_internal.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

namespace updt::flash {

namespace {

// True when the eMMC boot partition is what is mounted on the mount point: told by its
// device number and the root of its filesystem, never by the name a mount gives itself.
bool EmmcMounted() { return VEXOBootDirMounted(SZ_BOOT_PARTITION_DIR, SZ_EMMC_BOOT_DEV) == 1; }

// Unmounts the eMMC boot partition; one that a busy process keeps is synced and detached
// lazily, so the run never leaves it mounted on the shared mount point.
void UnmountEmmc() {
    UPDTUmount(SZ_BOOT_PARTITION_DIR);
    if (!EmmcMounted()) {
        return;
    }
    KOVAC_LOG(LOG_ERR, "%s busy, detached lazily", SZ_BOOT_PARTITION_DIR);
    if (VEXOBootDirDetach(SZ_BOOT_PARTITION_DIR) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to detach %s [%m]", SZ_BOOT_PARTITION_DIR);
    }
}

// What a mount of the partition is for: reading what it holds, or writing into it.
enum class Use { kRead, kWrite };

// Mounts the eMMC boot partition on the mount point. For reading, a mount that is there
// already is used as it is; for writing, the partition is checked by its filesystem's own
// checker first (a cut in an earlier write leaves ext2's bitmaps behind its files), unmounted:
// a mount a killed run left goes first. 0 when it is mounted there afterwards; else the
// status of the failure (20: it cannot be made clean; 21: it is not mounted), logged, and
// nothing may then be written into the bare directory.
int MountEmmc(Use use) {
    if (EmmcMounted()) {
        KOVAC_LOG(LOG_ERR, "root [%s] is already mounted on [%s]", SZ_EMMC_BOOT_DEV,
                  SZ_BOOT_PARTITION_DIR);
        if (use == Use::kRead) {
            return 0;
        }
        UnmountEmmc();
    }
    if (use == Use::kWrite) {
        if (const int checked = VEXOBootDevCheck(SZ_EMMC_BOOT_DEV); checked != 0) {
            if (checked == VEXO_BOOT_NOT_CLEAN) {
                KOVAC_LOG(LOG_ERR, "the boot partition %s cannot be made clean: nothing is "
                          "written to it", SZ_EMMC_BOOT_DEV);
                return UPDT_ERR_INTERMEDIATE;
            }
            KOVAC_LOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", SZ_EMMC_BOOT_DEV,
                      SZ_BOOT_PARTITION_DIR);
            return UPDT_ERR_BOOT;
        }
    }
    // The mount point is a fixed name in /tmp: root's own directory is put there in one step,
    // another user's plant or mount is taken off it (or the name refused, the log naming
    // what stays). In sticky /tmp no one else can rename or replace root's directory, so the
    // name the mount command gets is the directory that was put there.
    const vexo::UniqueFd dir(VEXOBootDirTakeBack(SZ_BOOT_PARTITION_DIR));
    if (!dir) {
        if (errno == EBUSY) {
            KOVAC_LOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", SZ_EMMC_BOOT_DEV,
                      SZ_BOOT_PARTITION_DIR);
        } else {
            KOVAC_LOG(LOG_ERR, "Fail to make directory [%s]", SZ_BOOT_PARTITION_DIR);
        }
        return UPDT_ERR_BOOT;
    }
    if (Run("/bin/mount", {SZ_EMMC_BOOT_DEV, SZ_BOOT_PARTITION_DIR}) != 0 || !EmmcMounted()) {
        KOVAC_LOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", SZ_EMMC_BOOT_DEV,
                  SZ_BOOT_PARTITION_DIR);
        return UPDT_ERR_BOOT;
    }
    return 0;
}

// The old images back on the mounted partition (also in a group update), then the unmount.
void RestoreAndUnmount() {
    NoteOwnRestore(VEXOBootRestorePatch(gEmmcImageTable, gEmmcImageCount));
    UnmountEmmc();
}

int BackUp(UPDT_RUN *pRun) {
    if (const int rc = MountEmmc(Use::kWrite); rc != 0) {
        return EndStep(pRun, UPDT_FLASH_EXIT, rc);
    }
    UPDTSetProgress('P', 10);
    if (VEXOBootInitPatch(gEmmcImageTable, gEmmcImageCount) != 0) {
        KOVAC_LOG(LOG_ERR, "Fail to initialize patch info");
        UnmountEmmc();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    UPDTSetProgress('P', 20);
    HoldSignals();
    if (!gUpdt.isGroupUpdate &&
        (!store::Create() || VEXOBootBackupPatch(gEmmcImageTable, gEmmcImageCount) != 0 ||
         !store::RecordBoot(gEmmcImageTable, gEmmcImageCount))) {
        KOVAC_LOG(LOG_ERR, "failed to backup images");
        UnmountEmmc();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BACKUP);
    }
    UPDTSetProgress('P', 30);
    return UPDT_FLASH_DONE;
}

int Install(UPDT_RUN *pRun, int fSmall) {
    if (VEXOBootInstallPatch(gEmmcImageTable, gEmmcImageCount, fSmall) != 0) {
        KOVAC_LOG(LOG_ERR, "failed to install images");
        RestoreAndUnmount();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_NO_ROOM);
    }
    UPDTSetProgress('P', 40);
    return UPDT_FLASH_DONE;
}

int Verify(UPDT_RUN *pRun, int) {
    if (VEXOBootVerifyPatch(SZ_BOOT_PARTITION_DIR) != 0) {
        KOVAC_LOG(LOG_ERR, "failed to verify images");
        RestoreAndUnmount();
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', 50);
    UnmountEmmc();
    return UPDT_FLASH_DONE;
}

int Restore(UPDT_RUN *) { return UPDTEmmcRestore(); }

// The old images of an unsettled record back on the eMMC boot partition, verified.
int Repair(const store::Record &record) {
    if (record.boot.empty()) {
        return 0;
    }
    if (MountEmmc(Use::kWrite) != 0) {
        return -1;
    }
    const int rc = RepairBootImages(gEmmcImageTable, gEmmcImageCount, record);
    UnmountEmmc();
    return rc;
}

// What the eMMC boot partition holds of an unsettled record's boot images.
bool ReadHeld(const store::Record &record, std::vector<Held> *pHeld) {
    if (record.boot.empty()) {
        return true;
    }
    if (MountEmmc(Use::kRead) != 0) {
        return false;
    }
    BootHeld(record, pHeld);
    UnmountEmmc();
    return true;
}

}  // namespace

const FlashMedium kEmmcMedium = {"eMMC boot partition", nullptr, BackUp, Install,
                                 Verify,                Restore, Repair, ReadHeld};

}  // namespace updt::flash

extern "C" int UPDTEmmcRestore(void) {
    // The flash step unmounted the partition before the MTD path: mount it again, never
    // restore into the bare mount point.
    if (updt::flash::MountEmmc(updt::flash::Use::kWrite) != 0) {
        return -1;
    }
    const int rc = VEXOBootRestorePatch(gEmmcImageTable, gEmmcImageCount);
    updt::flash::UnmountEmmc();
    return rc;
}
