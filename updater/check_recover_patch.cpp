// The recovery-copy check (-a): the copy under a root mount point against its checksum file.
#include "updater_internal.h"

extern "C" {

int UPDTCheckRecoverPatch(const char *szRoot) {
    char szDir[1024];
    updt::Format(szDir, "%s%s", szRoot, "/.vexo/patch");
    if (VEXOBootVerifyPatch(szDir) == 0) {
        return 0;
    }
    UPDT_LOG("fail to verify recover patch at %s", szDir);
    return -1;
}

}  // extern "C"
