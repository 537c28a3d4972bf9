// The run state: set by main, read by every step of the engine.
#include "updater_internal.h"

namespace updt::staging {

updt::StagingPlan &RunPlan() {
    static updt::StagingPlan plan;
    return plan;
}

}  // namespace updt::staging

extern "C" {

UPDT_RUN_STATE gUpdt;

void UPDTRunStateInit(void) {
    gUpdt = UPDT_RUN_STATE{};
    updt::Format(gUpdt.szLanguage, "%s", "enu");
    updt::Format(gUpdt.szVolume, "%s", "/volume1");
    updt::staging::RunPlan() = updt::StagingPlan{};
}

}  // extern "C"
