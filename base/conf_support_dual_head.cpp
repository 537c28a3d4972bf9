// Whether the system runs dual-head: a marker in /tmp answers for every later process,
// and the answer is kept for this process's life.
#include <atomic>

#include "kovac.h"

namespace {
constexpr const char *kYesMarker = "/tmp/.dualhead";
constexpr const char *kNoMarker = "/tmp/.not.dualhead";
std::atomic<int> gAnswer{-1};  // -1: not probed yet
}  // namespace

extern "C" {

int KOVACConfSupportDualHead(void) {
    int answer = gAnswer.load(std::memory_order_relaxed);
    if (answer != -1) {
        return answer;
    }
    if (KOVACFileIsRootMarker(kYesMarker) == 1) {
        answer = 1;
    } else if (KOVACFileIsRootMarker(kNoMarker) == 1) {
        answer = 0;
    } else {
        answer = KOVACFileCheckKeyValue("/etc.defaults/vexoinfo.conf", "support_dual_head", "yes",
                                        0) == 1
                     ? 1
                     : 0;
        const char *marker = answer == 1 ? kYesMarker : kNoMarker;
        if (KOVACFileTouch(marker) != 0) {
            KOVAC_LOG(LOG_ERR, "Failed to touch '%s'", marker);
        }
    }
    gAnswer.store(answer, std::memory_order_relaxed);
    return answer;
}

}  // extern "C"
