// The recovery copy ("System Migration"): the patch's system files and their checksum lines
// under /.vexo/patch of the system partition, where the -a check verifies them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "updater_internal.h"

namespace {

constexpr int kMaxFiles = 32;
constexpr char kScratch[] = "/tmp/checksum.vexo.recover";
// The new copy is built beside the old one and swapped in whole, so a failed copy never
// leaves the system partition without a recovery copy; only where both do not fit does the
// old one go first.
constexpr char kBuildSuffix[] = ".new";
// Room the new copy needs beyond its files: its checksum file, its directory, the metadata.
constexpr int64_t kCopySlack = INT64_C(1) << 20;

int ShellStatus(const std::string &command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Logs whether the files would fit the partition; never stops the copy. The bytes left over
// once they are copied (below 0 when they do not fit), or nothing when there is no verdict.
std::optional<int64_t> EstimateRoom(const char (*names)[VEXO_PATCH_FILE_NAME_BYTES], int count) {
    struct statfs sfs {};
    if (::statfs(SZ_TMP_ROOT, &sfs) != 0) {
        UPDT_LOG("failed to statfs %s", SZ_TMP_ROOT);
        UPDT_LOG("not enough space for backup vexo image.");
        return std::nullopt;
    }
    int64_t llFree = static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize);
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (::stat(names[i], &st) != 0) {
            UPDT_LOG("can't stat file %s", names[i]);
            return std::nullopt;
        }
        llFree -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (llFree < 0) {
        UPDT_LOG("not enough space.");
    }
    return llFree;
}

// The bytes the tree at szPath takes on its filesystem (links are not followed).
int64_t AllocatedBytes(const char *szPath) {
    namespace fs = std::filesystem;
    int64_t llBytes = 0;
    struct stat st {};
    if (::lstat(szPath, &st) == 0) {
        llBytes += static_cast<int64_t>(st.st_blocks) * 512;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(szPath, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) == 0) {
            llBytes += static_cast<int64_t>(st.st_blocks) * 512;
        }
    }
    return llBytes;
}

// The third token of a checksum line: the file's name.
std::string NameField(const std::string &line) {
    std::istringstream words(line);
    std::string token;
    for (int i = 0; i < 3 && (words >> token); ++i) {
        if (i == 2) {
            return token;
        }
    }
    return {};
}

// Appends to the scratch file the lines of the patch's checksum file that name szName:
// 0, or 1 when no line does (as grep's "no match"), 2 when a file cannot be read or written.
int GatherChecksumLines(int fdScratch, const char *szName) {
    std::ifstream in(SZF_CHECKSUM_FILE_NAME);
    if (!in) {
        return 2;
    }
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        if (NameField(line) != szName) {
            continue;
        }
        line += '\n';
        if (::write(fdScratch, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return 2;
        }
        ++found;
    }
    return in.bad() ? 2 : (found > 0 ? 0 : 1);
}

// The copy under szBuild: 0; -1 when its directory cannot be made; -2 when a file or its
// checksum lines cannot be copied. Each failure is logged.
int BuildCopy(const char (*names)[VEXO_PATCH_FILE_NAME_BYTES], int count, const char *szBuild) {
    const std::string quoted = updt::ShellQuote(szBuild);
    // Nothing there is nothing to clear: no shell is started for it.
    int status = updt::Exists(szBuild) ? ShellStatus("/bin/rm -rf " + quoted) : 0;
    if (status != 0) {
        UPDT_LOG("fail to clear vexo boot folder (%s). WEXITSTATUS()=%d", szBuild, status);
    }
    status = ShellStatus("/bin/mkdir -p -m 0755 " + quoted);
    if (status != 0 && errno != EEXIST) {
        UPDT_LOG("fail to create vexo boot folder (%s). WEXITSTATUS()=%d", szBuild, status);
        UPDT_LOG("fail to make vexo boot folder (%s).", szBuild);
        return -1;
    }
    // The scratch file is root's own, made fresh: whatever another user left at its fixed
    // name in /tmp, a link included, is removed, never written through.
    vexo::UniqueFd scratch(vexo::TakeBackFixedName(kScratch, O_WRONLY | O_TRUNC, 0600));
    const vexo::TempPath scratchName{std::string(scratch ? kScratch : "")};
    if (!scratch) {
        UPDT_LOG("failed to get checksum, file(%s), Error[%d]", kScratch, 2);
        return -2;
    }
    for (int i = 0; i < count; ++i) {
        // "--": a patch file's name is never taken for an option of cp.
        if (KOVACProcExecl("/bin/cp", 0xAB, "-f", "--", names[i], szBuild,
                           static_cast<const char *>(nullptr)) != 0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", names[i], szBuild);
            return -2;
        }
        const int gathered = GatherChecksumLines(scratch.get(), names[i]);
        if (gathered != 0) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", names[i], gathered);
            return -2;
        }
    }
    if (scratch.close() != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return -2;
    }
    char szTarget[1024];
    updt::Format(szTarget, "%s/%s", szBuild, SZF_CHECKSUM_FILE_NAME);
    if (KOVACProcExecl("/bin/cp", 0xAB, "-af", "--", kScratch, szTarget,
                       static_cast<const char *>(nullptr)) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return -2;
    }
    return 0;
}

// Puts the finished copy in the old one's place; the old one goes only after that.
int SwapIn(const char *szBuild, const char *szTarget) {
    if (!updt::Exists(szTarget)) {
        return ::rename(szBuild, szTarget);
    }
    if (::syscall(SYS_renameat2, AT_FDCWD, szBuild, AT_FDCWD, szTarget, RENAME_EXCHANGE) != 0) {
        return -1;
    }
    // szBuild now holds the old copy; the new one is in place whatever becomes of it.
    const int status = ShellStatus("/bin/rm -rf " + updt::ShellQuote(szBuild));
    if (status != 0) {
        UPDT_LOG("fail to clear vexo boot folder (%s). WEXITSTATUS()=%d", szBuild, status);
    }
    return 0;
}

// The copy and the renames that put it in place on disk before the run can report success.
bool SyncCopy() {
    const vexo::UniqueFd root(::open(SZ_TMP_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root || ::syncfs(root.get()) != 0) {
        UPDT_LOG("fail to sync %s [%m]", SZ_TMP_ROOT);
        return false;
    }
    return true;
}

int Backup() {
    char names[kMaxFiles][VEXO_PATCH_FILE_NAME_BYTES] = {};
    int count = 0;
    if (VEXOSystemPatchFileGet(".", names, sizeof(names), &count) != 0) {
        UPDT_LOG("fail to get system patch file names");
        return -1;
    }
    char szDevice[32] = {};
    VEXODiskSysDevicePathGet(szDevice, sizeof(szDevice));
    if (UPDTMountRootPartition(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", SZ_TMP_ROOT);
        return -1;
    }
    char szTarget[1024];
    char szBuild[1024];
    updt::Format(szTarget, "%s%s", SZ_TMP_ROOT, "/.vexo/patch");
    updt::Format(szBuild, "%s%s", szTarget, kBuildSuffix);
    // A build an earlier run left unfinished takes no room from this one.
    if (updt::Exists(szBuild)) {
        ShellStatus("/bin/rm -rf " + updt::ShellQuote(szBuild));
    }
    const std::optional<int64_t> room = EstimateRoom(names, count);
    if (room && *room < kCopySlack && updt::Exists(szTarget)) {
        // The old copy goes first only when the new one fits in its place: a new copy that
        // fits nowhere never costs the machine its only recovery copy.
        if (*room + AllocatedBytes(szTarget) < kCopySlack) {
            UPDT_LOG("no room for the new copy even in the old one's place: %s is kept",
                     szTarget);
            return -1;
        }
        UPDT_LOG("no room for the new copy beside the old one: %s is cleared first", szTarget);
        const int status = ShellStatus("/bin/rm -rf " + updt::ShellQuote(szTarget));
        if (status != 0) {
            UPDT_LOG("fail to clear vexo boot folder (%s). WEXITSTATUS()=%d", szTarget, status);
        }
    }
    const int built = BuildCopy(names, count, szBuild);
    if (built != 0 || SwapIn(szBuild, szTarget) != 0 || !SyncCopy()) {
        if (built != -1) {
            UPDT_LOG("fail to back up image to %s", szTarget);
        }
        ShellStatus("/bin/rm -rf " + updt::ShellQuote(szBuild));
        return -1;
    }
    UPDT_LOG("successfully backup image for System Migration in path (%s).", szTarget);
    return 0;
}

}  // namespace

extern "C" {

int UPDTBackupRecoverPatch(void) {
    const int result = Backup();
    UPDTUmount(SZ_TMP_ROOT);
    return result;
}

}  // extern "C"
