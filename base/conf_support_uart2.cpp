// Whether the model has the second front-panel serial line; asked once per process.
#include <atomic>
#include <cstring>

#include "kovac.h"

namespace {
std::atomic<int> gProbed{0};
std::atomic<int> gAnswer{0};
}  // namespace

extern "C" {

int KOVACConfSupportUart2(void) {
    if (gProbed.load(std::memory_order_acquire) == 0) {
        char value[512] = {};
        // Only the exact lower-case word counts for this key.
        const int got = KOVACFileGetKeyValue("/etc.defaults/vexoinfo.conf", "supportuart2", value,
                                             sizeof value, 0);
        gAnswer.store(got > 0 && std::strcmp(value, "yes") == 0 ? 1 : 0,
                      std::memory_order_relaxed);
        gProbed.store(1, std::memory_order_release);
    }
    return gAnswer.load(std::memory_order_relaxed);
}

}  // extern "C"
