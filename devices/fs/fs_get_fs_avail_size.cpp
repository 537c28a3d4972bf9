// Free space for unprivileged users on the filesystem that holds a path.
#include <sys/statfs.h>

#include "vexodev.h"

extern "C" {

uint64_t VEXOFSGetFSAvailSize(const char *szPath) {
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", KOVAC_SRC, __LINE__);
        KOVAC_ERR_SET(0x0D00);
        return 0;
    }
    struct statfs64 st;
    if (statfs64(szPath, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}

}  // extern "C"
