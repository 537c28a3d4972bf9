// Does a marker at a fixed name in /tmp count? Any local user may create a file, a link or
// a FIFO there, or a second name of one of root's files; only a regular file that root made
// says anything.
#include <sys/stat.h>

#include "kovac.h"

extern "C" int KOVACFileIsRootMarker(const char *szPath) {
    struct stat st;
    return szPath != nullptr && ::lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_uid == 0 && st.st_nlink == 1
               ? 1
               : 0;
}
