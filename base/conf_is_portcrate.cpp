// Whether the model is a USB station ("portcrate" in its defaults); asked once per process.
#include "kovac_internal.h"

namespace {
constinit kovac::AskedOnce gAnswer;
}  // namespace

extern "C" {

int KOVACConfIsPortcrate(void) {
    return gAnswer.Get([] { return KOVACConfDefaultsKeyIsYes("portcrate"); });
}

}  // extern "C"
