// The backup store of the flash step: the machine's one record of a flash update, and what
// its copies are worth. The copies stay where each medium makes them: the MTD partitions' in
// b@ckup of the patch directory, the boot images' in the boot images' backup directory on
// the run's volume. The record lives in SZ_FLASH_RECORD_DIR on the system partition, which
// both systems reach ("/" in the running system; in the installation environment a mount of
// the partition's device that the store makes itself in a private directory), so a run from
// any patch directory, after a reboot into either system, finds it. It holds its stage, the
// FIS directory before the write and the one the write leaves, what is to be restored, every
// copy with its absolute place, size and checksum, the new images' checksums, and the
// staging the run began: while it says writing nothing is backed up over it, a copy that no
// longer matches it is never put back, and with its copies gone the flash itself can still
// be compared with it. Its text begins with a line that names its form and ends with the
// CRC-32 of all before that last line, every name and path in it written as a field that
// reads back byte for byte: a record cut short or changed is damaged and restores or settles
// nothing. A record of the older form (without those lines) is read as it was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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

constexpr char kRecordName[] = "record";
// The record's directory's parent on the system partition.
constexpr char kRecordParent[] = "/.vexo";
constexpr size_t kMaxRecordBytes = 65536;

// A copy as the record vouches for it: kind "mtd" or "boot", its absolute place.
struct Copy {
    std::string kind;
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
Dir DirAt(const std::string &path, vexo::UniqueFd *pFd = nullptr,
          vexo::DirCheck *pCheck = nullptr) {
    vexo::DirCheck check;
    vexo::UniqueFd fd(vexo::OpenRootOnlyDir(path.c_str(), vexo::kStickyAbove, &check));
    if (pCheck != nullptr) {
        *pCheck = check;
    }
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

// The refusal names the directory at fault: the one at the name, or one above it that
// someone other than root may change.
void RefuseForeign(const std::string &path, const vexo::DirCheck &check) {
    updt::LogRefusedDir("directory", path.c_str(), check);
}

// What stands at path is refused unless it is root's own directory (logged when refused).
Dir CheckedDirAt(const std::string &path, vexo::UniqueFd *pFd = nullptr) {
    vexo::DirCheck check;
    const Dir d = DirAt(path, pFd, &check);
    if (d == Dir::Foreign) {
        RefuseForeign(path, check);
    }
    return d;
}

// Root's own directory at path, made when missing. False when refused (logged).
bool OwnDir(const std::string &path, mode_t mode) {
    switch (CheckedDirAt(path)) {
    case Dir::RootsOwn:
        return true;
    case Dir::Foreign:
        return false;
    case Dir::Absent:
        break;
    }
    return MakeDir(path, mode);
}

// b@ckup made fresh: root's own directory found there is emptied first, anything else
// refused (logged).
bool MakeFreshDir(const std::string &dir) {
    switch (CheckedDirAt(dir)) {
    case Dir::Foreign:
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

// The system partition as this run reaches it: "/" in the running system. In the
// installation environment whatever /tmpRoot shows may be another tree (a directory of the
// partition bound there, a filesystem mounted over it): the store mounts the partition's own
// device at a private directory of its own, made fresh, and reads and writes the record only
// there. Reaches nest; the outermost one mounts and unmounts.
struct SystemMount {
    int depth = 0;
    std::string dir;  // the private mount, while one is held
};
SystemMount gSystem;

class Reach {
public:
    Reach() {
        if (gUpdt.isNetworkInstall == 0) {
            return;
        }
        if (gSystem.depth++ > 0) {
            ok_ = !gSystem.dir.empty();
            return;
        }
        char szDevice[32] = {};
        VEXODiskSysDevicePathGet(szDevice, sizeof(szDevice));
        gSystem.dir = updt::MountPrivately(szDevice);
        ok_ = !gSystem.dir.empty();
    }
    ~Reach() {
        if (gUpdt.isNetworkInstall == 0 || --gSystem.depth > 0 || gSystem.dir.empty()) {
            return;
        }
        updt::UnmountPrivately(gSystem.dir);
        gSystem.dir.clear();
    }
    Reach(const Reach &) = delete;
    Reach &operator=(const Reach &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
};

// Which record is the machine's: the one in SZ_FLASH_RECORD_DIR of the system partition, as
// this system reaches it (a Reach must be held).
std::string OnSystemPartition(const char *szPath) {
    return gUpdt.isNetworkInstall != 0 ? gSystem.dir + szPath : std::string(szPath);
}
std::string RecordDir() { return OnSystemPartition(SZ_FLASH_RECORD_DIR); }
std::string RecordPath() { return RecordDir() + "/" + kRecordName; }

// The text of the machine's record: Found::None when there is none, Unreadable when it
// cannot be read whole or holds a NUL byte (it must read back exactly as it was written),
// or when anything but root's own directory stands at its place (that may hide it). Why it
// is unreadable is kept for the log line (LogUnreadable).
enum class Found { None, Record, Unreadable };

struct Unreadability {
    std::string why;
    bool place = false;  // its place is not root's own: the record itself was not read
};
Unreadability gUnreadable;

Found Unreadable(const std::string &why, bool place = false) {
    gUnreadable = {why, place};
    return Found::Unreadable;
}

Found ReadRecordText(std::string *text, struct timespec *pWrittenAt) {
    const std::string dir = RecordDir();
    vexo::UniqueFd dirFd;
    switch (CheckedDirAt(dir, &dirFd)) {
    case Dir::Absent:
        return Found::None;
    case Dir::Foreign:
        return Unreadable("what stands at its place is not root's own directory", true);
    case Dir::RootsOwn:
        break;
    }
    struct stat st {};
    const vexo::UniqueFd fd(
        vexo::OpenRegularAt(dirFd.get(), kRecordName, O_RDONLY, vexo::kRootOwn, &st));
    if (!fd) {
        return errno == ENOENT ? Found::None
                               : Unreadable("it cannot be opened as root's own file", true);
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxRecordBytes) {
        return Unreadable("it is larger than any record");
    }
    *pWrittenAt = st.st_mtim;
    text->assign(static_cast<size_t>(st.st_size), '\0');
    if (::read(fd.get(), text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
        return Unreadable("it cannot be read whole");
    }
    if (text->find('\0') != std::string::npos) {
        return Unreadable("it holds a NUL byte");
    }
    return Found::Record;
}

// The file replaced whole: temp file, fsync, rename, directory fsync.
bool WriteText(const std::string &path, const std::string &text) {
    vexo::FileReplace replace;
    const bool ok = replace.Open(path.c_str(), 0600) == 0 &&
                    std::fputs(text.c_str(), replace.Stream()) >= 0 && replace.Commit() == 0;
    if (!ok) {
        KOVAC_LOG(LOG_ERR, "fail to write the flash record %s [%m]", path.c_str());
    }
    return ok;
}

// The first line of a record of this form, and the key of its last line: the CRC-32 of every
// byte before that line. Neither is a key an older record has, so an earlier version refuses
// such a record whole rather than read a part of it.
constexpr std::string_view kFormatLine = "flashrecord=2\n";
constexpr std::string_view kCrcKey = "crc32=";
constexpr char kEmptyField[] = "%-";

// A name or path as the record's form writes it: one field, or an older record's plain text.
std::string Field(const Record &r, const std::string &text) {
    return r.older ? text : RecordField(text);
}

// One entry of a FIS directory as a line: with its memory base, entry point and the CRC-32
// of its other bytes (rest: whole), or as an older record wrote it, without them.
std::string EntryLine(const Record &r, const char *szKey, const FIS_ENTRY &e,
                      const uint32_t *rest) {
    char line[128];
    if (rest != nullptr) {
        std::snprintf(line, sizeof(line), "%s=0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X ",
                      szKey, e.ulFlashBase, e.ulMemBase, e.ulSize, e.ulEntryPoint, e.ulDataLen,
                      *rest);
    } else {
        std::snprintf(line, sizeof(line), "%s=0x%08X 0x%08X 0x%08X ", szKey, e.ulFlashBase,
                      e.ulSize, e.ulDataLen);
    }
    return line + Field(r, FisName(e)) + "\n";
}

std::string CrcLine(std::string_view text) {
    char line[32];
    std::snprintf(line, sizeof(line), "0x%08" PRIX32 "\n",
                  Crc32(0, reinterpret_cast<const unsigned char *>(text.data()), text.size()));
    return std::string(kCrcKey) + line;
}

std::string Text(const Stored &s) {
    const Record &r = s.r;
    std::string text = r.older ? "" : std::string(kFormatLine);
    text += "stage=" + r.stage + "\n";
    if (!r.mtdDir.empty()) {
        text += "mtddir=" + Field(r, r.mtdDir) + "\n";
    }
    if (!r.bootDir.empty()) {
        text += "bootdir=" + Field(r, r.bootDir) + "\n";
    }
    for (size_t i = 0; i < r.records.size(); ++i) {
        text += r.recordsWhole && i < r.recordsRest.size()
                    ? EntryLine(r, "fis", r.records[i], &r.recordsRest[i])
                    : EntryLine(r, "record", r.records[i], nullptr);
    }
    for (size_t i = 0; i < r.newDir.size() && i < r.newDirRest.size(); ++i) {
        text += EntryLine(r, "newdir", r.newDir[i], &r.newDirRest[i]);
    }
    for (const std::string &name : r.restore) {
        text += "restore=" + Field(r, name) + "\n";
    }
    for (const PartitionImage &n : r.news) {
        char line[128];
        std::snprintf(line, sizeof(line), "new=0x%08X 0x%08X 0x%08X %" PRIu64 " 0x%08" PRIX32 " ",
                      n.ulFlashBase, n.ulSize, n.ulDataLen, n.size, n.crc);
        text += line + Field(r, n.name) + "\n";
    }
    for (const auto &[name, saved] : r.boot) {
        text += std::string(saved == Saved::Copied ? "boot=copied " : "boot=absent ") +
                Field(r, name) + "\n";
    }
    for (const PartitionImage &n : r.bootNews) {
        char line[64];
        std::snprintf(line, sizeof(line), "bootnew=%" PRIu64 " 0x%08" PRIX32 " ", n.size, n.crc);
        text += line + Field(r, n.name) + "\n";
    }
    if (r.bootSumsRewritten) {
        text += "bootsums=rewritten\n";
    }
    if (!r.stagingVolume.empty()) {
        text += "staging=" + Field(r, r.stagingVolume) + "\n";
        text += "stagingfrom=" + Field(r, r.stagingFrom) + "\n";
    }
    for (const std::string &name : r.stagingMoves) {
        text += "stagingmove=" + Field(r, name) + "\n";
    }
    text += StagingLines(r.staging);
    for (const Copy &c : s.copies) {
        char line[64];
        std::snprintf(line, sizeof(line), " %" PRIu64 " 0x%08" PRIX32 " ", c.size, c.crc);
        text += "copy=" + c.kind + line + Field(r, c.file) + "\n";
    }
    return r.older ? text : text + CrcLine(text);
}

// A name of the record: one line, nothing a line cannot carry.
bool NameOk(const std::string &name) {
    return !name.empty() && name.find('\n') == std::string::npos;
}

// An absolute place of the record (a field holds any; plain text, one line).
bool Absolute(const std::string &path) { return !path.empty() && path.front() == '/'; }
bool PlaceOk(const std::string &path) { return NameOk(path) && Absolute(path); }

// The kinds of field a line ends with. An older record holds plain text, which could not be
// empty (nor, for a FIS name, begin with a blank) there; a field holds any bytes.
enum class Kind { Name, NonEmptyName, FisName, Place };

bool ReadField(const Record &r, const std::string &raw, Kind kind, std::string *out) {
    if (r.older) {
        *out = raw;
    } else if (!ParseRecordField(raw, out)) {
        return false;
    }
    switch (kind) {
    case Kind::Name:
        return true;
    case Kind::NonEmptyName:
        return !r.older || NameOk(*out);
    case Kind::FisName:
        return out->size() <= FIS_NAME_BYTES && out->find('\0') == std::string::npos &&
               (!r.older || !out->empty());
    case Kind::Place:
        return r.older ? PlaceOk(*out) : Absolute(*out);
    }
    return false;
}

// A FIS name into the entry's name field.
bool ReadFisName(const Record &r, const std::string &raw, FIS_ENTRY *e) {
    std::string name;
    if (!ReadField(r, raw, Kind::FisName, &name)) {
        return false;
    }
    std::memcpy(e->szName, name.data(), name.size());
    return true;
}

// An entry of a "fis=" or "newdir=" line (after the key): six numbers and the name.
bool ParseWholeEntry(const Record &r, const std::string &rest, FIS_ENTRY *e, uint32_t *restCrc) {
    int used = 0;
    if (std::sscanf(rest.c_str(), "0x%8X 0x%8X 0x%8X 0x%8X 0x%8X 0x%8X %n", &e->ulFlashBase,
                    &e->ulMemBase, &e->ulSize, &e->ulEntryPoint, &e->ulDataLen, restCrc,
                    &used) != 6 ||
        used == 0) {
        return false;
    }
    return ReadFisName(r, rest.substr(static_cast<size_t>(used)), e);
}

// The lines of a record (its body: a record of this form without its first and last line).
// False at the first one that does not parse.
bool ParseLines(std::string_view body, Stored *s) {
    Record &r = s->r;
    size_t from = 0;
    while (from < body.size()) {
        const size_t end = body.find('\n', from);
        if (end == std::string_view::npos) {
            return false;  // a record always ends with a newline
        }
        const std::string line(body.substr(from, end - from));
        from = end + 1;
        std::string text;
        if (line.rfind("stage=", 0) == 0) {
            r.stage = line.substr(6);
        } else if (line.rfind("mtddir=", 0) == 0) {
            if (!ReadField(r, line.substr(7), Kind::Place, &r.mtdDir)) {
                return false;
            }
        } else if (line.rfind("bootdir=", 0) == 0) {
            if (!ReadField(r, line.substr(8), Kind::Place, &r.bootDir)) {
                return false;
            }
        } else if (line.rfind("restore=", 0) == 0) {
            if (!ReadField(r, line.substr(8), Kind::Name, &text)) {
                return false;
            }
            r.restore.push_back(text);
        } else if (line.rfind("boot=copied ", 0) == 0 || line.rfind("boot=absent ", 0) == 0) {
            if (!ReadField(r, line.substr(12), Kind::Name, &text)) {
                return false;
            }
            r.boot.emplace_back(text, line[5] == 'c' ? Saved::Copied : Saved::Absent);
        } else if (line.rfind("bootnew=", 0) == 0) {
            PartitionImage n{};
            unsigned long long size = 0;
            unsigned crc = 0;
            int used = 0;
            if (std::sscanf(line.c_str() + 8, "%llu 0x%8X %n", &size, &crc, &used) != 2 ||
                used == 0 ||
                !ReadField(r, line.substr(8 + static_cast<size_t>(used)), Kind::NonEmptyName,
                           &n.name)) {
                return false;
            }
            n.size = size;
            n.crc = crc;
            r.bootNews.push_back(n);
        } else if (line == "bootsums=rewritten") {
            r.bootSumsRewritten = true;
        } else if (line.rfind("copy=", 0) == 0) {
            Copy c;
            const size_t blank = line.find(' ', 5);
            if (blank == std::string::npos) {
                return false;
            }
            c.kind = line.substr(5, blank - 5);
            unsigned long long size = 0;
            unsigned crc = 0;
            int used = 0;
            if ((c.kind != "mtd" && c.kind != "boot") ||
                std::sscanf(line.c_str() + blank, " %llu 0x%8X %n", &size, &crc, &used) != 2 ||
                used == 0 ||
                !ReadField(r, line.substr(blank + static_cast<size_t>(used)), Kind::Place,
                           &c.file)) {
                return false;
            }
            c.size = size;
            c.crc = crc;
            s->copies.push_back(c);
        } else if (line.rfind("new=", 0) == 0) {
            PartitionImage n{};
            unsigned long long size = 0;
            unsigned crc = 0;
            int used = 0;
            if (std::sscanf(line.c_str() + 4, "0x%8X 0x%8X 0x%8X %llu 0x%8X %n", &n.ulFlashBase,
                            &n.ulSize, &n.ulDataLen, &size, &crc, &used) != 5 ||
                used == 0 ||
                !ReadField(r, line.substr(4 + static_cast<size_t>(used)), Kind::NonEmptyName,
                           &n.name)) {
                return false;
            }
            n.size = size;
            n.crc = crc;
            r.news.push_back(n);
        } else if (line.rfind("fis=", 0) == 0 || line.rfind("newdir=", 0) == 0) {
            const bool fresh = line[0] == 'n';
            FIS_ENTRY e{};
            uint32_t rest = 0;
            if (!ParseWholeEntry(r, line.substr(fresh ? 7 : 4), &e, &rest)) {
                return false;
            }
            (fresh ? r.newDir : r.records).push_back(e);
            (fresh ? r.newDirRest : r.recordsRest).push_back(rest);
            r.recordsWhole = r.recordsWhole || !fresh;
        } else if (line.rfind("staging=", 0) == 0) {
            if (!ReadField(r, line.substr(8), Kind::Place, &r.stagingVolume)) {
                return false;
            }
        } else if (line.rfind("stagingfrom=", 0) == 0) {
            if (!ReadField(r, line.substr(12), Kind::Place, &r.stagingFrom)) {
                return false;
            }
        } else if (line.rfind("stagingmove=", 0) == 0) {
            if (!ReadField(r, line.substr(12), Kind::NonEmptyName, &text)) {
                return false;
            }
            r.stagingMoves.push_back(text);
        } else if (const int parsed = ParseStagingLine(line, &r.staging); parsed != 0) {
            if (parsed < 0) {
                return false;
            }
        } else if (line.rfind("record=", 0) == 0) {
            FIS_ENTRY e{};
            int used = 0;
            if (std::sscanf(line.c_str() + 7, "0x%8X 0x%8X 0x%8X %n", &e.ulFlashBase, &e.ulSize,
                            &e.ulDataLen, &used) != 3 ||
                used == 0 || !ReadFisName(r, line.substr(7 + static_cast<size_t>(used)), &e)) {
                return false;
            }
            r.records.push_back(e);
        } else {
            return false;
        }
    }
    return true;
}

// A record's text as read: Record, or Unreadable for anything damaged. A record of this form
// must begin with its format line and end with the checksum of every byte before its last
// line, so one cut anywhere or with any byte changed is damaged; one without the format line
// is of the older form, read as an earlier version wrote it.
Found Parse(const std::string &text, Stored *s) {
    Record &r = s->r;
    r.older = text.rfind(kFormatLine, 0) != 0;
    std::string_view body = text;
    if (!r.older) {
        const size_t last = text.size() < 2 ? 0 : text.rfind('\n', text.size() - 2) + 1;
        const std::string_view crcLine = body.substr(last);
        if (last < kFormatLine.size() || crcLine != CrcLine(body.substr(0, last))) {
            return Unreadable(crcLine.rfind(kCrcKey, 0) == 0 && crcLine.back() == '\n' &&
                                      crcLine.size() == CrcLine("").size()
                                  ? "its checksum does not match its text"
                                  : "it does not end with its checksum line: cut short, or "
                                    "changed");
        }
        body = body.substr(kFormatLine.size(), last - kFormatLine.size());
    }
    if (!ParseLines(body, s)) {
        return Unreadable("a line does not parse");
    }
    if (r.stage != "complete" && r.stage != "writing" && r.stage != "settled") {
        return Unreadable("its stage is none of complete, writing and settled");
    }
    // Either directory whole, or the older form of the old one alone: never a mix.
    if ((r.recordsWhole && r.recordsRest.size() != r.records.size()) ||
        (!r.newDir.empty() && !r.recordsWhole)) {
        return Unreadable("its FIS directories are neither whole nor of the older form");
    }
    // What it says must be what it would write back: a record that does not is refused
    // here, never rewritten into something else.
    if (Text(*s) != text) {
        return Unreadable("it would not be written back as it reads");
    }
    return Found::Record;
}

// What this run last wrote of its own record, to write it again where a settle took it away
// from the namespace without making that durable.
Stored gLastOwn;

// The machine's record: None when there is none, Unreadable for anything that does not
// parse or would not be written back exactly as it reads.
Found Load(Stored *s) {
    std::string text;
    const Found found = ReadRecordText(&text, &s->r.writtenAt);
    return found == Found::Record ? Parse(text, s) : found;
}

// The record written whole in root's own directory on the system partition.
bool Store(const Stored &s) {
    if (!OwnDir(OnSystemPartition(kRecordParent), 0755) || !OwnDir(RecordDir(), 0700)) {
        return false;
    }
    if (!WriteText(RecordPath(), Text(s))) {
        return false;
    }
    gLastOwn = s;
    return true;
}

// The record goes: 0, or -1 when it is still there (logged).
int Remove() {
    const std::string path = RecordPath();
    // Nothing is removed through a place that is not root's own; where there is no
    // directory there is no record.
    switch (CheckedDirAt(RecordDir())) {
    case Dir::Absent:
        return 0;
    case Dir::Foreign:
        return -1;
    case Dir::RootsOwn:
        break;
    }
    if ((::unlink(path.c_str()) != 0 && errno != ENOENT) ||
        vexo::SyncParentDir(path.c_str()) != 0) {
        KOVAC_LOG(LOG_ERR, "fail to remove the flash record %s [%m]", path.c_str());
        return -1;
    }
    return 0;
}

// The record no longer says writing: removed, or where it cannot be removed, rewritten as
// settled. 0, or -1 when it still says writing.
int SettleRecord() {
    if (Remove() == 0) {
        return 0;
    }
    Stored s;
    if (Load(&s) != Found::Record) {
        return -1;
    }
    s.r.stage = "settled";
    if (!WriteText(RecordPath(), Text(s))) {
        return -1;
    }
    KOVAC_LOG(LOG_ERR, "the flash record %s says settled instead", RecordPath().c_str());
    return 0;
}

// Every file fsynced, then the directory that names them, and its digest noted: copies
// reach the disk before the record that vouches for them.
bool SyncCopies(const std::string &dir, const char *szKind,
                const std::vector<std::string> &names, std::vector<Copy> *copies) {
    for (const std::string &name : names) {
        const std::string file = dir + "/" + name;
        const vexo::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        Copy c{szKind, file, 0, 0};
        if (!fd || ::fsync(fd.get()) != 0 || !FileDigest(file, &c.size, &c.crc)) {
            KOVAC_LOG(LOG_ERR, "fail to sync %s [%m]", file.c_str());
            return false;
        }
        copies->push_back(c);
    }
    return vexo::SyncParentDir((dir + "/" + kRecordName).c_str()) == 0;
}

// The record of this run: the one it began writing with, or a fresh one.
Stored Current() {
    Stored s;
    if ((gFlash.fOwnsBackup || gFlash.fOwnsRecord) && Load(&s) == Found::Record) {
        return s;
    }
    s = Stored{};
    s.r.stage = "complete";
    return s;
}

// The record says writing; then, before anything is written, the update that waits for its
// reboot is set aside (the record names it): the new boot media never find it beside them.
bool StoreWriting(Stored *s) {
    s->r.stage = "writing";
    if (!Store(*s)) {
        return false;
    }
    // This run's backups now record a write that it began: the run settles them.
    gFlash.fOwnsBackup = true;
    gFlash.fOwnsRecord = true;
    return updt::staging::SetAside(s->r.staging);
}

const Copy *CopyAt(const Stored &s, const char *szKind, const std::string &file) {
    for (const Copy &c : s.copies) {
        if (c.kind == szKind && c.file == file) {
            return &c;
        }
    }
    return nullptr;
}

// Whether every copy the record would put back is there as it was recorded. A copy that is
// gone is logged as gone; one that is there but differs, as not whole.
bool CopiesMatch(const Stored &s) {
    const Record &r = s.r;
    auto matches = [&](const char *szKind, const std::string &file, const char *szName,
                       uint64_t wholeSize) {
        const Copy *c = CopyAt(s, szKind, file);
        struct stat st {};
        if (c != nullptr && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
            KOVAC_LOG(LOG_ERR, "the backup of [%s] is gone from %s", szName, file.c_str());
            return false;
        }
        uint64_t size = 0;
        uint32_t crc = 0;
        if (c == nullptr || !FileDigest(file, &size, &crc) || size != c->size || crc != c->crc ||
            (wholeSize != 0 && size != wholeSize)) {
            KOVAC_LOG(LOG_ERR, "the backup of [%s] is not whole: the backups are kept", szName);
            return false;
        }
        return true;
    };
    // Copies in a directory another user can change are never believed.
    for (const std::string &dir : {r.mtdDir, r.bootDir}) {
        if (!dir.empty() && CheckedDirAt(dir) == Dir::Foreign) {
            return false;
        }
    }
    bool whole = true;
    for (const std::string &name : r.restore) {
        const int idx =
            OnlyFisRecord(name.c_str(), r.records.data(), static_cast<int>(r.records.size()));
        if (idx == kFisNameTwice) {
            KOVAC_LOG(LOG_ERR, "the backup holds more than one partition named [%s]: the "
                      "backups are kept", name.c_str());
            return false;
        }
        const FIS_ENTRY *record = idx >= 0 ? &r.records[static_cast<size_t>(idx)] : nullptr;
        if (record == nullptr || r.mtdDir.empty()) {
            KOVAC_LOG(LOG_ERR, "the backup of [%s] is not whole: the backups are kept",
                      name.c_str());
            return false;
        }
        whole = matches("mtd", r.mtdDir + "/" + MtdCopyName(*record), name.c_str(),
                        record->ulSize) &&
                whole;
    }
    for (const auto &[name, saved] : r.boot) {
        if (saved == Saved::Copied) {
            whole = !r.bootDir.empty() &&
                    matches("boot", r.bootDir + "/" + name, name.c_str(), 0) && whole;
        }
    }
    return whole;
}

// The size and checksum of a row's file in the patch: what the write puts on the medium.
bool NewImageDigest(const IMAGE_TABLE_ROW &row, PartitionImage *n) {
    std::string source;
    if (!JoinPath(&source, gUpdt.szPatchDir, row.szFile) ||
        !FileDigest(source, &n->size, &n->crc)) {
        KOVAC_LOG(LOG_ERR, "fail to read the new image %s [%m]", source.c_str());
        return false;
    }
    return true;
}

// The FIS directory the write leaves on base (the directory before the write, or the
// directory partition's own image where the write puts one there): each written partition's
// entry, found by the name the old directory spells it with (the first entry of exactly that
// name, as the driver finds it), gets the geometry and data length the write records.
std::vector<FIS_ENTRY> DirectoryAfter(std::vector<FIS_ENTRY> base,
                                      const std::vector<FIS_ENTRY> &old,
                                      const std::vector<PartitionImage> &news) {
    for (const PartitionImage &n : news) {
        const int idx = OnlyFisRecord(n.name.c_str(), old.data(), static_cast<int>(old.size()));
        const std::string spelled = idx >= 0 ? FisName(old[static_cast<size_t>(idx)]) : n.name;
        for (FIS_ENTRY &e : base) {
            if (FisName(e) == spelled) {
                e.ulFlashBase = n.ulFlashBase;
                e.ulSize = n.ulSize;
                e.ulDataLen = n.ulDataLen;
                break;
            }
        }
    }
    return base;
}

// The directory partition's own image in the patch, as the partition of the row's size will hold
// it once written.
bool DirectoryImage(const IMAGE_TABLE_ROW &row, std::vector<FIS_ENTRY> *pEntries) {
    std::string source;
    if (!JoinPath(&source, gUpdt.szPatchDir, row.szFile)) {
        return false;
    }
    const vexo::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string bytes(row.ulSize, '\xFF');
    ssize_t n = 0;
    size_t got = 0;
    while (fd && got < bytes.size() &&
           (n = ::read(fd.get(), bytes.data() + got, bytes.size() - got)) > 0) {
        got += static_cast<size_t>(n);
    }
    if (!fd || n < 0) {
        KOVAC_LOG(LOG_ERR, "fail to read the new image %s [%m]", source.c_str());
        return false;
    }
    bytes.resize(got);
    *pEntries = FisRecordsOf(bytes, row.ulSize);
    return true;
}

// What the record's copies and directories say, filled in as a repair reads them: the old
// image of each partition to restore and each boot image from its copy's digest, and for an
// older record without the new directory, that directory where it can be told (the write
// changes only the entries of the partitions it writes, unless it writes the directory's own
// image, whose other entries only the patch knew).
void Complete(Stored *s) {
    Record &r = s->r;
    // The directory partition's copy too, written or not: a directory that a cut left
    // unreadable goes back whole from it.
    std::vector<std::string> names = r.restore;
    const int dir = OnlyFisRecord(SZ_FIS_DIRECTORY_NAME, r.records.data(),
                                  static_cast<int>(r.records.size()));
    if (dir >= 0 && std::none_of(names.begin(), names.end(), [](const std::string &n) {
            return IsFisDirectoryName(n.c_str());
        })) {
        names.push_back(FisName(r.records[static_cast<size_t>(dir)]));
    }
    for (const std::string &name : names) {
        // A name two records answer to is refused by the copy check.
        const int idx = OnlyFisRecord(name.c_str(), r.records.data(),
                                      static_cast<int>(r.records.size()));
        if (idx < 0) {
            continue;
        }
        const FIS_ENTRY &e = r.records[static_cast<size_t>(idx)];
        if (const Copy *c = CopyAt(*s, "mtd", r.mtdDir + "/" + MtdCopyName(e))) {
            r.olds.push_back({name, e.ulFlashBase, e.ulSize, e.ulDataLen, c->size, c->crc});
        }
    }
    for (const auto &[name, saved] : r.boot) {
        if (const Copy *c = CopyAt(*s, "boot", r.bootDir + "/" + name);
            c != nullptr && saved == Saved::Copied) {
            r.bootOlds.push_back({name, 0, 0, 0, c->size, c->crc});
        }
    }
    r.newDirKnown = !r.newDir.empty();
    if (!r.newDirKnown && !r.records.empty() &&
        std::none_of(r.restore.begin(), r.restore.end(),
                     [](const std::string &n) { return IsFisDirectoryName(n.c_str()); })) {
        r.newDir = DirectoryAfter(r.records, r.records, r.news);
        r.newDirKnown = true;
    }
}

// What the machine's record (read into *s) says of its copies: Unsettled while it says
// writing. The partition must be reached.
Condition Examine(Stored *s) {
    switch (Load(s)) {
    case Found::None:
        return Condition::Discardable;
    case Found::Unreadable:
        return Condition::Unreadable;
    case Found::Record:
        break;
    }
    return s->r.stage == "writing" ? Condition::Unsettled : Condition::Discardable;
}

// A record that cannot be read restores and settles nothing: the line says why, and what
// root can do to go on.
void LogUnreadable() {
    const std::string place = RecordPlace();
    if (gUnreadable.place) {
        KOVAC_LOG(LOG_ERR,
                  "the flash record %s cannot be read: the backups are kept, and nothing is "
                  "restored or settled (%s). Once only root's own record directory stands "
                  "there, run the update again",
                  place.c_str(), gUnreadable.why.c_str());
        return;
    }
    KOVAC_LOG(LOG_ERR,
              "the flash record %s cannot be read: the backups are kept, and nothing is "
              "restored or settled by it (%s). It is text: it names each partition and boot "
              "image with the size and CRC-32 of its copy and of its new image. Once every one "
              "reads back as its copy, or every one as its new image, remove the record and run "
              "the update again",
              place.c_str(), gUnreadable.why.c_str());
}

}  // namespace

std::string RecordField(std::string_view text) {
    if (text.empty()) {
        return kEmptyField;
    }
    std::string field;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte > ' ' && byte < 0x7F && byte != '%') {
            field += ch;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned>(byte));
            field += hex;
        }
    }
    return field;
}

bool ParseRecordField(std::string_view field, std::string *pText) {
    const auto digit = [](char ch) {
        return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    };
    std::string text;
    if (field != kEmptyField) {
        for (size_t i = 0; i < field.size(); ++i) {
            if (field[i] != '%') {
                text += field[i];
                continue;
            }
            if (field.size() - i < 3 || digit(field[i + 1]) < 0 || digit(field[i + 2]) < 0) {
                return false;
            }
            text += static_cast<char>(digit(field[i + 1]) * 16 + digit(field[i + 2]));
            i += 2;
        }
    }
    // Only the one spelling each text has: a field is never another text in disguise.
    if (RecordField(text) != field) {
        return false;
    }
    *pText = std::move(text);
    return true;
}

std::string RecordPlace() {
    char szDevice[32] = {};
    VEXODiskSysDevicePathGet(szDevice, sizeof(szDevice));
    const std::string path = std::string(SZ_FLASH_RECORD_DIR) + "/" + kRecordName;
    return szDevice[0] == '\0' ? path + " on the system partition"
                               : path + " on the system partition " + szDevice;
}

std::string CopyPlace(const Record &record, const std::string &name) {
    const int idx = OnlyFisRecord(name.c_str(), record.records.data(),
                                  static_cast<int>(record.records.size()));
    return idx >= 0 ? record.mtdDir + "/" + MtdCopyName(record.records[static_cast<size_t>(idx)])
                    : record.mtdDir;
}

bool Create() {
    // This run's boot images are recorded in it already: the MTD copies join them.
    if (gFlash.fOwnsBackup) {
        return true;
    }
    const std::string dir = BackupDir();
    if (dir.empty()) {
        return false;
    }
    const Reach reach;
    if (!reach.ok()) {
        return false;
    }
    // This run's record names its staging already: the copies join it.
    if (gFlash.fOwnsRecord) {
        return MakeFreshDir(dir);
    }
    // A record that says writing may vouch for the only copy of the old flash: no backup of
    // this run is made while it stands. One that does not say writing goes now.
    Stored s;
    switch (Load(&s)) {
    case Found::Unreadable:
        LogUnreadable();
        return false;
    case Found::Record:
        if (s.r.stage == "writing") {
            KOVAC_LOG(LOG_ERR, "%s holds an unfinished flash update: nothing is backed up",
                      RecordPath().c_str());
            return false;
        }
        if (Remove() != 0) {
            return false;
        }
        break;
    case Found::None:
        break;
    }
    return MakeFreshDir(dir);
}

bool BootDir(std::string *dir) {
    *dir = BootBackupDir();
    // Its copies stay from one run to the next: root's own directory is used as it is.
    return !dir->empty() && OwnDir(*dir, 0700);
}

bool RecordBoot(const IMAGE_TABLE_ROW *rgRows, int nCount) {
    const std::string bootDir = BootBackupDir();
    if (bootDir.empty()) {
        return false;
    }
    const Reach reach;
    if (!reach.ok()) {
        return false;
    }
    Stored s = Current();
    s.r.bootDir = bootDir;
    // What the install puts on the partition, for a partition read back without the copies.
    s.r.bootNews.clear();
    for (int i = 0; i < nCount; ++i) {
        const IMAGE_TABLE_ROW &row = rgRows[i];
        if (row.fNeedUpdate != 1) {
            continue;
        }
        PartitionImage n{row.szName, 0, 0, 0, 0, 0};
        if (!NewImageDigest(row, &n)) {
            return false;
        }
        s.r.bootNews.push_back(n);
    }
    s.r.bootSumsRewritten = gUpdt.opt.isSmallUpdate == 0;
    // The run's b@ckup names the update in the log lines, also where it holds no copies.
    s.r.mtdDir = BackupDir();
    std::vector<std::string> copies;
    for (const auto &[name, saved] : gFlash.bootBackups) {
        if (saved == Saved::Copied) {
            copies.push_back(name);
        }
        s.r.boot.emplace_back(name, saved);
    }
    return SyncCopies(bootDir, "boot", copies, &s.copies) && StoreWriting(&s);
}

bool RecordMtd(const FIS_ENTRY *rgRecords, int nCount) {
    const std::string dir = BackupDir();
    if (dir.empty()) {
        return false;
    }
    const Reach reach;
    if (!reach.ok()) {
        return false;
    }
    Stored s = Current();
    s.r.mtdDir = dir;
    s.r.records.clear();
    s.r.restore.clear();
    s.r.news.clear();
    std::erase_if(s.copies, [](const Copy &c) { return c.kind == "mtd"; });
    std::vector<std::string> copies;
    for (int i = 0; i < nCount; ++i) {
        copies.push_back(MtdCopyName(rgRecords[i]));
        s.r.records.push_back(rgRecords[i]);
    }
    s.r.recordsWhole = true;
    s.r.recordsRest.clear();
    for (const FIS_ENTRY &e : s.r.records) {
        s.r.recordsRest.push_back(FisEntryRestCrc(e));
    }
    // The directory the write leaves: the old one, or the directory partition's own image.
    std::vector<FIS_ENTRY> base = s.r.records;
    for (int i = 0; i < gImageCount; ++i) {
        const IMAGE_TABLE_ROW &row = gImageTable[i];
        if (row.fNeedUpdate != 1) {
            continue;
        }
        // What the write puts there, for a flash read back without the copies.
        PartitionImage n{row.szName, row.ulStart, row.ulSize, row.ulDataLen, 0, 0};
        if (!NewImageDigest(row, &n) ||
            (IsFisDirectoryName(row.szName) && !DirectoryImage(row, &base))) {
            return false;
        }
        s.r.restore.emplace_back(row.szName);
        s.r.news.push_back(n);
    }
    s.r.newDir = DirectoryAfter(base, s.r.records, s.r.news);
    s.r.newDirRest.clear();
    for (const FIS_ENTRY &e : s.r.newDir) {
        s.r.newDirRest.push_back(FisEntryRestCrc(e));
    }
    return SyncCopies(dir, "mtd", copies, &s.copies) && Store(s);
}

bool SetStage(const char *szStage) {
    const Reach reach;
    Stored s;
    const Found found = reach.ok() ? Load(&s) : Found::None;
    if (found == Found::Unreadable) {
        LogUnreadable();
    }
    if (found != Found::Record) {
        KOVAC_LOG(LOG_ERR, "no flash record to change in %s", RecordDir().c_str());
        return false;
    }
    if (std::strcmp(szStage, "writing") == 0) {
        return StoreWriting(&s);
    }
    s.r.stage = szStage;
    return Store(s);
}

Condition State() {
    const Reach reach;
    Stored s;
    return reach.ok() ? Examine(&s) : Condition::Unreachable;
}

Condition OwnState() {
    const Reach reach;
    if (!reach.ok()) {
        return Condition::Unreachable;
    }
    Stored s;
    const Condition c = Examine(&s);
    if (c == Condition::Unreadable || s.r.mtdDir != BackupDir()) {
        return c == Condition::Unreadable ? c : Condition::Discardable;
    }
    if (c == Condition::Unsettled) {
        return c;
    }
    // Settled by this run: the record goes before the copies it names, or they stay.
    return Remove() == 0 ? Condition::Discardable : Condition::Unsettled;
}

int Unsettled(Record *pRecord, bool *pCopiesWhole) {
    const Reach reach;
    if (!reach.ok()) {
        return -1;
    }
    Stored s;
    switch (Load(&s)) {
    case Found::None:
        return 1;
    case Found::Unreadable:
        LogUnreadable();
        return -1;
    case Found::Record:
        break;
    }
    if (s.r.stage != "writing") {
        // Nothing of the flash to restore. The staging it names was only prepared (it
        // commits under writing): it goes back into its patch before the record goes.
        if (!s.r.staging.empty() && s.r.stage != "settled") {
            KOVAC_LOG(LOG_ERR, "an earlier run's staging on %s was never committed: it goes back "
                      "to %s", s.r.staging.volume.c_str(), s.r.staging.from.c_str());
            if (!updt::staging::TakeAwayNew(s.r.staging, false)) {
                KOVAC_LOG(LOG_ERR, "the staging on %s cannot be taken away: the flash record %s "
                          "is kept", s.r.staging.volume.c_str(), RecordPlace().c_str());
                return -1;
            }
        }
        // A record that does not say writing never stops a run otherwise, even one that
        // cannot be removed now (the next backup tries again).
        (void)Remove();
        return 1;
    }
    Complete(&s);
    // Every copy must be the one recorded before the first medium is touched.
    *pCopiesWhole = CopiesMatch(s);
    *pRecord = s.r;
    return 0;
}

bool OwnRecord(Record *pRecord) {
    const Reach reach;
    Stored s;
    const Found found = gFlash.fOwnsBackup && reach.ok() ? Load(&s) : Found::None;
    if (found == Found::Unreadable) {
        LogUnreadable();
    } else if (found != Found::Record) {
        KOVAC_LOG(LOG_ERR, "the flash record of this run cannot be read: the backups are kept");
    }
    if (found != Found::Record) {
        return false;
    }
    Complete(&s);
    *pRecord = s.r;
    return true;
}

bool OwnCopiesMatch() {
    if (!gFlash.fOwnsBackup) {
        return true;
    }
    const Reach reach;
    Stored s;
    const Found found = reach.ok() ? Load(&s) : Found::None;
    if (found == Found::Unreadable) {
        LogUnreadable();
    } else if (found != Found::Record) {
        KOVAC_LOG(LOG_ERR, "the flash record %s cannot be read: the backups are kept",
                  RecordPlace().c_str());
    }
    return found == Found::Record && CopiesMatch(s);
}

int SettleUnsettled() {
    const Reach reach;
    return reach.ok() ? SettleRecord() : -1;
}

int Settle() {
    if (!gFlash.fOwnsBackup && !gFlash.fOwnsRecord) {
        return 0;
    }
    if (SettleUnsettled() != 0) {
        return -1;
    }
    gFlash.fOwnsBackup = false;
    gFlash.fOwnsRecord = false;
    return 0;
}

bool BeginStaging(const updt::StagingPlan &plan) {
    const Reach reach;
    if (!reach.ok()) {
        return false;
    }
    Stored s;
    switch (Load(&s)) {
    case Found::Unreadable:
        LogUnreadable();
        KOVAC_LOG(LOG_ERR, "nothing is staged");
        return false;
    case Found::Record:
        // The repair at the run's start left none that says writing.
        if (s.r.stage == "writing" || Remove() != 0) {
            KOVAC_LOG(LOG_ERR, "%s holds an unfinished update: nothing is staged",
                      RecordPlace().c_str());
            return false;
        }
        break;
    case Found::None:
        break;
    }
    s = Stored{};
    s.r.stage = "complete";
    s.r.staging = plan;
    if (!Absolute(plan.volume) || !Absolute(plan.from) || !Store(s)) {
        KOVAC_LOG(LOG_ERR, "the staging on %s cannot be named in the flash record",
                  plan.volume.c_str());
        return false;
    }
    gFlash.fOwnsRecord = true;
    return true;
}

bool BeginWriting() {
    if (!gFlash.fOwnsRecord) {
        return true;
    }
    const Reach reach;
    Stored s;
    if (!reach.ok() || Load(&s) != Found::Record) {
        KOVAC_LOG(LOG_ERR, "no flash record to change in %s", RecordDir().c_str());
        return false;
    }
    return s.r.stage == "writing" || StoreWriting(&s);
}

bool OwnSaysWriting() {
    const Reach reach;
    Stored s;
    return reach.ok() && Load(&s) == Found::Record && s.r.stage == "writing" &&
           Text(s) == Text([&] {
               Stored last = gLastOwn;
               last.r.stage = "writing";
               return last;
           }());
}

bool Rewrite() {
    const Reach reach;
    if (!reach.ok() || gLastOwn.r.stage.empty()) {
        return false;
    }
    Stored s = gLastOwn;
    s.r.stage = "writing";
    return Store(s);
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
