// Whether a service starts automatically, is not started, or is paused.
#include <strings.h>

#include "servicecfg_internal.h"

extern "C" int VEXOServiceCfgServiceRunkeyGet(const char *szServ, int *pRunKey) {
    if (szServ == nullptr || pRunKey == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    // Six bytes each: only the first five characters take part.
    char szAutoStart[6] = {};
    char szPause[6] = {};
    if (VEXOServiceCfgStringValueGet(szServ, "auto_start", szAutoStart, sizeof szAutoStart) != 1) {
        return -1;
    }
    if (VEXOServiceCfgStringValueGet(szServ, "pause", szPause, sizeof szPause) < 0) {
        return -1;
    }

    if (strcasecmp(szAutoStart, "yes") == 0) {
        *pRunKey = strcasecmp(szPause, "yes") == 0 ? SERVICECFG_RUNKEY_PAUSED
                                                   : SERVICECFG_RUNKEY_AUTO_START;
    } else if (strcasecmp(szAutoStart, "no") == 0) {
        *pRunKey = SERVICECFG_RUNKEY_NOT_STARTED;
    } else if (strcasecmp(szAutoStart, "pause") == 0) {
        *pRunKey = SERVICECFG_RUNKEY_PAUSED;
    } else {
        KOVAC_ERR_SET(0x4000);
        return -1;
    }
    return 0;
}
