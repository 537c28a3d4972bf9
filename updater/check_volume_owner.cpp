// Whose volume is this? The run makes new names on its data volume by name, through the
// shell ("xz -cd ... > VexoUpgrade.tar", "mv -f ...") and later reads them back by name: in
// a directory another user may write (even a sticky one, where they make names of their
// own first) a link or a file of theirs at such a name would take root's system archive, or
// be installed at the next boot. So the volume and every directory above it must be
// changeable by root alone.
#include <cerrno>

#include "updater_internal.h"

namespace updt {

bool VolumeIsRootsOnly() {
    if (gUpdt.isGroupUpdate != 0) {
        return true;
    }
    vexo::DirCheck check;
    if (vexo::UniqueFd(vexo::OpenRootOnlyDir(gUpdt.szVolume, 0, &check))) {
        return true;
    }
    // A name missing below root's own directories can only be made by root: the staging
    // finds no volume and fails on its own.
    if (check.fault == vexo::DirCheck::kOpen && check.err == ENOENT) {
        return true;
    }
    LogRefusedDir("volume", gUpdt.szVolume, check);
    return false;
}

}  // namespace updt
