// Taking the staged files away after a failed run. What the staging moved out of the patch
// directory goes back there, so the same patch can be run again; what it made is deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "updater_internal.h"

namespace {

struct Output {
    const char *szName;
    const char *szPatchName;  // its name in the patch directory when it was moved out of it
    int bit;
    bool isTree;
};

constexpr Output kOutputs[] = {
    {"VexoUpgrade.tar", nullptr, 0, false},
    {"VexoUpgrade.tar.gz", "hda1.tgz", UPDT_MOVED_ARCHIVE, false},
    {"VexoUpgradePackages", "packages", UPDT_MOVED_PACKAGES, true},
    {"VexoUpgradeIndexdb.txz", "indexdb.txz", UPDT_MOVED_INDEXDB, false},
    {"VexoUpgradeVexohdpackImg.txz", "vexohdpack_img.txz", UPDT_MOVED_HDPACK, false},
    {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool", UPDT_MOVED_FW_TOOL, true},
};

UPDT_MOVED_ITEM &Moved(int bit) { return gUpdt.rgMoved[__builtin_ctz(static_cast<unsigned>(bit))]; }

// Whether the two regular files hold the same bytes.
bool SameBytes(const std::string &a, const std::string &b) {
    const vexo::UniqueFd fa(vexo::OpenRegular(a.c_str(), O_RDONLY, 0));
    const vexo::UniqueFd fb(vexo::OpenRegular(b.c_str(), O_RDONLY, 0));
    struct stat sa {}, sb {};
    if (!fa || !fb || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 ||
        sa.st_size != sb.st_size) {
        return false;
    }
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
        if (na < 0 || ::read(fb.get(), bb.data(), static_cast<std::size_t>(na)) != na ||
            std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            return false;
        }
        if (na == 0) {
            return true;
        }
    }
}

}  // namespace

namespace updt {

bool NoteMoved(int bit, const char *szStaged) {
    struct stat st {};
    if (::lstat(szStaged, &st) != 0) {
        return false;
    }
    Moved(bit) = UPDT_MOVED_ITEM{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    gUpdt.stagedMoves |= bit;
    return true;
}

bool MoveBack(int bit, const char *szStaged, const char *szPatchName) {
    const std::string back = std::string(gUpdt.szPatchDir) + "/" + szPatchName;
    struct stat st {};
    if (::lstat(szStaged, &st) != 0 || static_cast<uint64_t>(st.st_dev) != Moved(bit).dev ||
        static_cast<uint64_t>(st.st_ino) != Moved(bit).ino) {
        // Something else stands at the staged name now: it is no file of the patch.
        UPDT_LOG("%s is not what this run moved there: not moved back to %s", szStaged,
                 back.c_str());
        gUpdt.stagedMoves &= ~bit;
        return false;
    }
    // Never over or into what stands at the patch's name: the patch keeps what it holds. The
    // patch's name is back, whole and on disk, before the staged one goes.
    if (MoveWhole(szStaged, back.c_str(), false) != 0) {
        UPDT_LOG("move %s back to %s fail", szStaged, back.c_str());
        return false;
    }
    gUpdt.stagedMoves &= ~bit;
    // The patch's name is back before anything else happens to the volume.
    vexo::SyncParentDir(back.c_str());
    return true;
}

std::vector<std::string> StagingMoves() {
    std::vector<std::string> names;
    for (const Output &o : kOutputs) {
        if (o.szPatchName != nullptr &&
            Exists((std::string(gUpdt.szPatchDir) + "/" + o.szPatchName).c_str())) {
            names.emplace_back(o.szPatchName);
        }
    }
    return names;
}

bool RemoveStagingOf(const std::string &volume, const std::string &from,
                     const std::vector<std::string> &moves) {
    // Nothing is removed through a volume that someone other than root may change; on a
    // volume that is gone nothing stands.
    vexo::DirCheck check;
    const vexo::UniqueFd dir(vexo::OpenRootOnlyDir(volume.c_str(), 0, &check));
    if (!dir) {
        if (check.fault == vexo::DirCheck::kOpen && check.err == ENOENT) {
            return true;
        }
        LogRefusedDir("volume", volume.c_str(), check);
        return false;
    }
    const std::string line = volume + "/" + SZF_CHECKSUM_FILE_NAME;
    if (vexo::RemoveName(line.c_str()) != 0 || vexo::SyncParentDir(line.c_str()) != 0) {
        UPDT_LOG("fail to clear %s [%m]", line.c_str());
        return false;
    }
    const bool own = from == gUpdt.szPatchDir;
    bool gone = true;
    for (const Output &o : kOutputs) {
        const std::string path = volume + "/" + o.szName;
        if (!Exists(path.c_str())) {
            continue;
        }
        const std::string back = from + "/" + (o.szPatchName != nullptr ? o.szPatchName : "");
        const bool moved =
            own && o.szPatchName != nullptr &&
            (std::find(moves.begin(), moves.end(), o.szPatchName) != moves.end() ||
             (o.bit == UPDT_MOVED_ARCHIVE && volume == gUpdt.szVolume && IsUnfinishedMove()));
        if (moved && !Exists(back.c_str())) {
            // This patch's own file: it goes back, whole, to be staged again.
            if (MoveWhole(path.c_str(), back.c_str(), false) != 0) {
                UPDT_LOG("move %s back to %s fail", path.c_str(), back.c_str());
                gone = false;
                continue;
            }
            vexo::SyncParentDir(back.c_str());
            UPDT_LOG("%s is moved back to %s", path.c_str(), back.c_str());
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

void UPDTRemoveUpgradeFiles(void) {
    // The patch's archive that an earlier run of it moved onto the volume (killed before its
    // checksum line, or staged for a boot that has not come yet): a run that fails before
    // its own staging puts it back into the patch, never removes it.
    if ((gUpdt.stagedMoves & UPDT_MOVED_ARCHIVE) == 0 && updt::IsUnfinishedMove()) {
        const std::string moved = std::string(gUpdt.szVolume) + "/VexoUpgrade.tar.gz";
        UPDT_LOG("%s is the patch's hda1.tgz left by an earlier run: moved back",
                 moved.c_str());
        updt::NoteMoved(UPDT_MOVED_ARCHIVE, moved.c_str());
    }
    for (const Output &o : kOutputs) {
        const std::string path = std::string(gUpdt.szVolume) + "/" + o.szName;
        if (!updt::Exists(path.c_str())) {
            continue;
        }
        if ((gUpdt.stagedMoves & o.bit) != 0) {
            if (updt::MoveBack(o.bit, path.c_str(), o.szPatchName)) {
                continue;
            }
            // A move back that failed keeps the patch's file where it is, never removed,
            // unless the patch's name, which could not be changed, still holds it whole (a
            // copy that could not remove its source): then the volume's copy is only a copy.
            const std::string back = std::string(gUpdt.szPatchDir) + "/" + o.szPatchName;
            if ((gUpdt.stagedMoves & o.bit) != 0 && (o.isTree || !SameBytes(path, back))) {
                continue;
            }
            if ((gUpdt.stagedMoves & o.bit) != 0) {
                UPDT_LOG("%s still holds what %s holds: the copy on the volume goes",
                         back.c_str(), path.c_str());
                gUpdt.stagedMoves &= ~o.bit;
            }
        }
        if (o.isTree) {
            // Never into a filesystem mounted at or in the tree, which rm -rf would empty.
            if (updt::ClearLeftover(path.c_str()) < 0) {
                UPDT_LOG("remove %s fail [%m]", path.c_str());
            }
        } else if (::unlink(path.c_str()) != 0) {
            UPDT_LOG("unlink %s fail [%m]", path.c_str());
        }
    }
    // A failed run leaves nothing that the next boot would install: an archive that stays
    // (the patch's only copy, which could not go back) is vouched for by no line.
    const std::string line = std::string(gUpdt.szVolume) + "/" + SZF_CHECKSUM_FILE_NAME;
    if (updt::Exists(line.c_str()) &&
        (updt::Exists((std::string(gUpdt.szVolume) + "/VexoUpgrade.tar").c_str()) ||
         updt::Exists((std::string(gUpdt.szVolume) + "/VexoUpgrade.tar.gz").c_str()))) {
        if (::unlink(line.c_str()) != 0) {
            UPDT_LOG("unlink %s fail [%m]", line.c_str());
        } else {
            UPDT_LOG("%s would vouch for what a failed run leaves on %s: removed", line.c_str(),
                     gUpdt.szVolume);
        }
    }
    // What was taken away stays away after a power cut.
    vexo::SyncParentDir(line.c_str());
}

}  // extern "C"
