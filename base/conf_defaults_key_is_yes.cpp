// Yes/no keys of the model's defaults file.
#include <strings.h>

#include "kovac.h"

extern "C" {

int KOVACConfDefaultsKeyIsYes(const char *key) {
    // Room for "yes" and little more: a longer value is no "yes" and fails the read.
    char value[5] = {};
    if (KOVACFileGetKeyValue("/etc.defaults/vexoinfo.conf", key, value, sizeof value, 0) <= 0) {
        return 0;
    }
    return ::strcasecmp(value, "yes") == 0 ? 1 : 0;
}

}  // extern "C"
