// Taking a staging away after a failed run. What the staging moved out of the patch directory
// goes back there, so the same patch can be run again; what it made is deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "flash/updater_flash.h"
#include "updater_internal.h"

namespace updt {

bool RemoveStagingOf(const std::string &volume, const std::string &from) {
    // Nothing is removed through a volume that someone other than root may change, and a
    // volume that is gone may come back with the staging on it: neither is claimed gone.
    vexo::DirCheck check;
    const vexo::UniqueFd dir(vexo::OpenRootOnlyDir(volume.c_str(), 0, &check));
    if (!dir) {
        if (check.fault == vexo::DirCheck::kOpen && check.err == ENOENT) {
            UPDT_LOG("the staging on %s cannot be reached: %s is gone", volume.c_str(),
                     volume.c_str());
        } else {
            LogRefusedDir("volume", volume.c_str(), check);
        }
        return false;
    }
    const std::string line = volume + "/" + SZF_CHECKSUM_FILE_NAME;
    if (vexo::RemoveName(line.c_str()) != 0 || vexo::SyncParentDir(line.c_str()) != 0) {
        UPDT_LOG("fail to clear %s [%m]", line.c_str());
        return false;
    }
    // What goes back into the patch directory goes through a directory only root can change,
    // whichever patch directory this run started from.
    vexo::DirCheck fromCheck;
    const vexo::UniqueFd fromDir(
        from.empty() ? -1 : vexo::OpenRootOnlyDir(from.c_str(), vexo::kStickyAbove, &fromCheck));
    bool gone = true;
    for (const staging::Output &o : staging::Outputs()) {
        const std::string path = volume + "/" + o.szName;
        if (!Exists(path.c_str())) {
            continue;
        }
        const std::string back = o.szPatchName != nullptr ? from + "/" + o.szPatchName : "";
        const bool moved = fromDir && o.szPatchName != nullptr;
        if (moved && !Exists(back.c_str())) {
            // That patch's own file: it goes back, whole, to be staged again.
            if (MoveWhole(path.c_str(), back.c_str(), false) != 0) {
                UPDT_LOG("move %s back to %s fail", path.c_str(), back.c_str());
                gone = false;
                continue;
            }
            vexo::SyncParentDir(back.c_str());
            UPDT_LOG("%s is moved back to %s", path.c_str(), back.c_str());
            continue;
        }
        if (o.szPatchName != nullptr && !fromDir && !from.empty() &&
            !(fromCheck.fault == vexo::DirCheck::kOpen && fromCheck.err == ENOENT)) {
            // Its patch directory is refused: what it may lack stays, vouched for by no line.
            LogRefusedDir("patch directory", from.c_str(), fromCheck);
            gone = false;
            continue;
        }
        if (vexo::RemoveName(path.c_str()) != 0) {
            UPDT_LOG("remove %s fail [%m]", path.c_str());
            gone = false;
            continue;
        }
        UPDT_LOG("%s is removed", path.c_str());
    }
    // Gone on disk before the old flash is settled under it.
    if (vexo::SyncParentDir(line.c_str()) != 0) {
        UPDT_LOG("fail to sync %s [%m]", volume.c_str());
        return false;
    }
    return gone;
}

}  // namespace updt

extern "C" {

int UPDTRemoveUpgradeFiles(void) {
    // What this run prepared or committed goes; a commit happens only once its record says
    // writing.
    return updt::staging::TakeAwayNew(updt::staging::RunPlan(), gFlash.fOwnsBackup) ? 0 : -1;
}

}  // extern "C"
