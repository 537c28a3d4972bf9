// Does a marker at a fixed name in /tmp count? Any local user may create a file, a link or
// a FIFO there, a second name of one of root's files, or mount a filesystem of theirs on a
// file there whose server says it is root's: only a regular file that root made says
// anything.
#include <fcntl.h>
#include <sys/stat.h>

#include "kovac.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

extern "C" int KOVACFileIsRootMarker(const char *szPath) {
    if (szPath == nullptr) {
        return 0;
    }
    // Another user's mount at the name goes first (never asked anything); root's own mount
    // there is no marker either.
    if (vexo::ClearFixedName(szPath) != 0) {
        return 0;
    }
    const vexo::UniqueFd fd(::open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return fd && vexo::StatKnown(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                   st.st_nlink == 1
               ? 1
               : 0;
}
