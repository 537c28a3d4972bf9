// The post-actions of an update run, in two parts around the flash step. Before any boot
// medium is written, the slow work: the recovery copy built beside the old one, the staging
// prepared where the next boot does not look, both on disk. Once the boot media are written
// and verified, only what commits: the recovery copy's exchange, the staged names and the
// checksum line that makes them installable. A cut before the media leaves the old system
// whole; a cut after the line the new one.
#include "flash/flash_internal.h"
#include "updater_internal.h"

namespace {

// The recovery copy this run makes, if any: on dual-head models it must be made.
bool MakesRecoveryCopy() {
    return (gUpdt.opt.isSmallUpdate == 0 || gUpdt.opt.isMigrationBackup != 0) &&
           KOVACConfIsPortcrate() == 0;
}

}  // namespace

extern "C" {

int UPDTPostActions(const PATCH_VERSION_INFO *pPatch) {
    UPDTSetProgress('C', 0);
    if (gUpdt.isGroupUpdate != 0) {
        return 0;
    }
    updt::StagingPlan &plan = updt::staging::RunPlan();
    if (gUpdt.opt.isSmallUpdate == 0) {
        // What the staging will be, named in the machine's record before anything is moved:
        // whatever stops the run, a later run puts it back.
        if (updt::staging::Decide(pPatch, &plan) != 0 ||
            !updt::flash::store::BeginStaging(plan)) {
            plan = updt::StagingPlan{};
            UPDT_LOG("Fail to move/extract hda1 and packages!!");
            return UPDT_ERR_STAGING;
        }
    }
    if (MakesRecoveryCopy() && UPDTBackupRecoverPatch() != 0 && KOVACConfSupportDualHead() != 0) {
        UPDT_LOG("Failed to backup image");
        UPDTRemoveUpgradeFiles();
        return UPDT_ERR_RECOVERY_COPY;
    }
    if (gUpdt.opt.isSmallUpdate == 0) {
        bool staged = UPDTStageUpgradeFiles(pPatch) == 0;
        if (staged) {
            UPDTMovePackages();
            // Nothing is counted prepared that a power cut could still take away.
            staged = UPDTSyncUpgradeFiles() == 0;
        }
        if (!staged) {
            UPDTRemoveUpgradeFiles();
            UPDTRecoverPatchDiscard();
            UPDT_LOG("Fail to move/extract hda1 and packages!!");
            return UPDT_ERR_STAGING;
        }
    }
    return 0;
}

int UPDTPostActionsCommit(void) {
    if (gUpdt.isGroupUpdate != 0) {
        return 0;
    }
    if (UPDTRecoverPatchSwapIn() != 0 && KOVACConfSupportDualHead() != 0) {
        UPDT_LOG("Failed to backup image");
        return UPDT_ERR_RECOVERY_COPY;
    }
    if (!updt::staging::Commit(updt::staging::RunPlan())) {
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGING;
    }
    return 0;
}

}  // extern "C"
