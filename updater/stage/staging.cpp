// The staging's steps on the volume after it is prepared: the waiting update set aside, the
// prepared names committed, and the undo of either. Every step is a rename within the volume
// or a removal, each made durable before the next, and each can be run again after a kill:
// where a name stands tells how far the step came.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "updater_internal.h"

namespace updt::staging {

namespace {

bool Has(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string At(const StagingPlan &plan, const std::string &name) {
    return plan.volume + "/" + name;
}
std::string Prepared(const StagingPlan &plan, const std::string &name) {
    return plan.volume + "/" + kPreparedDir + "/" + name;
}
std::string Aside(const StagingPlan &plan, const std::string &name) {
    return plan.volume + "/" + kAsideDir + "/" + name;
}

// One rename within the volume, never over anything: false (logged) when it fails.
bool Rename(const std::string &from, const std::string &to) {
    if (Place(from.c_str(), to.c_str(), false) != 0) {
        UPDT_LOG("fail to move %s to %s [%m]", from.c_str(), to.c_str());
        return false;
    }
    return true;
}

// Both directories of renames between them on disk.
bool SyncDirs(const StagingPlan &plan, const char *szSub) {
    const std::string sub = plan.volume + "/" + szSub + "/.";
    const std::string top = plan.volume + "/.";
    if ((Exists((plan.volume + "/" + szSub).c_str()) && vexo::SyncParentDir(sub.c_str()) != 0) ||
        vexo::SyncParentDir(top.c_str()) != 0) {
        UPDT_LOG("fail to sync %s [%m]", plan.volume.c_str());
        return false;
    }
    return true;
}

// The directory sub of the volume made when missing, root's own closed to others.
bool MakeSub(const StagingPlan &plan, const char *szSub) {
    const std::string dir = plan.volume + "/" + szSub;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        UPDT_LOG("fail to make %s [%m]", dir.c_str());
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        UPDT_LOG("%s is no directory of root's: refused", dir.c_str());
        return false;
    }
    return vexo::SyncParentDir(dir.c_str()) == 0;
}

// The directory sub removed whole, and its name gone on disk: false (logged) when it stays.
bool RemoveSub(const std::string &volume, const char *szSub) {
    const std::string dir = volume + "/" + szSub;
    if (!Exists(dir.c_str())) {
        return true;
    }
    if (ClearLeftover(dir.c_str()) != 0) {
        UPDT_LOG("fail to remove %s [%m]", dir.c_str());
        return false;
    }
    vexo::SyncParentDir(dir.c_str());
    return true;
}

}  // namespace

const std::vector<Output> &Outputs() {
    static const std::vector<Output> outputs = {
        {"VexoUpgrade.tar", nullptr, false},
        {"VexoUpgrade.tar.gz", "hda1.tgz", false},
        {"VexoUpgradePackages", "packages", true},
        {"VexoUpgradeIndexdb.txz", "indexdb.txz", false},
        {"VexoUpgradeVexohdpackImg.txz", "vexohdpack_img.txz", false},
        {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool", true},
    };
    return outputs;
}

const Output *OutputNamed(const std::string &name) {
    for (const Output &o : Outputs()) {
        if (name == o.szName) {
            return &o;
        }
    }
    return nullptr;
}

std::string FilesystemOf(int fd) {
    struct statfs sfs {};
    struct stat st {};
    if (::fstatfs(fd, &sfs) != 0 || ::fstat(fd, &st) != 0) {
        return "";
    }
    uint32_t id[2];
    static_assert(sizeof(sfs.f_fsid) == sizeof(id));
    std::memcpy(id, &sfs.f_fsid, sizeof(id));
    char text[64];
    std::snprintf(text, sizeof(text), "%08" PRIx32 "%08" PRIx32 ":%" PRIx64, id[0], id[1],
                  static_cast<uint64_t>(st.st_dev));
    return text;
}

int OpenVolume(const StagingPlan &plan) {
    vexo::DirCheck check;
    vexo::UniqueFd dir(vexo::OpenRootOnlyDir(plan.volume.c_str(), 0, &check));
    if (!dir) {
        if (check.fault == vexo::DirCheck::kOpen && check.err == ENOENT) {
            UPDT_LOG("the staging on %s cannot be reached: %s is gone", plan.volume.c_str(),
                     plan.volume.c_str());
        } else {
            LogRefusedDir("volume", plan.volume.c_str(), check);
        }
        return -1;
    }
    // A volume that is not mounted shows the directory beneath it: the staging is not there.
    // The filesystem's id is what a reboot keeps; its device number where it has none.
    const std::string now = FilesystemOf(dir.get());
    const auto id = [](const std::string &fs) { return fs.substr(0, fs.find(':')); };
    const bool same = !plan.fs.empty() && !now.empty() &&
                      (id(plan.fs) != "0000000000000000" ? id(now) == id(plan.fs) : now == plan.fs);
    if (!same) {
        UPDT_LOG("the staging on %s cannot be reached: the filesystem it was staged on is not "
                 "mounted there",
                 plan.volume.c_str());
        return -1;
    }
    return dir.release();
}

bool MakePreparedDir(const StagingPlan &plan) {
    const vexo::UniqueFd volume(OpenVolume(plan));
    return volume && MakeSub(plan, kPreparedDir);
}

bool SetAside(const StagingPlan &plan) {
    if (plan.aside.empty()) {
        return true;
    }
    const vexo::UniqueFd volume(OpenVolume(plan));
    if (!volume || !MakeSub(plan, kAsideDir)) {
        return false;
    }
    // The line first: from here on nothing of the waiting update installs until it is back.
    std::vector<std::string> order;
    if (Has(plan.aside, kLine)) {
        order.emplace_back(kLine);
    }
    for (const std::string &name : plan.aside) {
        if (name != kLine) {
            order.push_back(name);
        }
    }
    for (const std::string &name : order) {
        if (Exists(At(plan, name).c_str()) && !Exists(Aside(plan, name).c_str())) {
            if (!Rename(At(plan, name), Aside(plan, name))) {
                return false;
            }
            if (name == kLine && !SyncDirs(plan, kAsideDir)) {
                return false;
            }
        }
    }
    if (!SyncDirs(plan, kAsideDir)) {
        return false;
    }
    UPDT_LOG("the staging waiting on %s is set aside in %s", plan.volume.c_str(),
             Aside(plan, "").c_str());
    return true;
}

bool Commit(const StagingPlan &plan) {
    if (plan.prepared.empty()) {
        return true;
    }
    const vexo::UniqueFd volume(OpenVolume(plan));
    if (!volume) {
        return false;
    }
    for (const std::string &name : plan.prepared) {
        if (name != kLine && Exists(Prepared(plan, name).c_str()) &&
            !Rename(Prepared(plan, name), At(plan, name))) {
            return false;
        }
    }
    if (!SyncDirs(plan, kPreparedDir)) {
        return false;
    }
    // The line last: it makes what it vouches for installable.
    if (Has(plan.prepared, kLine)) {
        if (Exists(Prepared(plan, kLine).c_str()) &&
            (!Rename(Prepared(plan, kLine), At(plan, kLine)) || !SyncDirs(plan, kPreparedDir))) {
            return false;
        }
        const int verified = VEXOChecksumFileVerify(plan.volume.c_str(), 0);
        if (verified != 0) {
            UPDT_LOG("the staging on %s does not verify against its checksum line [0x%04X]",
                     plan.volume.c_str(), static_cast<unsigned>(verified));
            return false;
        }
    }
    return RemoveSub(plan.volume, kPreparedDir);
}

bool TakeAwayNew(const StagingPlan &plan, bool writing) {
    if (plan.prepared.empty()) {
        return plan.empty() || RemoveSub(plan.volume, kPreparedDir);
    }
    const vexo::UniqueFd volume(OpenVolume(plan));
    if (!volume) {
        return false;
    }
    // Where a prepared name stands at its staged name it was committed: only the commit puts
    // it there, and only once the record says writing; the waiting update's own is aside
    // then, or was never there.
    const auto committed = [&](const std::string &name) {
        if (!writing || !Exists(At(plan, name).c_str())) {
            return false;
        }
        return Has(plan.aside, name) ? Exists(Aside(plan, name).c_str()) : true;
    };
    if (Has(plan.prepared, kLine) && committed(kLine)) {
        const std::string line = At(plan, kLine);
        if (::unlink(line.c_str()) != 0 || vexo::SyncParentDir(line.c_str()) != 0) {
            UPDT_LOG("fail to clear %s [%m]", line.c_str());
            return false;
        }
        UPDT_LOG("%s is removed", line.c_str());
    }
    // Back into the patch only through a directory only root can change.
    vexo::DirCheck check;
    const vexo::UniqueFd from(vexo::OpenRootOnlyDir(plan.from.c_str(), vexo::kStickyAbove, &check));
    const bool fromGone = !from && check.fault == vexo::DirCheck::kOpen && check.err == ENOENT;
    if (!from && !fromGone) {
        LogRefusedDir("patch directory", plan.from.c_str(), check);
    }
    bool whole = true;
    for (const std::string &name : plan.prepared) {
        if (name == kLine) {
            continue;
        }
        const std::string path =
            Exists(Prepared(plan, name).c_str()) ? Prepared(plan, name)
            : committed(name)                    ? At(plan, name)
                                                 : std::string();
        if (path.empty()) {
            continue;
        }
        const Output *o = OutputNamed(name);
        std::string back =
            o != nullptr && o->szPatchName != nullptr ? plan.from + "/" + o->szPatchName : "";
        struct stat there {};
        struct stat here {};
        // Only what the staging puts there is the patch's: a file, or the tree of a tree.
        if (!back.empty() && (::lstat(path.c_str(), &here) != 0 ||
                              !(o->isTree ? S_ISDIR(here.st_mode) || S_ISREG(here.st_mode)
                                          : S_ISREG(here.st_mode)))) {
            UPDT_LOG("%s is not what this run prepared there: not moved back to %s", path.c_str(),
                     back.c_str());
            back.clear();
        }
        const bool patchHolds = !back.empty() && ::lstat(back.c_str(), &there) == 0;
        if (!back.empty() && !patchHolds && from) {
            // The patch's own file goes back whole, to be staged again.
            if (MoveWhole(path.c_str(), back.c_str(), false) != 0) {
                UPDT_LOG("move %s back to %s fail [%m]", path.c_str(), back.c_str());
                whole = false;
                continue;
            }
            vexo::SyncParentDir(back.c_str());
            UPDT_LOG("%s is moved back to %s", path.c_str(), back.c_str());
            continue;
        }
        if (!back.empty() && !patchHolds && !fromGone) {
            whole = false;  // the patch directory is refused: what it lacks stays here
            continue;
        }
        // Made by the run, or the patch still holds it (a second name of the very file, or
        // a copy whose source stayed), or the patch is gone: nothing of a patch is lost.
        if (patchHolds && here.st_ino == there.st_ino && here.st_dev == there.st_dev) {
            UPDT_LOG("%s is a second name of %s: cleared", path.c_str(), back.c_str());
        }
        if (vexo::RemoveName(path.c_str()) != 0) {
            UPDT_LOG("remove %s fail [%m]", path.c_str());
            whole = false;
            continue;
        }
        UPDT_LOG("%s is removed", path.c_str());
    }
    if (!whole) {
        return false;
    }
    if (vexo::SyncParentDir(At(plan, ".").c_str()) != 0) {
        UPDT_LOG("fail to sync %s [%m]", plan.volume.c_str());
        return false;
    }
    return RemoveSub(plan.volume, kPreparedDir);
}

bool PutBackAside(const StagingPlan &plan) {
    if (plan.aside.empty()) {
        return RemoveSub(plan.volume, kAsideDir);
    }
    const vexo::UniqueFd volume(OpenVolume(plan));
    if (!volume) {
        return false;
    }
    bool back = false;
    std::vector<std::string> order;
    for (const std::string &name : plan.aside) {
        if (name != kLine) {
            order.push_back(name);
        }
    }
    // The line last: the waiting update installs again only once it is whole.
    if (Has(plan.aside, kLine)) {
        order.emplace_back(kLine);
    }
    for (const std::string &name : order) {
        if (!Exists(Aside(plan, name).c_str())) {
            continue;
        }
        if (name == kLine && !SyncDirs(plan, kAsideDir)) {
            return false;
        }
        if (!Rename(Aside(plan, name), At(plan, name))) {
            return false;
        }
        back = true;
    }
    if (!SyncDirs(plan, kAsideDir)) {
        return false;
    }
    if (back) {
        UPDT_LOG("the staging that waited on %s is put back", plan.volume.c_str());
    }
    return RemoveSub(plan.volume, kAsideDir);
}

void Discard(const StagingPlan &plan) {
    if (plan.empty()) {
        return;
    }
    RemoveSub(plan.volume, kAsideDir);
    RemoveSub(plan.volume, kPreparedDir);
}

void ClearOrphans(const char *szVolume) {
    for (const char *szSub : {kPreparedDir, kAsideDir}) {
        const std::string dir = std::string(szVolume) + "/" + szSub;
        if (Exists(dir.c_str()) && RemoveSub(szVolume, szSub)) {
            UPDT_LOG("%s is named by no unsettled update: cleared", dir.c_str());
        }
    }
}

}  // namespace updt::staging
