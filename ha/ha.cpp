// Does the cluster run on this machine, is this node the active one, and the cluster
// client's log line. The tests keep nothing in memory: every call reads the markers and
// configuration keys again.
#include <cstdarg>
#include <syslog.h>

#include "ha_internal.h"

extern "C" {

int HAIsRunning(void) {
    // The running marker wins over everything, the not-running marker included.
    if (KOVACFileIsRootMarker(SZF_HA_RUNNING) == 1) {
        return 1;
    }
    // Found not running earlier on this boot: answer without reading any configuration.
    if (KOVACFileIsRootMarker(SZF_HA_NOT_RUNNING) == 1) {
        return 0;
    }
    // The switch is read only on a model that supports the cluster. A positive answer
    // leaves nothing behind, so it is found again on the next call.
    if (KOVACFileCheckKeyValue(SZF_HA_DEFAULT_INFO, SZK_HA_SUPPORT, "yes", 0) == 1 &&
        KOVACFileCheckKeyValue(SZF_HA_INFO, SZK_HA_RUN, "yes", 0) == 1) {
        return 1;
    }
    // Remember the answer for this boot; a marker that cannot be made changes nothing.
    (void)KOVACFileTouch(SZF_HA_NOT_RUNNING);
    return 0;
}

int HAIsActiveRole(void) {
    if (HAIsRunning() != 1) {
        return 0;
    }
    return KOVACFileIsRootMarker(SZF_HA_ROLE_ACTIVE) == 1 ? 1 : 0;
}

void HALogPrint(int priority, const char *szFormat, ...) {
    // Opened on every call, with the program's own name: a caller may have opened the log
    // under another identity or facility in between. It is never closed.
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    va_list args;
    va_start(args, szFormat);
    vsyslog(priority, szFormat, args);
    va_end(args);
}

}  // extern "C"
