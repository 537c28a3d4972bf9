// Staging the system archive on the data volume for the next boot: moved unchanged, or
// decompressed when the volume has room (or -x asks for it), with its checksum line.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
#include <fstream>
#include <sstream>

#include "updater_internal.h"

namespace {

constexpr char kArchive[] = "hda1.tgz";
constexpr char kStagedTar[] = "VexoUpgrade.tar";
constexpr char kStagedTarGz[] = "VexoUpgrade.tar.gz";
constexpr int64_t kReserveKB = 10239;

std::string VolumePath(const char *szName) { return std::string(gUpdt.szVolume) + "/" + szName; }
std::string PatchPath(const char *szName) {
    return std::string(gUpdt.szPatchDir) + "/" + szName;
}

// Whether the volume has room for all four unpacked sizes.
bool ShouldDecompress(const PATCH_VERSION_INFO *pPatch) {
    if (gUpdt.opt.isDecompress != 0) {
        return true;
    }
    const int64_t llNeed = pPatch->extractsize + pPatch->packageextractsize +
                           pPatch->indexdbextractsize + pPatch->vexohdpackimgextractsize;
    if (llNeed < 1) {
        UPDT_LOG("Bad parameters %lld", static_cast<long long>(llNeed));
        return false;
    }
    struct statfs sfs {};
    if (::statfs(gUpdt.szVolume, &sfs) != 0) {
        UPDT_LOG("Failed to statfs %s [%m]", gUpdt.szVolume);
        return false;
    }
    const uint64_t ullFree =
        static_cast<uint64_t>(sfs.f_bsize) * static_cast<uint64_t>(sfs.f_bavail) / 1024;
    if (static_cast<uint64_t>(llNeed + kReserveKB) < ullFree) {
        return true;
    }
    UPDT_LOG("Require %llu KB > free space %llu KB",
             static_cast<unsigned long long>(llNeed + kReserveKB + 1),
             static_cast<unsigned long long>(ullFree));
    return false;
}

// Clears root's own leftover at a staged name (a file, or a tree an earlier run left there),
// so that nothing is written or moved into it: false when something still stands there.
bool ClearStaged(const char *szName) {
    const std::string path = VolumePath(szName);
    const int cleared = updt::ClearLeftover(path.c_str());
    if (cleared < 0) {
        UPDT_LOG("fail to clear %s [%m]", path.c_str());
    }
    return cleared == 0;
}

// The patch's own checksum line for its archive, as its fields: the checksum, the size, the
// offset field and the sample sum.
struct ArchiveLine {
    std::string sum, size, offsetField, sampleSum;
};

// The line that the patch's own checksum file gives for its archive: false when none names it.
// The patch's own checksum lines, in file order: each name with its fields.
std::vector<std::pair<std::string, ArchiveLine>> PatchLines() {
    std::vector<std::pair<std::string, ArchiveLine>> lines;
    std::ifstream in(PatchPath(SZF_CHECKSUM_FILE_NAME));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        ArchiveLine fields;
        std::string name;
        if (words >> fields.sum >> fields.size >> name) {
            words >> fields.offsetField >> fields.sampleSum;
            lines.emplace_back(name, fields);
        }
    }
    return lines;
}

bool PatchArchiveLine(ArchiveLine *pLine) {
    for (const auto &[name, fields] : PatchLines()) {
        if (name == kArchive) {
            *pLine = fields;
            return true;
        }
    }
    return false;
}

// Whether path holds the archive that line describes (its checksum and size): 1 it does, 0 it
// does not, -1 when that cannot be told (no regular file there, or cksum failed).
int MatchesLine(const std::string &path, const ArchiveLine &line) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    FILE *pipe = KOVACProcPopen(SZF_CKSUM_PROGRAM, "r", "-o", "3", path.c_str(),
                                static_cast<const char *>(nullptr));
    if (pipe == nullptr) {
        return -1;
    }
    std::string first;
    {
        vexo::LineBuffer text;
        for (bool isFirst = true; text.Read(pipe) >= 0; isFirst = false) {
            if (isFirst) {
                first = text.data();
            }
        }
    }
    if (KOVACProcPclose(pipe) != 0) {
        return -1;
    }
    std::istringstream words(first);
    std::string a, b;
    if (!(words >> a >> b)) {
        return -1;
    }
    return a == line.sum && b == line.size ? 1 : 0;
}

// Whether path holds the patch's archive: the checksum and size that the patch's own checksum
// file gives for it.
bool IsThisPatchsArchive(const std::string &path) {
    ArchiveLine line;
    return PatchArchiveLine(&line) && MatchesLine(path, line) == 1;
}

int Move(const std::string &target) {
    UPDT_LOG("Move hda1.tgz to %s", kStagedTarGz);
    const std::string command = "/bin/mv -f " + updt::ShellQuote(PatchPath(kArchive).c_str()) +
                                " " + updt::ShellQuote(target.c_str());
    // The move that command names, made whole: the archive is in the patch or prepared on
    // the volume, never a part of it under either name, whatever stops the run.
    if (updt::MoveWhole(PatchPath(kArchive).c_str(), target.c_str(), false) != 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    return 0;
}

// Waits up to a second for the child to end (a pidfd wakes the wait at its end at once).
void WaitAWhile(int pidfd) {
    if (pidfd >= 0) {
        pollfd pfd = {pidfd, POLLIN, 0};
        ::poll(&pfd, 1, 1000);
    } else {
        ::sleep(1);
    }
}

int Decompress(const PATCH_VERSION_INFO *pPatch, const std::string &target) {
    UPDT_LOG("Decompress hda1.tgz to VexoUpgrade.tar");
    const std::string command = "/usr/bin/xz -cd " + updt::ShellQuote(PatchPath(kArchive).c_str()) +
                                " > " + updt::ShellQuote(target.c_str());
    const pid_t pid = KOVACProcForkCloseIO();
    if (pid < 0) {
        UPDT_LOG("KOVACProcFork fail[0x%04X %s:%d]", UPDT_ERR_SLOT);
        return -1;
    }
    if (pid == 0) {
        if (UPDTExecute(command.c_str()) != 0) {
            UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
            ::_exit(1);
        }
        ::_exit(0);
    }
    const vexo::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    int64_t llSizeKB = 0;
    int status = 0;
    for (;;) {
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            break;
        }
        if (waited < 0 && errno != EINTR) {
            // The child can no longer be waited for: its outcome is unknown, so it failed.
            UPDT_LOG("failed to wait for the decompression [%m]");
            return -1;
        }
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) {
            llSizeKB = static_cast<int64_t>(st.st_size) / 1024;
        } else if (errno != ENOENT) {
            UPDT_LOG("failed to stat %s, err=%m", target.c_str());
        }
        // A patch that declares no extract size shows no progress rather than dividing by 0.
        const int64_t llPercent = pPatch->extractsize > 0 ? llSizeKB * 100 / pPatch->extractsize : 0;
        UPDTSetProgress('C', static_cast<int>(static_cast<double>(llPercent) * 0.7));
        WaitAWhile(pidfd.get());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    // The archive is on disk before anything checks it or vouches for it: a write error shows
    // here, on every kernel.
    if (updt::SyncWritten(target.c_str()) != 0) {
        UPDT_LOG("fail to sync %s [%m]", target.c_str());
        return -1;
    }
    return 0;
}

// The line of the file name in the current directory, as cksum and a sample give it: false
// (logged) when they cannot.
bool ComputedLine(const std::string &name, std::string *pLine) {
    if (KOVACFileIsRegular(name.c_str()) != 1) {
        UPDT_LOG("%s not exists!", name.c_str());
        return false;
    }
    FILE *pipe = KOVACProcPopen(SZF_CKSUM_PROGRAM, "r", "-o", "3", name.c_str(),
                                static_cast<const char *>(nullptr));
    if (pipe == nullptr) {
        UPDT_LOG("cksum popen failed!");
        return false;
    }
    std::string last;
    {
        vexo::LineBuffer line;
        while (line.Read(pipe) >= 0) {
            last = line.data();
        }
    }
    // Only a cksum that ended well and printed a line gives a checksum.
    if (KOVACProcPclose(pipe) != 0 || last.empty()) {
        UPDT_LOG("cksum popen failed!");
        return false;
    }
    if (last.back() == '\n') {
        last.pop_back();
    }
    // The sample is taken where the verifier will take it: from the offset field the line
    // carries, chosen at random among those it accepts for this size.
    struct stat st {};
    uint32_t uDraw = 0;
    if (::getrandom(&uDraw, sizeof uDraw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof uDraw)) {
        uDraw = static_cast<uint32_t>(::random());
    }
    const int64_t llField =
        ::stat(name.c_str(), &st) == 0
            ? updt::ChecksumOffsetField(static_cast<uint64_t>(st.st_size), uDraw)
            : -1;
    int offset = static_cast<int>(llField), sum = 0, size = 0;
    if (llField < 0 || VEXOChecksumSample(name.c_str(), &offset, &sum, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", name.c_str());
        return false;
    }
    char szLine[512];
    updt::Format(szLine, "%s %lld %ld\n", last.c_str(), static_cast<long long>(llField),
                 static_cast<long>(sum));
    *pLine = szLine;
    return true;
}

// The one checksum line of the staged archive, written beside it on the volume: the patch's
// own line for its archive under the staged name when given (what the patch vouches for,
// never a checksum of the moved bytes), else computed from the staged file.
int WriteChecksumLine(const char *szStaged, const ArchiveLine *pPatchLine) {
    const vexo::UniqueFd saved(::open(".", O_RDONLY | O_CLOEXEC));
    if (!saved) {
        UPDT_LOG("Failed to getcwd [%m]");
        return -1;
    }
    std::string dir = szStaged;
    const std::size_t slash = dir.rfind('/');
    const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (::chdir(dir.c_str()) != 0) {
        UPDT_LOG("Failed to chdir [%m]");
        return -1;
    }
    int result = -1;
    do {
        std::string text;
        if (pPatchLine != nullptr) {
            text = pPatchLine->sum + " " + pPatchLine->size + " " + name + " " +
                   pPatchLine->offsetField + " " + pPatchLine->sampleSum + "\n";
        } else if (!ComputedLine(name, &text)) {
            break;
        }
        // Replaced whole: the next boot finds the old checksum file or the new one.
        vexo::FileReplace out;
        if (out.Open(SZF_CHECKSUM_FILE_NAME, 0644) != 0) {
            UPDT_LOG("Failed to open file %s", SZF_CHECKSUM_FILE_NAME);
            break;
        }
        if (std::fputs(text.c_str(), out.Stream()) == EOF ||
            out.Commit(0, 0, 0644) != 0) {
            UPDT_LOG("writing unequal bytes to file");
            break;
        }
        result = 0;
    } while (false);
    if (::fchdir(saved.get()) != 0) {
        UPDT_LOG("Failed to chdir back to %s [%m]", gUpdt.szPatchDir);
        result = -1;
    } else if (result == 0) {
        UPDT_LOG("checksum of %s is written", szStaged);
    }
    return result;
}


// The volume's staged names hold an update that waits for its reboot: its line verifies.
bool Waiting() {
    return updt::Exists(VolumePath(SZF_CHECKSUM_FILE_NAME).c_str()) &&
           VEXOChecksumFileVerify(gUpdt.szVolume, 0) == 0;
}

bool Has(const std::vector<std::string> &names, const char *szName) {
    return std::find(names.begin(), names.end(), szName) != names.end();
}

std::string PreparedPath(const char *szName) {
    return std::string(gUpdt.szVolume) + "/" + updt::staging::kPreparedDir + "/" + szName;
}

// Whether the patch holds what it stages under the output's name (the firmware tool only
// when it can be run).
bool PatchHas(const updt::staging::Output &o) {
    if (o.szPatchName == nullptr) {
        return false;
    }
    return std::strcmp(o.szPatchName, "sas_fw_upgrade_tool") == 0
               ? ::access(o.szPatchName, X_OK) == 0
               : updt::Exists(o.szPatchName);
}

// A patch without its archive, whose own checksum file names one: an earlier run of it moved
// it onto the volume. Where the volume's line verifies, that staging is this patch's and
// stays (1); else that run stopped before its line, and the archive goes back into the patch
// to be staged again (0). -1 when the archive is in neither place, or cannot go back.
int ArchiveOnTheVolume(bool waiting) {
    const std::string moved = VolumePath(kStagedTarGz);
    if (!IsThisPatchsArchive(moved)) {
        UPDT_LOG("%s of the patch is missing, and the volume holds no staging of it",
                 PatchPath(kArchive).c_str());
        return -1;
    }
    if (waiting) {
        return 1;
    }
    UPDT_LOG("%s is the patch's %s left by an unfinished staging: staged again", moved.c_str(),
             kArchive);
    if (updt::MoveWhole(moved.c_str(), PatchPath(kArchive).c_str(), false) != 0) {
        UPDT_LOG("move %s back to %s fail [%m]", moved.c_str(), PatchPath(kArchive).c_str());
        return -1;
    }
    vexo::SyncParentDir(PatchPath(kArchive).c_str());
    return 0;
}

// A filesystem mounted at a staged name: no leftover of ours, and nothing can be staged
// under that name (logged).
bool MountedAt(const char *szName) {
    const std::string path = VolumePath(szName);
    if (!updt::Exists(path.c_str()) || !vexo::IsMountRoot(path.c_str())) {
        return false;
    }
    UPDT_LOG("%s is a mount point, no leftover of ours: left as it is", path.c_str());
    return true;
}

// Nothing on the volume installs: what stands at the staged names is what a killed or failed
// run left. What of it is this patch's, moved out of it by an earlier run of it, goes back
// into the patch; the rest is cleared, the line first. A mount point stays (blocked). False
// when anything else stays.
bool ClearLeftovers(const std::vector<std::string> &blocked) {
    if (!ClearStaged(SZF_CHECKSUM_FILE_NAME) ||
        vexo::SyncParentDir(VolumePath(SZF_CHECKSUM_FILE_NAME).c_str()) != 0) {
        return false;
    }
    for (const updt::staging::Output &o : updt::staging::Outputs()) {
        const std::string path = VolumePath(o.szName);
        if (!updt::Exists(path.c_str()) || Has(blocked, o.szName)) {
            continue;
        }
        if (o.szPatchName != nullptr && !updt::Exists(o.szPatchName) &&
            updt::staging::PatchVouchesFor(o.szPatchName, path)) {
            UPDT_LOG("%s is the patch's %s left by an unfinished staging: moved back",
                     path.c_str(), o.szPatchName);
            if (updt::MoveWhole(path.c_str(), PatchPath(o.szPatchName).c_str(), false) != 0) {
                UPDT_LOG("move %s back to %s fail [%m]", path.c_str(),
                         PatchPath(o.szPatchName).c_str());
                return false;
            }
            vexo::SyncParentDir(PatchPath(o.szPatchName).c_str());
            continue;
        }
        if (!ClearStaged(o.szName)) {
            return false;
        }
        UPDT_LOG("%s is what an earlier staging left, and no line vouches for it: cleared",
                 path.c_str());
    }
    return vexo::SyncParentDir(VolumePath(SZF_CHECKSUM_FILE_NAME).c_str()) == 0;
}

}  // namespace

namespace updt {

bool staging::PatchVouchesFor(const char *szPatchName, const std::string &path) {
    const auto lines = PatchLines();
    const std::string name = szPatchName;
    for (const auto &[n, l] : lines) {
        if (n == name) {
            return MatchesLine(path, l) == 1;
        }
    }
    // A tree: every file the patch names under it, there with its size.
    bool any = false;
    for (const auto &[n, l] : lines) {
        if (n.rfind(name + "/", 0) != 0) {
            continue;
        }
        any = true;
        struct stat st {};
        const std::string file = path + n.substr(name.size());
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            std::to_string(st.st_size) != l.size) {
            return false;
        }
    }
    return any;
}

int staging::Decide(const PATCH_VERSION_INFO *pPatch, updt::StagingPlan *pPlan) {
    updt::StagingPlan plan;
    plan.volume = gUpdt.szVolume;
    plan.from = gUpdt.szPatchDir;
    {
        vexo::DirCheck check;
        const vexo::UniqueFd volume(vexo::OpenRootOnlyDir(gUpdt.szVolume, 0, &check));
        if (!volume) {
            LogRefusedDir("volume", gUpdt.szVolume, check);
            return -1;
        }
        plan.fs = FilesystemOf(volume.get());
    }
    ClearOrphans(gUpdt.szVolume);
    // A filesystem mounted at the line's or an archive's name stops the staging; at another
    // name, only what would be staged there.
    std::vector<std::string> blocked;
    for (const char *szName : {kLine, kStagedTar, kStagedTarGz}) {
        if (MountedAt(szName)) {
            return -1;
        }
    }
    for (const Output &o : Outputs()) {
        if (MountedAt(o.szName)) {
            blocked.emplace_back(o.szName);
        }
    }
    const bool waiting = Waiting();
    ArchiveLine line;
    const bool hasLine = PatchArchiveLine(&line);
    bool patchHas = Exists(kArchive);
    if (hasLine && patchHas) {
        // Only the patch's own archive is staged or decompressed.
        const int matches = MatchesLine(PatchPath(kArchive), line);
        if (matches < 0) {
            UPDT_LOG("%s cannot be checked against the patch's checksum line",
                     PatchPath(kArchive).c_str());
            return -1;
        }
        if (matches == 0) {
            // A part under the patch's name never takes the place of the whole archive that
            // an earlier run staged: that one stays, and the part goes.
            if (MatchesLine(VolumePath(kStagedTarGz), line) != 1) {
                UPDT_LOG("%s does not match the patch's checksum line: not staged",
                         PatchPath(kArchive).c_str());
                return -1;
            }
            UPDT_LOG("%s does not match the patch's checksum line, %s does: the staged one is "
                     "kept",
                     PatchPath(kArchive).c_str(), VolumePath(kStagedTarGz).c_str());
            if (::unlink(kArchive) != 0) {
                UPDT_LOG("unlink %s fail [%m]", PatchPath(kArchive).c_str());
                return -1;
            }
            vexo::SyncParentDir(PatchPath(kArchive).c_str());
            patchHas = false;
        }
    }
    // Whether the waiting update's archive and line are this run's staging too: the patch's
    // own archive, staged by an earlier run of it; or a patch without an archive, which
    // stages its packages beside the waiting one.
    bool keep = false;
    if (!patchHas && hasLine) {
        const int on = ArchiveOnTheVolume(waiting);
        if (on < 0) {
            return -1;
        }
        keep = on == 1;
        patchHas = on == 0;
    } else if (!patchHas) {
        keep = waiting;
    }
    if (!waiting && !ClearLeftovers(blocked)) {
        return -1;
    }
    if (patchHas) {
        plan.prepared.emplace_back(ShouldDecompress(pPatch) ? kStagedTar : kStagedTarGz);
        plan.prepared.emplace_back(kLine);
    }
    for (const Output &o : Outputs()) {
        if (o.szPatchName == nullptr || std::strcmp(o.szPatchName, kArchive) == 0) {
            continue;
        }
        if (Has(blocked, o.szName)) {
            if (PatchHas(o)) {
                UPDT_LOG("mv %s to %s/%s fail.", o.szPatchName, gUpdt.szVolume, o.szName);
            }
        } else if (PatchHas(o)) {
            plan.prepared.emplace_back(o.szName);
        } else if (waiting && Exists(VolumePath(o.szName).c_str()) &&
                   (keep || PatchVouchesFor(o.szPatchName, VolumePath(o.szName)))) {
            // Moved out of this patch by an earlier run: it stays the staging's.
            plan.kept.emplace_back(o.szName);
        }
    }
    if (waiting) {
        std::vector<const char *> names{kLine};
        for (const Output &o : Outputs()) {
            names.push_back(o.szName);
        }
        for (const char *szName : names) {
            if (!Exists(VolumePath(szName).c_str()) || Has(plan.kept, szName) ||
                Has(blocked, szName)) {
                continue;
            }
            const bool archive = std::strcmp(szName, kLine) == 0 ||
                                 std::strcmp(szName, kStagedTar) == 0 ||
                                 std::strcmp(szName, kStagedTarGz) == 0;
            (keep && archive ? plan.kept : plan.aside).emplace_back(szName);
        }
    }
    *pPlan = plan;
    return 0;
}

// The verifier reads the size and the offset field as 32-bit signed values (the size is the
// low 32 bits of the file's size). A field below 0 is not taken as given, and the offset it
// samples is the field minus the size, wrapped, which must not be below 0 either. It then
// moves an offset back by four where fewer than four bytes follow it, which a size that reads
// negative always asks for.
int64_t ChecksumOffsetField(uint64_t cbFile, uint32_t uDraw) {
    constexpr uint32_t kHalf = UINT32_C(1) << 31;
    const uint32_t size = static_cast<uint32_t>(cbFile);
    if (size == 0) {
        return 0;  // sampled as an empty file, whatever the field
    }
    if (size < kHalf) {
        // offset + size stays a 32-bit signed number, and four bytes follow the offset (where
        // the size has them), so the line carries the offset actually sampled.
        const uint32_t cbRoom = std::min(size >= 4 ? size - 4 : 0, (kHalf - 1) - size);
        return static_cast<int64_t>(size) +
               static_cast<int64_t>(uDraw % (static_cast<uint64_t>(cbRoom) + 1));
    }
    if (size == kHalf) {
        return -1;  // every field reads negative, or leaves a negative offset
    }
    // A size that reads negative: fields below size - 2^31 leave an offset of 2^32 - size up to
    // 2^31 - 1, which the file always holds (it is at least 2^31 bytes long).
    return static_cast<int64_t>(uDraw % (size - kHalf));
}

}  // namespace updt

extern "C" {

int UPDTStageUpgradeFiles(const PATCH_VERSION_INFO *pPatch) {
    updt::StagingPlan &plan = updt::staging::RunPlan();
    if (plan.empty() && updt::staging::Decide(pPatch, &plan) != 0) {
        return -1;
    }
    const char *szStaged = Has(plan.prepared, kStagedTar)     ? kStagedTar
                           : Has(plan.prepared, kStagedTarGz) ? kStagedTarGz
                                                              : nullptr;
    if (szStaged == nullptr) {
        return 0;  // the patch stages no archive of its own
    }
    if (!updt::staging::MakePreparedDir(plan)) {
        return -1;
    }
    const std::string staged = PreparedPath(szStaged);
    const bool decompress = szStaged == kStagedTar;
    if ((decompress ? Decompress(pPatch, staged) : Move(staged)) != 0) {
        return -1;
    }
    ArchiveLine line;
    const bool hasLine = PatchArchiveLine(&line);
    // What arrived is what the patch's line vouches for, before any line says so.
    if (!decompress && hasLine && MatchesLine(staged, line) != 1) {
        UPDT_LOG("%s does not match the patch's checksum line", staged.c_str());
        return -1;
    }
    if (WriteChecksumLine(staged.c_str(), !decompress && hasLine ? &line : nullptr) != 0) {
        UPDT_LOG("Failed to write checksum of %s under %s", staged.c_str(), gUpdt.szVolume);
        return -1;
    }
    // Prepared means what the next boot will accept: the archive verified against its line
    // as the next boot verifies it, where it lies until the commit.
    const std::string dir = vexo::ParentDir(staged.c_str());
    const int verified = VEXOChecksumFileVerify(dir.c_str(), 0);
    if (verified != 0) {
        UPDT_LOG("%s does not verify against its checksum line [0x%04X]", staged.c_str(),
                 static_cast<unsigned>(verified));
        return -1;
    }
    return 0;
}

}  // extern "C"
