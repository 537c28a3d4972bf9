// Whose volume is this? The run makes new names on its data volume by name, through the
// shell ("xz -cd ... > VexoUpgrade.tar", "mv -f ...") and later reads them back by name: in
// a directory another user may write (even a sticky one, where they make names of their
// own first) a link or a file of theirs at such a name would take root's system archive, or
// be installed at the next boot. So the volume and every directory above it must be
// changeable by root alone.
#include <cerrno>
#include <cstring>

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
    const char *szVolume = gUpdt.szVolume;
    const unsigned uid = static_cast<unsigned>(check.uid);
    const unsigned mode = static_cast<unsigned>(check.mode);
    switch (check.fault) {
        case vexo::DirCheck::kOwner:
            UPDT_LOG("volume %s refused: %s is not root's own (owner %u, mode %04o)", szVolume,
                     check.dir.c_str(), uid, mode);
            return false;
        case vexo::DirCheck::kOthersWrite:
            UPDT_LOG("volume %s refused: %s may be written by others than root (owner %u, "
                     "mode %04o)",
                     szVolume, check.dir.c_str(), uid, mode);
            return false;
        default:
            break;
    }
    // A name missing below root's own directories can only be made by root: the staging
    // finds no volume and fails on its own.
    if (check.err == ENOENT) {
        return true;
    }
    UPDT_LOG("volume %s refused: fail to open %s [%s]", szVolume, check.dir.c_str(),
             std::strerror(check.err));
    return false;
}

}  // namespace updt
