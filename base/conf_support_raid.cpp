// Whether the model supports RAID ("supportraid" in its defaults); asked once per process.
#include "kovac_internal.h"

namespace {
constinit kovac::AskedOnce gAnswer;
}  // namespace

extern "C" {

int KOVACConfSupportRaid(void) {
    return gAnswer.Get([] { return KOVACConfDefaultsKeyIsYes("supportraid"); });
}

}  // extern "C"
