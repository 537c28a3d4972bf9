// Whether a service is enabled: started automatically, or paused.
#include "servicecfg_internal.h"

extern "C" int VEXOServiceIsEnabled(const char *szService) {
    KOVAC_CHECK_ARG(((void *)0) != szService, 0);
    int runKey = 0;
    if (VEXOServiceCfgServiceRunkeyGet(szService, &runKey) != 0) {
        return 0;
    }
    return runKey == SERVICECFG_RUNKEY_AUTO_START || runKey == SERVICECFG_RUNKEY_PAUSED ? 1 : 0;
}
