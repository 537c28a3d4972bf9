// The small update's only check: the patch is built for this model.
#include <strings.h>

#include "updater_internal.h"

extern "C" {

int UPDTCheckSmallUpdateUnique(void) {
    SYS_VERSION_INFO sys{};
    int code = 0;
    // A failure to read the running system's own VERSION data refuses the patch without a log
    // here.
    if (UPDTGetSysInfo("/", &sys, &code) != 0) {
        return -1;
    }
    char szPath[512];
    updt::Format(szPath, "%s/%s", gUpdt.szPatchDir, "VERSION");
    if (!updt::IsReadableVersionFile(szPath)) {
        UPDT_LOG("the file [%s] is not exist", szPath);
        return -1;
    }
    // The buffer holds 128 characters plus the terminator, matching the 128-character limit of the
    // comparison below.
    char szUnique[129] = {};
    // A result below 1 counts as an unreadable unique value.
    if (KOVACFileGetKeyValue(szPath, "unique", szUnique, sizeof(szUnique), 0) < 1) {
        UPDT_LOG("Fail to Read Patch Unique");
        return -1;
    }
    if (::strncasecmp(sys.unique, szUnique, 128) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.unique, szUnique);
        return -1;
    }
    return 0;
}

}  // extern "C"
