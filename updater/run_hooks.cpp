// The pre- and post-update hooks (-k pre, -k post).
#include "updater_internal.h"

extern "C" {

int UPDTRunHooks(int nKind) {
    UPDT_LOG("updater: the %s-update hooks (-k) are not available yet", nKind == 1 ? "pre" : "post");
    std::fputs("updater: the update hooks (-k) are not available yet\n", stderr);
    return -1;
}

}  // extern "C"
