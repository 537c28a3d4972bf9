// The MTD partition backups outlive the run that took them: b@ckup carries a state record
// (backups complete, writing begun, settled), and a run that finds writing begun and never
// settled puts the old flash back from it before it does anything else. Termination
// signals are held while the flash is between two whole sets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"
#include "vexo_files.hpp"

namespace updt::flash {

namespace {

constexpr char kStateName[] = "state";

// The record: its stage, the FIS records read before the write (the old geometry) and the
// names of the partitions the write was planned to change.
struct Record {
    std::string stage;
    std::vector<FIS_ENTRY> records;
    std::vector<std::string> restore;
};

std::string BackupDir() {
    std::string dir;
    return JoinPath(&dir, gUpdt.szPatchDir, SZ_MTD_BACKUP_DIR) ? dir : std::string();
}

std::string NameOf(const FIS_ENTRY &record) {
    char name[FIS_NAME_BYTES + 1] = {};
    std::memcpy(name, record.szName, FIS_NAME_BYTES);
    return name;
}

// The record replaced whole: temp file, fsync, rename, directory fsync.
bool Store(const std::string &dir, const Record &r) {
    std::string text = "stage=" + r.stage + "\n";
    for (const FIS_ENTRY &e : r.records) {
        char line[96];
        std::snprintf(line, sizeof(line), "record=0x%08X 0x%08X 0x%08X ", e.ulFlashBase,
                      e.ulSize, e.ulDataLen);
        text += line + NameOf(e) + "\n";
    }
    for (const std::string &name : r.restore) {
        text += "restore=" + name + "\n";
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

// The record of the backup directory: None when there is no directory or no record (the
// backups never completed), Unreadable for anything that does not parse.
Found Load(const std::string &dir, Record *r) {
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

sigset_t HeldSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&set, sig);
    }
    return set;
}

// Mirrors the process's signal mask, not the run's tables: the flash state's reset leaves it,
// and only ReleaseSignals gives the signals back.
bool gHolding = false;

}  // namespace

bool BackupsComplete(const FIS_ENTRY *rgRecords, int nCount) {
    const std::string dir = BackupDir();
    if (dir.empty()) {
        return false;
    }
    // The copies reach the disk before the record that vouches for them.
    Record r{"complete", {}, {}};
    for (int i = 0; i < nCount; ++i) {
        const std::string file = dir + "/mtd_" + NameOf(rgRecords[i]);
        const vexo::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) {
            KOVAC_LOG(LOG_ERR, "fail to sync %s [%m]", file.c_str());
            return false;
        }
        r.records.push_back(rgRecords[i]);
    }
    for (int i = 0; i < gImageCount; ++i) {
        if (gImageTable[i].fNeedUpdate == 1) {
            r.restore.emplace_back(gImageTable[i].szName);
        }
    }
    // The copies' names must be durable before the record says they are complete.
    return vexo::SyncParentDir((dir + "/" + kStateName).c_str()) == 0 && Store(dir, r);
}

bool SetBackupStage(const char *szStage) {
    const std::string dir = BackupDir();
    Record r;
    if (dir.empty() || Load(dir, &r) != Found::Record) {
        KOVAC_LOG(LOG_ERR, "no backup state to change in %s", dir.c_str());
        return false;
    }
    r.stage = szStage;
    return Store(dir, r);
}

BackupCondition BackupState() {
    const std::string dir = BackupDir();
    Record r;
    switch (dir.empty() ? Found::Unreadable : Load(dir, &r)) {
    case Found::None:
        return BackupCondition::Discardable;
    case Found::Unreadable:
        return BackupCondition::Unreadable;
    case Found::Record:
        break;
    }
    return r.stage == "writing" ? BackupCondition::Unsettled : BackupCondition::Discardable;
}

int RepairFromBackup() {
    const std::string dir = BackupDir();
    Record r;
    const Found found = dir.empty() ? Found::Unreadable : Load(dir, &r);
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
            if (NameOf(e) == name) {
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
    int result = 0;
    for (const std::string &name : r.restore) {
        for (const FIS_ENTRY &e : r.records) {
            if (NameOf(e) == name && !RestoreMtdPartition(name.c_str(), e)) {
                result = -1;
            }
        }
    }
    if (result != 0) {
        KOVAC_LOG(LOG_ERR, "fail to restore the old flash from %s: the backups are kept",
                  dir.c_str());
        return -1;
    }
    if (!SetBackupStage("settled")) {
        return -1;
    }
    KOVAC_LOG(LOG_ERR, "the old flash is restored from %s", dir.c_str());
    return 0;
}

void HoldSignals() {
    if (!gHolding) {
        const sigset_t set = HeldSet();
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        gHolding = true;
    }
}

int HeldSignal() {
    if (!gHolding) {
        return 0;
    }
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        if (sigismember(&pending, sig)) {
            return sig;
        }
    }
    return 0;
}

int ReleaseSignals() {
    if (!gHolding) {
        return 0;
    }
    // What arrived meanwhile is taken here: the run ends with its own record, not by the
    // signal's default action.
    const sigset_t set = HeldSet();
    const timespec none{0, 0};
    int first = 0;
    for (int sig; (sig = ::sigtimedwait(&set, nullptr, &none)) > 0;) {
        first = first == 0 ? sig : first;
    }
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    gHolding = false;
    return first;
}

}  // namespace updt::flash
