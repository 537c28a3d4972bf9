// Is a path (links followed) a regular file?
#include <sys/stat.h>

#include "kovac.h"

extern "C" int KOVACFileIsRegular(const char *szPath) {
    struct stat st;
    return szPath != nullptr && ::stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
