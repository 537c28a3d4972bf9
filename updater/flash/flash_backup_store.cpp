// The backup store of the flash step: the record that says what every medium's backups are
// worth, and the machine's mark that finds it. b@ckup in the patch directory holds the MTD
// partitions' copies and the record "state"; the boot images' copies live in the boot
// images' backup directory on the run's volume. The record lists every copy with its size
// and checksum, and names the directory of the boot copies. While it says writing, the mark
// in SZ_FLASH_MARK_DIR on the system partition names its directory: a run from any patch
// directory, on any volume, finds it and puts the old set back before it does anything
// else; nothing removes or overwrites such a backup, and a copy that no longer matches the
// record is never put back.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <utility>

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
constexpr char kMarkName[] = "unsettled";
constexpr char kMarkParent[] = "/.vexo";
constexpr size_t kMaxRecordBytes = 65536;

// A copy as the record vouches for it.
struct Copy {
    std::string kind;  // "mtd" (in the record's directory) or "boot" (in the boot directory)
    std::string file;
    uint64_t size;
    uint32_t crc;
};

// The record with the copies' digests, as stored.
struct Stored {
    Record r;
    std::vector<Copy> copies;
};

std::string BackupDir() {
    std::string dir;
    return JoinPath(&dir, gUpdt.szPatchDir, SZ_MTD_BACKUP_DIR) ? dir : std::string();
}

std::string BootBackupDir() {
    std::string dir;
    return JoinPath(&dir, gUpdt.szVolume, SZ_BOOT_BACKUP_DIR) ? dir : std::string();
}

enum class Dir { Absent, RootsOwn, Foreign };

// What stands at a backup directory's name: only a real directory of root's that no one
// else may write, reached through directories only root can change (checked through
// descriptors from "/"), is used; a link, or anything another user made or could change
// there, is never followed, emptied or believed. *pFd, when given, is the directory checked.
Dir DirAt(const std::string &path, vexo::UniqueFd *pFd = nullptr) {
    vexo::DirCheck check;
    vexo::UniqueFd fd(vexo::OpenRootOnlyDir(path.c_str(), vexo::kStickyAbove, &check));
    if (fd) {
        if (pFd != nullptr) {
            *pFd = std::move(fd);
        }
        return Dir::RootsOwn;
    }
    return check.fault == vexo::DirCheck::kOpen && check.err == ENOENT ? Dir::Absent
                                                                       : Dir::Foreign;
}

// A fresh backup directory: mkdir with the mode, never over something found at the name.
bool MakeDir(const std::string &path, mode_t mode = 0700) {
    if (::mkdir(path.c_str(), mode) != 0 || DirAt(path) != Dir::RootsOwn) {
        KOVAC_LOG(LOG_ERR, "fail to make the backup directory %s [%m]", path.c_str());
        return false;
    }
    return vexo::SyncParentDir(path.c_str()) == 0;
}

void RefuseForeign(const std::string &path) {
    KOVAC_LOG(LOG_ERR, "%s is not a directory of root's own: refused", path.c_str());
}

// Root's own directory at path, made when missing. False when refused (logged).
bool OwnDir(const std::string &path, mode_t mode) {
    switch (DirAt(path)) {
    case Dir::RootsOwn:
        return true;
    case Dir::Foreign:
        RefuseForeign(path);
        return false;
    case Dir::Absent:
        break;
    }
    return MakeDir(path, mode);
}

std::string MarkPath() { return std::string(SZ_FLASH_MARK_DIR) + "/" + kMarkName; }

// The text of a root's own file in a directory of root's own: Found::None when there is
// none, Unreadable when it cannot be read whole or holds a NUL byte (a record must read
// back exactly as it was written).
enum class Found { None, Record, Unreadable };

Found ReadText(const std::string &dir, const char *szName, std::string *text) {
    vexo::UniqueFd dirFd;
    if (DirAt(dir, &dirFd) != Dir::RootsOwn) {
        return Found::None;
    }
    const std::string path = dir + "/" + szName;
    struct stat st {};
    const vexo::UniqueFd fd(
        vexo::OpenRegularAt(dirFd.get(), szName, O_RDONLY, vexo::kRootOwn, &st));
    if (!fd) {
        return errno == ENOENT || errno == ENOTDIR ? Found::None : Found::Unreadable;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxRecordBytes) {
        return Found::Unreadable;
    }
    text->assign(static_cast<size_t>(st.st_size), '\0');
    if (::read(fd.get(), text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
        return Found::Unreadable;
    }
    if (text->find('\0') != std::string::npos) {
        KOVAC_LOG(LOG_ERR, "%s holds a NUL byte: refused", path.c_str());
        return Found::Unreadable;
    }
    return Found::Record;
}

// The file replaced whole: temp file, fsync, rename, directory fsync.
bool WriteText(const std::string &path, const std::string &text) {
    vexo::FileReplace replace;
    const bool ok = replace.Open(path.c_str(), 0600) == 0 &&
                    std::fputs(text.c_str(), replace.Stream()) >= 0 && replace.Commit() == 0;
    if (!ok) {
        KOVAC_LOG(LOG_ERR, "fail to write the backup state %s [%m]", path.c_str());
    }
    return ok;
}

// The directory the machine's mark names: Found::None without a mark. Anything but root's
// own directory at the mark's place may hide a mark: it is refused, never read as none.
Found ReadMark(std::string *dir) {
    if (DirAt(SZ_FLASH_MARK_DIR) == Dir::Foreign) {
        RefuseForeign(SZ_FLASH_MARK_DIR);
        return Found::Unreadable;
    }
    std::string text;
    const Found found = ReadText(SZ_FLASH_MARK_DIR, kMarkName, &text);
    if (found != Found::Record) {
        return found;
    }
    const std::string key = "backup=";
    if (text.rfind(key, 0) != 0 || text.size() < key.size() + 2 || text.back() != '\n' ||
        text[key.size()] != '/' || text.find('\n') != text.size() - 1) {
        KOVAC_LOG(LOG_ERR, "the mark %s cannot be read", MarkPath().c_str());
        return Found::Unreadable;
    }
    *dir = text.substr(key.size(), text.size() - key.size() - 1);
    return Found::Record;
}

// The mark names dir: written before a record there says writing.
bool WriteMark(const std::string &dir) {
    if (!OwnDir(kMarkParent, 0755) || !OwnDir(SZ_FLASH_MARK_DIR, 0700)) {
        return false;
    }
    return WriteText(MarkPath(), "backup=" + dir + "\n");
}

// The mark goes when it names dir (or cannot be read): the record there no longer needs it.
// A mark left behind names a record that is not writing, which no run acts on.
void DropMark(const std::string &dir) {
    // Nothing is removed through a place that is not root's own.
    if (DirAt(SZ_FLASH_MARK_DIR) != Dir::RootsOwn) {
        return;
    }
    std::string named;
    const Found found = ReadMark(&named);
    if (found == Found::None || (found == Found::Record && named != dir)) {
        return;
    }
    const std::string path = MarkPath();
    if (::unlink(path.c_str()) != 0 || vexo::SyncParentDir(path.c_str()) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to remove the mark %s [%m]", path.c_str());
    }
}

std::string Text(const Stored &s) {
    const Record &r = s.r;
    std::string text = "stage=" + r.stage + "\n";
    if (!r.bootDir.empty()) {
        text += "bootdir=" + r.bootDir + "\n";
    }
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
    for (const Copy &c : s.copies) {
        char line[64];
        std::snprintf(line, sizeof(line), " %" PRIu64 " 0x%08" PRIX32 " ", c.size, c.crc);
        text += "copy=" + c.kind + line + c.file + "\n";
    }
    return text;
}

// A name of the record: one line, nothing a line cannot carry.
bool NameOk(const std::string &name) {
    return !name.empty() && name.find('\n') == std::string::npos;
}

// The record of the backup directory: None when there is no directory of root's own or no
// record (the backups never completed), Unreadable for anything that does not parse.
Found Load(const std::string &dir, Stored *s) {
    if (dir.empty()) {
        return Found::Unreadable;
    }
    std::string text;
    const Found found = ReadText(dir, kStateName, &text);
    if (found != Found::Record) {
        return found;
    }
    Record &r = s->r;
    r.mtdDir = dir;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            return Found::Unreadable;  // a record always ends with a newline
        }
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        if (line.rfind("stage=", 0) == 0) {
            r.stage = line.substr(6);
        } else if (line.rfind("bootdir=", 0) == 0) {
            r.bootDir = line.substr(8);
        } else if (line.rfind("restore=", 0) == 0) {
            r.restore.push_back(line.substr(8));
        } else if (line.rfind("boot=copied ", 0) == 0) {
            r.boot.emplace_back(line.substr(12), Saved::Copied);
        } else if (line.rfind("boot=absent ", 0) == 0) {
            r.boot.emplace_back(line.substr(12), Saved::Absent);
        } else if (line.rfind("copy=", 0) == 0) {
            Copy c;
            const size_t blank = line.find(' ', 5);
            if (blank == std::string::npos) {
                return Found::Unreadable;
            }
            c.kind = line.substr(5, blank - 5);
            unsigned long long size = 0;
            unsigned crc = 0;
            int used = 0;
            if ((c.kind != "mtd" && c.kind != "boot") ||
                std::sscanf(line.c_str() + blank, " %llu 0x%8X %n", &size, &crc, &used) != 2 ||
                used == 0) {
                return Found::Unreadable;
            }
            c.size = size;
            c.crc = crc;
            c.file = line.substr(blank + static_cast<size_t>(used));
            if (!NameOk(c.file) || c.file.find('/') != std::string::npos) {
                return Found::Unreadable;
            }
            s->copies.push_back(c);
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
            r.records.push_back(e);
        } else {
            return Found::Unreadable;
        }
    }
    if (r.stage != "complete" && r.stage != "writing" && r.stage != "settled") {
        return Found::Unreadable;
    }
    // What it says must be what it would write back: a record that does not is refused
    // here, never rewritten into something else.
    if (Text(*s) != text) {
        return Found::Unreadable;
    }
    return Found::Record;
}

bool Store(const std::string &dir, const Stored &s) {
    return WriteText(dir + "/" + kStateName, Text(s));
}

// Every file fsynced, then the directory that names them, and its digest noted: copies
// reach the disk before the record that vouches for them.
bool SyncCopies(const std::string &dir, const char *szKind,
                const std::vector<std::string> &names, std::vector<Copy> *copies) {
    for (const std::string &name : names) {
        const std::string file = dir + "/" + name;
        const vexo::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        Copy c{szKind, name, 0, 0};
        if (!fd || ::fsync(fd.get()) != 0 || !FileDigest(file, &c.size, &c.crc)) {
            KOVAC_LOG(LOG_ERR, "fail to sync %s [%m]", file.c_str());
            return false;
        }
        copies->push_back(c);
    }
    return vexo::SyncParentDir((dir + "/" + kStateName).c_str()) == 0;
}

// The record of this run: the one it began writing with, or a fresh one.
Stored Current(const std::string &dir) {
    Stored s;
    if (gFlash.fOwnsBackup && Load(dir, &s) == Found::Record) {
        return s;
    }
    s = Stored{};
    s.r.stage = "complete";
    return s;
}

// The record says writing, with the mark naming it first.
bool StoreWriting(const std::string &dir, Stored *s) {
    s->r.stage = "writing";
    if (!WriteMark(dir) || !Store(dir, *s)) {
        return false;
    }
    // This run's backups now record a write that it began: the run settles them.
    gFlash.fOwnsBackup = true;
    return true;
}

Condition ConditionOf(const std::string &dir) {
    Stored s;
    switch (Load(dir, &s)) {
    case Found::None:
        return Condition::Discardable;
    case Found::Unreadable:
        return Condition::Unreadable;
    case Found::Record:
        break;
    }
    return s.r.stage == "writing" ? Condition::Unsettled : Condition::Discardable;
}

// The directories whose record a run must look at: the mark's, then this run's own.
// False when the mark cannot be read.
bool Candidates(std::vector<std::string> *dirs) {
    std::string marked;
    switch (ReadMark(&marked)) {
    case Found::Unreadable:
        return false;
    case Found::Record:
        // A record the mark names is believed only in root's own directory; anything else
        // there may hide it, so it is refused rather than read as no record.
        switch (DirAt(marked)) {
        case Dir::Foreign:
            RefuseForeign(marked);
            return false;
        case Dir::Absent:
            // Moved or removed with its record: the flash may be half written, and nothing
            // is backed up over it until root has looked.
            KOVAC_LOG(LOG_ERR, "the mark names %s, which is gone", marked.c_str());
            return false;
        case Dir::RootsOwn:
            break;
        }
        dirs->push_back(marked);
        break;
    case Found::None:
        break;
    }
    const std::string own = BackupDir();
    if (dirs->empty() || dirs->front() != own) {
        dirs->push_back(own);
    }
    return true;
}

// Whether every copy the record would put back is there as it was recorded.
bool CopiesMatch(const Stored &s) {
    const Record &r = s.r;
    auto matches = [&](const char *szKind, const std::string &dir, const std::string &file,
                       const char *szName) {
        for (const Copy &c : s.copies) {
            if (c.kind != szKind || c.file != file) {
                continue;
            }
            uint64_t size = 0;
            uint32_t crc = 0;
            if (!dir.empty() && FileDigest(dir + "/" + file, &size, &crc) && size == c.size &&
                crc == c.crc) {
                return true;
            }
            break;
        }
        KOVAC_LOG(LOG_ERR, "the backup of [%s] is not whole: the backups are kept", szName);
        return false;
    };
    for (const std::string &name : r.restore) {
        const int idx =
            OnlyFisRecord(name.c_str(), r.records.data(), static_cast<int>(r.records.size()));
        if (idx == kFisNameTwice) {
            KOVAC_LOG(LOG_ERR, "the backup holds more than one partition named [%s]: the "
                      "backups are kept", name.c_str());
            return false;
        }
        const FIS_ENTRY *record = idx >= 0 ? &r.records[static_cast<size_t>(idx)] : nullptr;
        if (record == nullptr) {
            KOVAC_LOG(LOG_ERR, "the backup of [%s] is not whole: the backups are kept",
                      name.c_str());
            return false;
        }
        if (!matches("mtd", r.mtdDir, MtdCopyName(*record), name.c_str())) {
            return false;
        }
        struct stat st {};
        if (::lstat((r.mtdDir + "/" + MtdCopyName(*record)).c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) != record->ulSize) {
            KOVAC_LOG(LOG_ERR, "the backup of [%s] is not whole: the backups are kept",
                      name.c_str());
            return false;
        }
    }
    for (const auto &[name, saved] : r.boot) {
        if (saved == Saved::Copied && !matches("boot", r.bootDir, name, name.c_str())) {
            return false;
        }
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
    // A backup whose writing never settled, here or wherever the mark names, may be the only
    // copy of the old flash: no backup of this run is made over it.
    if (State() != Condition::Discardable) {
        KOVAC_LOG(LOG_ERR, "%s holds backups of an unfinished update: kept", dir.c_str());
        return false;
    }
    // A mark left naming a record that does not say writing goes first: it must never
    // outlive the directory it names.
    if (std::string named; ReadMark(&named) == Found::Record) {
        DropMark(named);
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
    *dir = BootBackupDir();
    // Its copies stay from one run to the next: root's own directory is used as it is.
    return !dir->empty() && OwnDir(*dir, 0700);
}

bool RecordBoot() {
    const std::string dir = BackupDir();
    const std::string bootDir = BootBackupDir();
    if (dir.empty() || bootDir.empty()) {
        return false;
    }
    Stored s = Current(dir);
    s.r.bootDir = bootDir;
    std::vector<std::string> copies;
    for (const auto &[name, saved] : gFlash.bootBackups) {
        if (saved == Saved::Copied) {
            copies.push_back(name);
        }
        s.r.boot.emplace_back(name, saved);
    }
    return SyncCopies(bootDir, "boot", copies, &s.copies) && StoreWriting(dir, &s);
}

bool RecordMtd(const FIS_ENTRY *rgRecords, int nCount) {
    const std::string dir = BackupDir();
    if (dir.empty()) {
        return false;
    }
    Stored s = Current(dir);
    s.r.records.clear();
    s.r.restore.clear();
    std::erase_if(s.copies, [](const Copy &c) { return c.kind == "mtd"; });
    std::vector<std::string> copies;
    for (int i = 0; i < nCount; ++i) {
        copies.push_back(MtdCopyName(rgRecords[i]));
        s.r.records.push_back(rgRecords[i]);
    }
    for (int i = 0; i < gImageCount; ++i) {
        if (gImageTable[i].fNeedUpdate == 1) {
            s.r.restore.emplace_back(gImageTable[i].szName);
        }
    }
    return SyncCopies(dir, "mtd", copies, &s.copies) && Store(dir, s);
}

bool SetStage(const char *szStage) {
    const std::string dir = BackupDir();
    Stored s;
    if (Load(dir, &s) != Found::Record) {
        KOVAC_LOG(LOG_ERR, "no backup state to change in %s", dir.c_str());
        return false;
    }
    if (std::strcmp(szStage, "writing") == 0) {
        return StoreWriting(dir, &s);
    }
    s.r.stage = szStage;
    return Store(dir, s);
}

Condition State() {
    std::vector<std::string> dirs;
    if (!Candidates(&dirs)) {
        return Condition::Unreadable;
    }
    Condition worst = Condition::Discardable;
    for (const std::string &dir : dirs) {
        const Condition c = ConditionOf(dir);
        if (c == Condition::Unreadable) {
            return c;
        }
        if (c == Condition::Unsettled) {
            worst = c;
        }
    }
    return worst;
}

Condition OwnState() {
    const std::string dir = BackupDir();
    const Condition c = ConditionOf(dir);
    if (c != Condition::Discardable) {
        return c;
    }
    // The mark goes before the directory it names; while it cannot, the directory stays.
    DropMark(dir);
    std::string named;
    const Found found = ReadMark(&named);
    return found == Found::Unreadable || (found == Found::Record && named == dir)
               ? Condition::Unsettled
               : c;
}

int Unsettled(Record *pRecord) {
    std::vector<std::string> dirs;
    if (!Candidates(&dirs)) {
        KOVAC_LOG(LOG_ERR, "the mark %s cannot be read: the backups are kept",
                  MarkPath().c_str());
        return -1;
    }
    for (const std::string &dir : dirs) {
        Stored s;
        const Found found = Load(dir, &s);
        if (found == Found::None || (found == Found::Record && s.r.stage != "writing")) {
            continue;
        }
        if (found == Found::Unreadable) {
            KOVAC_LOG(LOG_ERR, "the backup state in %s cannot be read: the backups are kept",
                      dir.c_str());
            return -1;
        }
        KOVAC_LOG(LOG_ERR,
                  "an earlier flash update never settled: restoring the old flash from %s",
                  dir.c_str());
        // Every copy must be the one recorded before the first medium is touched.
        if (!CopiesMatch(s)) {
            return -1;
        }
        *pRecord = s.r;
        return 0;
    }
    return 1;
}

bool OwnCopiesMatch() {
    if (!gFlash.fOwnsBackup) {
        return true;
    }
    Stored s;
    if (Load(BackupDir(), &s) != Found::Record) {
        KOVAC_LOG(LOG_ERR, "the backup state in %s cannot be read: the backups are kept",
                  BackupDir().c_str());
        return false;
    }
    return CopiesMatch(s);
}

int SettleAt(const std::string &dir) {
    Stored s;
    const bool loaded = Load(dir, &s) == Found::Record;
    if (loaded) {
        s.r.stage = "settled";
    }
    if (!loaded || !Store(dir, s)) {
        // A record that cannot say settled must not stay saying writing: without it the
        // copies are discarded, and a removal needs no room on a full volume.
        const std::string path = dir + "/" + kStateName;
        if ((::unlink(path.c_str()) != 0 && errno != ENOENT) ||
            vexo::SyncParentDir(path.c_str()) != 0) {
            KOVAC_LOG(LOG_ERR, "fail to remove the backup state %s [%m]", path.c_str());
            return -1;
        }
        KOVAC_LOG(LOG_ERR, "the backup state %s is removed instead", path.c_str());
    }
    DropMark(dir);
    return 0;
}

int Settle() {
    if (!gFlash.fOwnsBackup) {
        return 0;
    }
    if (SettleAt(BackupDir()) != 0) {
        return -1;
    }
    gFlash.fOwnsBackup = false;
    return 0;
}

}  // namespace store
}  // namespace updt::flash

extern "C" int UPDTFlashBackupRemovable(void) {
    return updt::flash::store::OwnState() == updt::flash::store::Condition::Discardable ? 1 : 0;
}

extern "C" int UPDTFlashBackupRemove(const char *szDir) {
    // Only root's own directory is removed: a plant at the name is left as it is.
    if (updt::flash::store::DirAt(szDir) == updt::flash::store::Dir::Foreign) {
        return 0;
    }
    return KOVACProcExeclDefault("/bin/rm", "-rf", szDir, nullptr, nullptr);
}

extern "C" const char *const szUPDTBackupDirName = SZ_MTD_BACKUP_DIR;
