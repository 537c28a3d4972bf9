// The flash step of the update run: boot images on the boot partition or MTD flash.
// Not built yet: a patch that needs it ends here, before anything is written.
#include "updater_internal.h"

extern "C" {

int UPDTFlashStep(UPDT_RUN *pRun) {
    UPDT_LOG("==== Flash update is not available in this build: the run ends before the "
             "flash step ====");
    pRun->letter = 'P';
    pRun->result = UPDT_ERR_PLAN;
    return UPDT_FLASH_EXIT;
}

void UPDTFlashRollBack(UPDT_RUN *) {}

}  // extern "C"
