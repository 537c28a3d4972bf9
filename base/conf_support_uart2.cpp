// Whether the model has the second front-panel serial line; asked once per process.
#include <cstring>

#include "kovac_internal.h"

namespace {
constinit kovac::AskedOnce gAnswer;
}  // namespace

extern "C" {

int KOVACConfSupportUart2(void) {
    return gAnswer.Get([] {
        char value[512] = {};
        // Only the exact lower-case word counts for this key.
        const int got = KOVACFileGetKeyValue("/etc.defaults/vexoinfo.conf", "supportuart2", value,
                                             sizeof value, 0);
        return got > 0 && std::strcmp(value, "yes") == 0 ? 1 : 0;
    });
}

}  // extern "C"
