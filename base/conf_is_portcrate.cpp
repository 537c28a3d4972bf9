// Whether the model is a USB station ("portcrate" in its defaults); asked once per process.
#include <atomic>

#include "kovac.h"

namespace {
std::atomic<int> gProbed{0};
std::atomic<int> gAnswer{0};
}  // namespace

extern "C" {

int KOVACConfIsPortcrate(void) {
    if (gProbed.load(std::memory_order_acquire) == 0) {
        gAnswer.store(KOVACConfDefaultsKeyIsYes("portcrate"), std::memory_order_relaxed);
        gProbed.store(1, std::memory_order_release);
    }
    return gAnswer.load(std::memory_order_relaxed);
}

}  // extern "C"
