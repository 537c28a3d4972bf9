// The pre-check mode (-p).
#include "updater_internal.h"

extern "C" {

int UPDTPreCheck(void) {
    UPDT_LOG("updater: the pre-check (-p) is not available yet");
    std::fputs("updater: the pre-check (-p) is not available yet\n", stderr);
    return -1;
}

}  // extern "C"
