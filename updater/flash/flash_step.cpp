// The flash step of an update run: picks the boot media once, fills the working tables,
// takes the MTD driver buffer, runs the patch's boot-loader script, checks what every medium
// needs, then backs up, installs and verifies each medium in turn (the USB boot device; or
// the eMMC boot partition and the MTD flash; or the MTD flash alone). The rollback decision
// undoes the same media, the repair of an unsettled record walks them too, and only this
// file settles the record.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"

namespace updt::flash {

int EndStep(UPDT_RUN *pRun, int how, int result) {
    pRun->result = result;
    return how;
}

void NoteOwnRestore(int rc) { gFlash.nOwnRestore = rc == 0 ? 0 : 1; }

Media MachineMedia() {
    if (gUpdt.opt.isUsbBoot) {
        return {{&kUsbMedium, nullptr}, 1};
    }
    if (gUpdt.supportEmmcBoot) {
        return {{&kEmmcMedium, &kMtdMedium}, 2};
    }
    return {{&kMtdMedium, nullptr}, 1};
}

}  // namespace updt::flash

namespace {

using updt::flash::EndStep;
using updt::flash::FlashMedium;
using updt::flash::MachineMedia;
using updt::flash::Media;

constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kStepName[] = "VEXORedBootUpdCheckAndApply";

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
// *pUndone: the medium holds its old set (it wrote nothing, or put its old images back).
int WriteMedium(const FlashMedium &m, UPDT_RUN *pRun, int fSmall, bool *pUndone) {
    gFlash.nOwnRestore = -1;
    *pUndone = true;
    int how = m.backUp(pRun);
    if (how != UPDT_FLASH_DONE) {
        return how;
    }
    how = m.install(pRun, fSmall);
    if (how == UPDT_FLASH_DONE) {
        how = m.verify(pRun, fSmall);
    }
    *pUndone = how == UPDT_FLASH_DONE || gFlash.nOwnRestore == 0 || !gFlash.fOwnsBackup;
    return how;
}

}  // namespace

namespace {

// An unsettled record whose copies are not all there as recorded: each medium itself says
// what it holds, read as the next boot reads it. Every medium holding its whole old or its
// whole new set (each by itself) settles the record and the run goes on (the whole old set
// without the staging the killed run began); anything else is left untouched, with what
// differs and what root can do.
int SettleFromTheFlash(const updt::flash::store::Record &record) {
    using updt::flash::Held;
    namespace store = updt::flash::store;
    const Media media = MachineMedia();
    bool whole = true;
    bool boot = false;
    std::string sets;  // each medium's whole set, for the log when they differ
    std::string first;
    bool alike = true;
    std::vector<Held> differ;
    for (int i = 0; i < media.n; ++i) {
        const FlashMedium &m = *media.rg[i];
        boot = boot || &m != &updt::flash::kMtdMedium;
        std::vector<Held> held;
        if (!m.held(record, &held)) {
            KOVAC_LOG(LOG_ERR, "the %s cannot be read to compare it with the record", m.szName);
            whole = false;
            continue;
        }
        bool old = true;
        bool fresh = true;
        for (const Held &h : held) {
            old = old && h.isOld;
            fresh = fresh && h.isNew;
        }
        if (!old && !fresh) {
            whole = false;
            // The images that are neither; where each one is whole but the medium holds a
            // mix, the ones still old.
            const auto neither = [](const Held &h) { return !h.isOld && !h.isNew; };
            const bool anyNeither = std::any_of(held.begin(), held.end(), neither);
            for (const Held &h : held) {
                if (anyNeither ? neither(h) : !h.isNew) {
                    differ.push_back(h);
                }
            }
            continue;
        }
        const std::string set = old ? "old" : "new";
        alike = alike && (first.empty() || first == set);
        first = first.empty() ? set : first;
        sets += std::string(sets.empty() ? "" : " and ") + "the whole " + set + " set on the " +
                m.szName;
    }
    if (!boot && !record.boot.empty()) {
        KOVAC_LOG(LOG_ERR, "this machine has no boot partition to compare the boot images of "
                  "%s with", record.bootDir.c_str());
        whole = false;
    }
    const updt::StagingPlan &plan = record.staging;
    if (whole && !alike && (!plan.prepared.empty() || !plan.aside.empty())) {
        // Neither set is the machine's: no staging belongs beside both.
        KOVAC_LOG(LOG_ERR, "the flash holds %s: the staging on %s belongs to neither",
                  sets.c_str(), plan.volume.c_str());
        whole = false;
    } else if (whole) {
        // Over the old set the old staging comes back; over the new set the new staging is
        // what the next boot installs.
        const bool old = first.empty() || first == "old";
        if (old ? !updt::flash::StagingGoesBack(record) || !updt::flash::StagingComesBack(record)
                : alike && !updt::flash::StagingGoesForward(record)) {
            return UPDT_ERR_INTERMEDIATE;
        }
        if (store::SettleUnsettled() != 0) {
            return UPDT_ERR_INTERMEDIATE;
        }
        if (!old) {
            updt::staging::Discard(plan);
        }
        KOVAC_LOG(LOG_ERR, "the flash holds %s: the unsettled update of %s is settled",
                  alike ? ("the whole " + (first.empty() ? std::string("old") : first) + " set")
                              .c_str()
                        : sets.c_str(),
                  record.mtdDir.c_str());
        return 0;
    }
    for (const Held &h : differ) {
        if (h.stray) {
            KOVAC_LOG(LOG_ERR, "the FIS directory names [%s], which neither its old nor its new "
                      "entries hold", h.name.c_str());
        } else if (h.isOld) {
            KOVAC_LOG(LOG_ERR,
                      "the %s [%s] still holds its old image while the others hold their new "
                      "ones; its copy was %s",
                      h.szWhat, h.name.c_str(), h.copy.c_str());
        } else if (!h.newKnown) {
            KOVAC_LOG(LOG_ERR,
                      "the %s [%s] is not its old image, and the record holds no checksum of "
                      "its new one; its copy was %s",
                      h.szWhat, h.name.c_str(), h.copy.c_str());
        } else {
            KOVAC_LOG(LOG_ERR, "the %s [%s] is neither its old nor its new image; its copy was %s",
                      h.szWhat, h.name.c_str(), h.copy.c_str());
        }
    }
    KOVAC_LOG(LOG_ERR,
              "nothing is written: put the copies back where they were and run the update "
              "again, or remove %s once the flash is known to be sound",
              store::RecordPlace().c_str());
    if (!plan.aside.empty()) {
        KOVAC_LOG(LOG_ERR, "the update that waited for its reboot is kept in %s/%s",
                  plan.volume.c_str(), updt::staging::kAsideDir);
    }
    return UPDT_ERR_INTERMEDIATE;
}

}  // namespace

extern "C" int UPDTFlashRepair(void) {
    namespace store = updt::flash::store;
    if (store::State() == store::Condition::Unreachable) {
        return UPDT_ERR_MOUNT_ROOT;
    }
    // Read whatever its stage: one that does not say writing goes here.
    store::Record record;
    bool whole = false;
    const int found = store::Unsettled(&record, &whole);
    if (found != 0) {
        return found > 0 ? 0 : UPDT_ERR_INTERMEDIATE;
    }
    // Held from here: the repair must not stop between two sets either.
    updt::flash::HoldSignals();
    FillTables(false);
    if (!whole) {
        return SettleFromTheFlash(record);
    }
    const bool hasMedia =
        !record.records.empty() || !record.restore.empty() || !record.boot.empty();
    if (hasMedia) {
        KOVAC_LOG(LOG_ERR, "an earlier flash update never settled: restoring the old flash from %s",
                  record.mtdDir.c_str());
    } else {
        KOVAC_LOG(LOG_ERR, "an earlier update's staging on %s never settled: it is undone",
                  record.staging.volume.c_str());
    }
    // The new staging goes first: whatever stops the repair, the next boot never finds it
    // over the old flash.
    if (!updt::flash::StagingGoesBack(record)) {
        return UPDT_ERR_INTERMEDIATE;
    }
    // Each medium of this machine puts back what the record holds of it; a record with boot
    // images on a machine without a boot partition cannot be repaired here.
    const Media media = MachineMedia();
    bool boot = false;
    for (int i = 0; i < media.n; ++i) {
        const bool isBoot = media.rg[i] != &updt::flash::kMtdMedium;
        boot = boot || isBoot;
        if (media.rg[i]->repair(record) != 0) {
            if (isBoot) {
                KOVAC_LOG(LOG_ERR, "fail to restore the old boot images: the backups are kept");
            }
            return UPDT_ERR_INTERMEDIATE;
        }
    }
    if (!boot && !record.boot.empty()) {
        KOVAC_LOG(LOG_ERR, "fail to restore the old boot images: the backups are kept");
        return UPDT_ERR_INTERMEDIATE;
    }
    // The old boot media are back: the update that waited beside them comes back too.
    if (!updt::flash::StagingComesBack(record) || store::SettleUnsettled() != 0) {
        return UPDT_ERR_INTERMEDIATE;
    }
    if (hasMedia) {
        KOVAC_LOG(LOG_ERR, "the old flash is restored from %s", record.mtdDir.c_str());
    }
    return 0;
}

extern "C" int UPDTFlashPrepare(UPDT_RUN *pRun) {
    pRun->result = 0;
    pRun->letter = 'A';
    std::free(pRun->pFis);
    pRun->pFis = nullptr;
    pRun->nFis = 0;

    KOVAC_LOG(LOG_ERR, "==== Start flash update ====");
    FillTables(true);
    gFlash.fPrepared = true;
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
    return UPDT_FLASH_DONE;
}

extern "C" int UPDTFlashStep(UPDT_RUN *pRun) {
    if (!gFlash.fPrepared) {
        if (const int how = UPDTFlashPrepare(pRun); how != UPDT_FLASH_DONE) {
            return how;
        }
    }
    gFlash.fPrepared = false;
    const int fSmall = gUpdt.opt.isSmallUpdate;
    UPDTSetProgress('P', 0);
    pRun->letter = 'P';
    if (!RunBootLoaderScript()) {
        return EndStep(pRun, UPDT_FLASH_EXIT, UPDT_ERR_PLAN);
    }
    const Media media = MachineMedia();
    // Every medium's checks come before the first medium is written.
    for (int i = 0; i < media.n; ++i) {
        if (media.rg[i]->plan != nullptr) {
            if (const int how = media.rg[i]->plan(pRun); how != UPDT_FLASH_DONE) {
                return how;
            }
        }
    }
    for (int i = 0; i < media.n; ++i) {
        bool undone = false;
        const int how = WriteMedium(*media.rg[i], pRun, fSmall, &undone);
        if (how == UPDT_FLASH_DONE) {
            continue;
        }
        // A medium that ends without the rollback decision holds its old set again (or never
        // lost it): the earlier media get theirs back too, and then the record is settled,
        // once the staging it names is undone too (the run does that).
        if (how == UPDT_FLASH_EXIT && !gUpdt.isGroupUpdate) {
            bool restored = undone;
            for (int j = 0; j < i; ++j) {
                restored = media.rg[j]->restore(pRun) == 0 && restored;
            }
            if (!restored) {
                pRun->isBackupKept = 1;
            } else if (updt::staging::RunPlan().empty()) {
                updt::flash::store::Settle();
            }
        }
        return how;
    }
    return UPDT_FLASH_DONE;
}

extern "C" void UPDTFlashRollBack(UPDT_RUN *pRun) {
    // Every medium the step writes is undone, each from its own backups; the record may be
    // settled (UPDTFlashSettle) only when all of them are back, once the staging is gone too.
    // Copies that no longer match the record are never put back: the backups stay,
    // unsettled, and the run keeps its failure.
    if (!updt::flash::store::OwnCopiesMatch()) {
        pRun->isBackupKept = 1;
        return;
    }
    const Media media = MachineMedia();
    bool restored = true;
    for (int i = 0; i < media.n; ++i) {
        restored = media.rg[i]->restore(pRun) == 0 && restored;
    }
    if (!restored) {
        pRun->isBackupKept = 1;
    }
}

extern "C" int UPDTFlashSettle(void) { return updt::flash::store::Settle(); }
