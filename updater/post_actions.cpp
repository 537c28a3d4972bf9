// The post-actions of an update run: the recovery copy, then the staging for the next boot.
#include "updater_internal.h"

extern "C" {

int UPDTPostActions(const PATCH_VERSION_INFO *pPatch) {
    UPDTSetProgress('C', 0);
    if (gUpdt.isGroupUpdate != 0) {
        return 0;
    }
    if ((gUpdt.opt.isSmallUpdate == 0 || gUpdt.opt.isMigrationBackup != 0) &&
        KOVACConfIsPortcrate() == 0 && UPDTBackupRecoverPatch() != 0 &&
        KOVACConfSupportDualHead() != 0) {
        UPDT_LOG("Failed to backup image");
        return UPDT_ERR_RECOVERY_COPY;
    }
    if (gUpdt.opt.isSmallUpdate == 0) {
        // The record of the flash write names the staging before anything is staged: a repair
        // that puts the old flash back takes it away too.
        bool staged = UPDTFlashNoteStaging() == 0 && UPDTStageUpgradeFiles(pPatch) == 0;
        if (staged) {
            UPDTMovePackages();
            // Nothing is reported staged that a power cut could still take away.
            staged = UPDTSyncUpgradeFiles() == 0;
        }
        if (!staged) {
            UPDTRemoveUpgradeFiles();
            UPDT_LOG("Fail to move/extract hda1 and packages!!");
            return UPDT_ERR_STAGING;
        }
    }
    return 0;
}

}  // extern "C"
