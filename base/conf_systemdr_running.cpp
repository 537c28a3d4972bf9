// Whether the system disaster-recovery mode runs: asked anew each time, the first answer
// left as a marker in /tmp for every later probe.
#include "kovac.h"

extern "C" {

int KOVACConfSystemdrRunning(void) {
    constexpr const char *kYesMarker = "/tmp/.systemdr.running";
    constexpr const char *kNoMarker = "/tmp/.systemdr.not.running";
    if (KOVACFileIsRootMarker(kYesMarker) == 1) {
        return 1;
    }
    if (KOVACFileIsRootMarker(kNoMarker) == 1) {
        return 0;
    }
    const int answer =
        KOVACFileCheckKeyValue("/etc/vexoinfo.conf", "runsystemdr", "yes", 0) == 1 ? 1 : 0;
    const char *marker = answer == 1 ? kYesMarker : kNoMarker;
    if (KOVACFileTouch(marker) != 0) {
        KOVAC_LOG(LOG_ERR, "Failed to touch '%s'", marker);
    }
    return answer;
}

}  // extern "C"
