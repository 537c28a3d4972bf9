// The run state: set by main, read by every step of the engine.
#include "updater_internal.h"

extern "C" {

UPDT_RUN_STATE gUpdt;

void UPDTRunStateInit(void) {
    gUpdt = UPDT_RUN_STATE{};
    updt::Format(gUpdt.szLanguage, "%s", "enu");
    updt::Format(gUpdt.szVolume, "%s", "/volume1");
}

}  // extern "C"
