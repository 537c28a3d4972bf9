/*
 * Reports 1 when the dynamic-module file holds a non-zero integer, and 0 otherwise, including when
 * it cannot be opened, is empty or does not start with a number.
 */
#include <cstdio>

#include "vexo_owners.hpp"
#include "vexodev.h"

int VEXOManutilIsUsbBoot(void) {
    vexo::UniqueFile file(fopen(SZF_SYS_HAS_DYN_MODULE, "re"));
    if (!file) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", KOVAC_SRC, __LINE__, SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    int nDynModule = 0;  // stays 0 when the content is not a number
    if (fscanf(file.get(), "%d", &nDynModule) == EOF) {
        KOVAC_LOG(LOG_ERR, "fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    return nDynModule != 0 ? 1 : 0;
}
