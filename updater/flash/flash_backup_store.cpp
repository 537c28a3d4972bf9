// The backup store of the flash step: every medium's backups and the record that says what
// they are worth. b@ckup in the patch directory holds the MTD partitions' copies and the
// record "state"; the boot images' copies live in the boot images' backup directory on the
// run's volume and are listed in the same record. The record outlives the run that made it:
// a run that finds writing begun and never settled puts the old set back on every medium
// before it does anything else, and nothing removes or overwrites such a backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"
#include "vexo_files.hpp"

namespace updt::flash {

void ForgetBootBackups() { gFlash.bootBackups.clear(); }
void NoteBootBackup(const char *szName, Saved saved) { gFlash.bootBackups[szName] = saved; }
Saved BootBackupOf(const char *szName) {
    const auto it = gFlash.bootBackups.find(szName);
    return it == gFlash.bootBackups.end() ? Saved::None : it->second;
}

namespace store {

namespace {

constexpr char kStateName[] = "state";

// The record: its stage, the FIS records read before the write (the old geometry), the
// names of the partitions the write was planned to change, and the boot images this run's
// boot backup saved (copied) or found absent.
struct Record {
    std::string stage;
    std::vector<FIS_ENTRY> records;
    std::vector<std::string> restore;
    std::vector<std::pair<std::string, Saved>> boot;
};

std::string BackupDir() {
    std::string dir;
    return JoinPath(&dir, gUpdt.szPatchDir, SZ_MTD_BACKUP_DIR) ? dir : std::string();
}

enum class Dir { Absent, RootsOwn, Foreign };

// What stands at a backup directory's name: only a real directory of root's that no one
// else may write is used; a link, or anything another user made or could change there, is
// never followed, emptied or believed.
Dir DirAt(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? Dir::Absent : Dir::Foreign;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0
               ? Dir::RootsOwn
               : Dir::Foreign;
}

// A fresh backup directory: mkdir with mode 0700, never over something found at the name.
bool MakeDir(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) != 0 || DirAt(path) != Dir::RootsOwn) {
        KOVAC_LOG(LOG_ERR, "fail to make the backup directory %s [%m]", path.c_str());
        return false;
    }
    return vexo::SyncParentDir(path.c_str()) == 0;
}

void RefuseForeign(const std::string &path) {
    KOVAC_LOG(LOG_ERR, "%s is not a directory of root's own: refused", path.c_str());
}

// The record replaced whole: temp file, fsync, rename, directory fsync.
bool Store(const std::string &dir, const Record &r) {
    std::string text = "stage=" + r.stage + "\n";
    for (const FIS_ENTRY &e : r.records) {
        char line[96];
        std::snprintf(line, sizeof(line), "record=0x%08X 0x%08X 0x%08X ", e.ulFlashBase,
                      e.ulSize, e.ulDataLen);
        text += line + FisName(e) + "\n";
    }
    for (const std::string &name : r.restore) {
        text += "restore=" + name + "\n";
    }
    for (const auto &[name, saved] : r.boot) {
        text += std::string(saved == Saved::Copied ? "boot=copied " : "boot=absent ") + name +
                "\n";
    }
    const std::string path = dir + "/" + kStateName;
    vexo::FileReplace replace;
    const bool ok = replace.Open(path.c_str(), 0600) == 0 &&
                    std::fputs(text.c_str(), replace.Stream()) >= 0 && replace.Commit() == 0;
    if (!ok) {
        KOVAC_LOG(LOG_ERR, "fail to write the backup state %s [%m]", path.c_str());
    }
    return ok;
}

enum class Found { None, Record, Unreadable };

// The record of the backup directory: None when there is no directory of root's own or no
// record (the backups never completed), Unreadable for anything that does not parse.
Found Load(const std::string &dir, Record *r) {
    if (dir.empty()) {
        return Found::Unreadable;
    }
    if (DirAt(dir) != Dir::RootsOwn) {
        return Found::None;
    }
    const std::string path = dir + "/" + kStateName;
    struct stat st {};
    const vexo::UniqueFd fd(vexo::OpenRegular(path.c_str(), O_RDONLY, vexo::kRootOwn, &st));
    if (!fd) {
        return errno == ENOENT || errno == ENOTDIR ? Found::None : Found::Unreadable;
    }
    if (st.st_size > 65536) {
        return Found::Unreadable;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return Found::Unreadable;
    }
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            return Found::Unreadable;  // a record always ends with a newline
        }
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        if (line.rfind("stage=", 0) == 0) {
            r->stage = line.substr(6);
        } else if (line.rfind("restore=", 0) == 0) {
            r->restore.push_back(line.substr(8));
        } else if (line.rfind("boot=copied ", 0) == 0) {
            r->boot.emplace_back(line.substr(12), Saved::Copied);
        } else if (line.rfind("boot=absent ", 0) == 0) {
            r->boot.emplace_back(line.substr(12), Saved::Absent);
        } else if (line.rfind("record=", 0) == 0) {
            FIS_ENTRY e{};
            int used = 0;
            if (std::sscanf(line.c_str() + 7, "0x%8X 0x%8X 0x%8X %n", &e.ulFlashBase, &e.ulSize,
                            &e.ulDataLen, &used) != 3 ||
                used == 0) {
                return Found::Unreadable;
            }
            const std::string name = line.substr(7 + static_cast<size_t>(used));
            if (name.empty() || name.size() > FIS_NAME_BYTES) {
                return Found::Unreadable;
            }
            std::memcpy(e.szName, name.data(), name.size());
            r->records.push_back(e);
        } else {
            return Found::Unreadable;
        }
    }
    if (r->stage != "complete" && r->stage != "writing" && r->stage != "settled") {
        return Found::Unreadable;
    }
    return Found::Record;
}

// Every file fsynced, then the directory that names them: copies reach the disk before the
// record that vouches for them.
bool SyncCopies(const std::string &dir, const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        const std::string file = dir + "/" + name;
        const vexo::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) {
            KOVAC_LOG(LOG_ERR, "fail to sync %s [%m]", file.c_str());
            return false;
        }
    }
    return vexo::SyncParentDir((dir + "/" + kStateName).c_str()) == 0;
}

// The record of this run: the one it began writing with, or a fresh one.
Record Current(const std::string &dir) {
    Record r;
    if (gFlash.fOwnsBackup && Load(dir, &r) == Found::Record) {
        return r;
    }
    return Record{"complete", {}, {}, {}};
}

// The partitions of a record in the order of their restore: the directory partition first,
// so the entries of the others are written into a directory that holds the old records.
std::vector<std::string> RestoreOrder(const std::vector<std::string> &names) {
    std::vector<std::string> order;
    for (const std::string &name : names) {
        if (name == SZ_FIS_DIRECTORY_NAME) {
            order.insert(order.begin(), name);
        } else {
            order.push_back(name);
        }
    }
    return order;
}

// The boot images of an unsettled record back on this machine's boot partition.
bool RepairBootImages(const Record &r) {
    if (r.boot.empty()) {
        return true;
    }
    ForgetBootBackups();
    for (const auto &[name, saved] : r.boot) {
        NoteBootBackup(name.c_str(), saved);
    }
    // The rows the record lists are the ones the restore puts back.
    IMAGE_TABLE_ROW *rows = gUpdt.opt.isUsbBoot ? gImageTable : gEmmcImageTable;
    const int count = gUpdt.opt.isUsbBoot ? gImageCount : gEmmcImageCount;
    for (int i = 0; i < count; ++i) {
        rows[i].fNeedUpdate = BootBackupOf(rows[i].szName) == Saved::None ? 0 : 1;
    }
    const int rc = gUpdt.opt.isUsbBoot ? RestoreUsbImages()
                   : gUpdt.supportEmmcBoot ? UPDTEmmcRestore()
                                          : -1;
    if (rc != 0) {
        KOVAC_LOG(LOG_ERR, "fail to restore the old boot images: the backups are kept");
        return false;
    }
    return true;
}

}  // namespace

bool Create() {
    // This run's boot images are recorded in it already: the MTD copies join them.
    if (gFlash.fOwnsBackup) {
        return true;
    }
    const std::string dir = BackupDir();
    if (dir.empty()) {
        return false;
    }
    // A backup whose writing never settled may be the only copy of the old flash.
    if (State() != Condition::Discardable) {
        KOVAC_LOG(LOG_ERR, "%s holds backups of an unfinished update: kept", dir.c_str());
        return false;
    }
    switch (DirAt(dir)) {
    case Dir::Foreign:
        RefuseForeign(dir);
        return false;
    case Dir::RootsOwn:
        if (Run("/bin/rm", {"-rf", "--", dir.c_str()}) != 0) {
            return false;
        }
        break;
    case Dir::Absent:
        break;
    }
    return MakeDir(dir);
}

bool BootDir(std::string *dir) {
    if (!JoinPath(dir, gUpdt.szVolume, SZ_BOOT_BACKUP_DIR)) {
        return false;
    }
    // Its copies stay from one run to the next: root's own directory is used as it is.
    switch (DirAt(*dir)) {
    case Dir::RootsOwn:
        return true;
    case Dir::Foreign:
        RefuseForeign(*dir);
        return false;
    case Dir::Absent:
        break;
    }
    return MakeDir(*dir);
}

bool RecordBoot() {
    const std::string dir = BackupDir();
    std::string bootDir;
    if (dir.empty() || !JoinPath(&bootDir, gUpdt.szVolume, SZ_BOOT_BACKUP_DIR)) {
        return false;
    }
    Record r = Current(dir);
    std::vector<std::string> copies;
    for (const auto &[name, saved] : gFlash.bootBackups) {
        if (saved == Saved::Copied) {
            copies.push_back(name);
        }
        r.boot.emplace_back(name, saved);
    }
    r.stage = "writing";
    if (!SyncCopies(bootDir, copies) || !Store(dir, r)) {
        return false;
    }
    // This run's backups now record a write that it began: the run settles them.
    gFlash.fOwnsBackup = true;
    return true;
}

bool RecordMtd(const FIS_ENTRY *rgRecords, int nCount) {
    const std::string dir = BackupDir();
    if (dir.empty()) {
        return false;
    }
    Record r = Current(dir);
    r.records.clear();
    r.restore.clear();
    std::vector<std::string> copies;
    for (int i = 0; i < nCount; ++i) {
        copies.push_back("mtd_" + FisName(rgRecords[i]));
        r.records.push_back(rgRecords[i]);
    }
    for (int i = 0; i < gImageCount; ++i) {
        if (gImageTable[i].fNeedUpdate == 1) {
            r.restore.emplace_back(gImageTable[i].szName);
        }
    }
    return SyncCopies(dir, copies) && Store(dir, r);
}

bool SetStage(const char *szStage) {
    const std::string dir = BackupDir();
    Record r;
    if (Load(dir, &r) != Found::Record) {
        KOVAC_LOG(LOG_ERR, "no backup state to change in %s", dir.c_str());
        return false;
    }
    r.stage = szStage;
    if (!Store(dir, r)) {
        return false;
    }
    if (std::strcmp(szStage, "writing") == 0) {
        gFlash.fOwnsBackup = true;
    }
    return true;
}

Condition State() {
    Record r;
    switch (Load(BackupDir(), &r)) {
    case Found::None:
        return Condition::Discardable;
    case Found::Unreadable:
        return Condition::Unreadable;
    case Found::Record:
        break;
    }
    return r.stage == "writing" ? Condition::Unsettled : Condition::Discardable;
}

int Repair() {
    const std::string dir = BackupDir();
    Record r;
    const Found found = Load(dir, &r);
    if (found == Found::None || (found == Found::Record && r.stage != "writing")) {
        return 0;
    }
    if (found == Found::Unreadable) {
        KOVAC_LOG(LOG_ERR, "the backup state in %s cannot be read: the backups are kept",
                  dir.c_str());
        return -1;
    }
    KOVAC_LOG(LOG_ERR, "an earlier flash update never settled: restoring the old flash from %s",
              dir.c_str());
    // Every backup must be whole before the first partition is touched.
    for (const std::string &name : r.restore) {
        const FIS_ENTRY *record = nullptr;
        for (const FIS_ENTRY &e : r.records) {
            if (FisName(e) == name) {
                record = &e;
            }
        }
        struct stat st {};
        const std::string file = dir + "/mtd_" + name;
        if (record == nullptr || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != record->ulSize) {
            KOVAC_LOG(LOG_ERR, "the backup of [%s] is not whole: the backups are kept",
                      name.c_str());
            return -1;
        }
    }
    if (!RepairBootImages(r)) {
        return -1;
    }
    int result = 0;
    for (const std::string &name : RestoreOrder(r.restore)) {
        for (const FIS_ENTRY &e : r.records) {
            if (FisName(e) == name && !RestoreMtdPartition(name.c_str(), e)) {
                result = -1;
            }
        }
    }
    if (result != 0) {
        KOVAC_LOG(LOG_ERR, "fail to restore the old flash from %s: the backups are kept",
                  dir.c_str());
        return -1;
    }
    if (!SetStage("settled")) {
        return -1;
    }
    KOVAC_LOG(LOG_ERR, "the old flash is restored from %s", dir.c_str());
    return 0;
}

int Settle() {
    if (!gFlash.fOwnsBackup) {
        return 0;
    }
    if (!SetStage("settled")) {
        // A record that cannot say settled must not stay saying writing: without it the
        // copies are discarded, and a removal needs no room on a full volume.
        const std::string path = BackupDir() + "/" + kStateName;
        if (::unlink(path.c_str()) != 0 || vexo::SyncParentDir(path.c_str()) != 0) {
            KOVAC_LOG(LOG_ERR, "fail to remove the backup state %s [%m]", path.c_str());
            return -1;
        }
        KOVAC_LOG(LOG_ERR, "the backup state %s is removed instead", path.c_str());
    }
    gFlash.fOwnsBackup = false;
    return 0;
}

}  // namespace store
}  // namespace updt::flash

extern "C" int UPDTFlashSettle(void) { return updt::flash::store::Settle(); }

extern "C" int UPDTFlashBackupRemovable(void) {
    return updt::flash::store::State() == updt::flash::store::Condition::Discardable ? 1 : 0;
}

extern "C" int UPDTFlashBackupRemove(const char *szDir) {
    // Only root's own directory is removed: a plant at the name is left as it is.
    if (updt::flash::store::DirAt(szDir) == updt::flash::store::Dir::Foreign) {
        return 0;
    }
    return KOVACProcExeclDefault("/bin/rm", "-rf", szDir, nullptr, nullptr);
}

extern "C" const char *const szUPDTBackupDirName = SZ_MTD_BACKUP_DIR;
