// The flash step of an update run: picks the boot media once, fills the working tables,
// takes the MTD driver buffer, runs the patch's boot-loader script, then backs up, installs
// and verifies each medium in turn (the USB boot device; or the eMMC boot partition and
// the MTD flash; or the MTD flash alone). The rollback decision undoes the same media.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flash_internal.h"

namespace updt::flash {

int EndStep(UPDT_RUN *pRun, int how, int result) {
    pRun->result = result;
    return how;
}

}  // namespace updt::flash

namespace {

using updt::flash::EndStep;
using updt::flash::FlashMedium;

constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kStepName[] = "VEXORedBootUpdCheckAndApply";

// The media of this machine in the order the step writes them; at most two.
struct Media {
    const FlashMedium *rg[2];
    int n;
};

Media MachineMedia() {
    if (gUpdt.opt.isUsbBoot) {
        return {{&updt::flash::kUsbMedium, nullptr}, 1};
    }
    if (gUpdt.supportEmmcBoot) {
        return {{&updt::flash::kEmmcMedium, &updt::flash::kMtdMedium}, 2};
    }
    return {{&updt::flash::kMtdMedium, nullptr}, 1};
}

// The working tables of this machine; each table's line is logged when fLog is set.
void FillTables(bool fLog) {
    UPDTFlashStateInit();
    if (gUpdt.opt.isUsbBoot) {
        std::memcpy(gImageTable, grgBootImageTable, sizeof(grgBootImageTable));
        gImageCount = UPDT_BOOT_IMAGE_COUNT;
        if (fLog) {
            KOVAC_LOG(LOG_ERR, "The VexoBoot partitions exist.");
        }
        return;
    }
    if (gUpdt.supportEmmcBoot) {
        std::memcpy(gEmmcImageTable, grgBootImageTable, sizeof(grgBootImageTable));
        gEmmcImageCount = UPDT_BOOT_IMAGE_COUNT;
        if (fLog) {
            KOVAC_LOG(LOG_ERR, "The Emmc exist.");
        }
    }
    std::strcpy(gszDevMtdPartition, SZ_FIS_DIRECTORY_DEV);
    std::memcpy(gImageTable, grgMtdImageTable, sizeof(grgMtdImageTable));
    gImageCount = UPDT_MTD_IMAGE_COUNT;
    std::memcpy(gPartitionDevTable, grgPartitionDevTable, sizeof(grgPartitionDevTable));
    if (fLog) {
        KOVAC_LOG(LOG_ERR, "This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
    }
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

// Back up, install, verify: the first operation that does not go on ends the medium.
int WriteMedium(const FlashMedium &m, UPDT_RUN *pRun, int fSmall) {
    int how = m.backUp(pRun);
    if (how == UPDT_FLASH_DONE) {
        how = m.install(pRun, fSmall);
    }
    if (how == UPDT_FLASH_DONE) {
        how = m.verify(pRun, fSmall);
    }
    return how;
}

}  // namespace

extern "C" int UPDTFlashRepair(void) {
    if (updt::flash::store::State() == updt::flash::store::Condition::Discardable) {
        return 0;
    }
    // Held from here: the repair must not stop between two sets either.
    updt::flash::HoldSignals();
    FillTables(false);
    return updt::flash::store::Repair();
}

extern "C" int UPDTFlashStep(UPDT_RUN *pRun) {
    pRun->result = 0;
    pRun->letter = 'A';
    std::free(pRun->pFis);
    pRun->pFis = nullptr;
    pRun->nFis = 0;
    const int fSmall = gUpdt.opt.isSmallUpdate;

    KOVAC_LOG(LOG_ERR, "==== Start flash update ====");
    FillTables(true);
    UPDTSetProgress('A', 10);
    if (VEXOMTDDriverBufferSet(VEXO_MTD_DRIVER_BUFFER_TAKE) != 0) {
        const int err = errno;
        KOVAC_LOG(LOG_ERR, "fail to malloc mtd driver buffer, error = %d, %s", err,
                  std::strerror(err));
        if (err != ENOSYS) {
            UPDTSetExtraMessage("Please reboot the system and upgrade immediately.");
            return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_DRIVER_BUFFER);
        }
    }
    UPDTSetProgress('P', 0);
    pRun->letter = 'P';
    if (!RunBootLoaderScript()) {
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    const Media media = MachineMedia();
    for (int i = 0; i < media.n; ++i) {
        const int how = WriteMedium(*media.rg[i], pRun, fSmall);
        if (how == UPDT_FLASH_DONE) {
            continue;
        }
        // A later medium that ends before its write (nothing of it changed) leaves no new
        // images on the earlier ones beside its old set.
        if (how == UPDT_FLASH_EXIT && i > 0 && !gUpdt.isGroupUpdate) {
            bool restored = true;
            for (int j = 0; j < i; ++j) {
                restored = media.rg[j]->restore(pRun) == 0 && restored;
            }
            if (restored) {
                updt::flash::store::Settle();
            }
        }
        return how;
    }
    return UPDT_FLASH_DONE;
}

extern "C" void UPDTFlashRollBack(UPDT_RUN *pRun) {
    // Every medium the step writes is undone, each from its own backups; the record is
    // settled only when all of them are back.
    const Media media = MachineMedia();
    bool restored = true;
    for (int i = 0; i < media.n; ++i) {
        restored = media.rg[i]->restore(pRun) == 0 && restored;
    }
    if (restored) {
        UPDTFlashSettle();
    }
}
