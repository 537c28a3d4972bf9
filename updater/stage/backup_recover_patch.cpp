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

// The checksum lines of every name gathered in root's own scratch file, made fresh: whatever
// another user left at its fixed name in /tmp, a link included, is removed, never written
// through. Made before the old copy can be cleared, so that a /tmp another user filled stops
// the copy while the old one is whole. The descriptor, or -1 (logged).
int GatherAll(const char (*names)[VEXO_PATCH_FILE_NAME_BYTES], int count) {
    vexo::UniqueFd scratch(vexo::TakeBackFixedName(kScratch, O_WRONLY | O_TRUNC, 0600));
    if (!scratch) {
        UPDT_LOG("failed to get checksum, file(%s), Error[%d] [%m]", kScratch, 2);
        return -1;
    }
    // A scratch file not filled goes at once: the copy is not made.
    vexo::TempPath name{std::string(kScratch)};
    for (int i = 0; i < count; ++i) {
        const int gathered = GatherChecksumLines(scratch.get(), names[i]);
        if (gathered != 0) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", names[i], gathered);
            return -1;
        }
    }
    if (::fsync(scratch.get()) != 0) {
        UPDT_LOG("failed to get checksum, file(%s), Error[%d] [%m]", kScratch, 2);
        return -1;
    }
    name.release();
    return scratch.release();
}

// The copy under szBuild, every file of it synced by its own descriptor and the directory
// after them: 0; -1 when its directory cannot be made; -2 when a file or its checksum lines
// cannot be copied or synced. Each failure is logged.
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
    // The new directory's name (and /.vexo's, where mkdir made it) is on disk with it.
    const std::string vexoDir = vexo::ParentDir(szBuild);
    if (vexo::SyncParentDir(szBuild) != 0 || vexo::SyncParentDir(vexoDir.c_str()) != 0) {
        UPDT_LOG("fail to sync %s [%m]", vexoDir.c_str());
        return -2;
    }
    for (int i = 0; i < count; ++i) {
        // "--": a patch file's name is never taken for an option of cp.
        if (KOVACProcExecl("/bin/cp", 0xAB, "-f", "--", names[i], szBuild,
                           static_cast<const char *>(nullptr)) != 0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", names[i], szBuild);
            return -2;
        }
        const std::string copied = std::string(szBuild) + "/" + names[i];
        if (updt::SyncWritten(copied.c_str()) != 0) {
            UPDT_LOG("fail to sync %s [%m]", copied.c_str());
            return -2;
        }
    }
    char szTarget[1024];
    updt::Format(szTarget, "%s/%s", szBuild, SZF_CHECKSUM_FILE_NAME);
    if (KOVACProcExecl("/bin/cp", 0xAB, "-af", "--", kScratch, szTarget,
                       static_cast<const char *>(nullptr)) != 0 ||
        updt::SyncWritten(szTarget) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return -2;
    }
    if (updt::SyncWritten(szBuild) != 0) {
        UPDT_LOG("fail to sync %s [%m]", szBuild);
        return -2;
    }
    return 0;
}

// Puts the finished copy, whole on disk, in the old one's place: the exchange (or the rename
// where there is no old one) on disk before the old copy, now at szBuild, goes.
int SwapIn(const char *szBuild, const char *szTarget) {
    const bool exchange = updt::Exists(szTarget);
    if ((exchange ? ::syscall(SYS_renameat2, AT_FDCWD, szBuild, AT_FDCWD, szTarget,
                              RENAME_EXCHANGE)
                  : ::rename(szBuild, szTarget)) != 0) {
        UPDT_LOG("fail to put %s in place of %s [%m]", szBuild, szTarget);
        return -1;
    }
    if (vexo::SyncParentDir(szTarget) != 0) {
        UPDT_LOG("fail to sync %s [%m]", vexo::ParentDir(szTarget).c_str());
        return -1;
    }
    if (exchange) {
        // The new copy is in place on disk whatever becomes of the old one.
        const int status = ShellStatus("/bin/rm -rf " + updt::ShellQuote(szBuild));
        if (status != 0) {
            UPDT_LOG("fail to clear vexo boot folder (%s). WEXITSTATUS()=%d", szBuild, status);
        }
        vexo::SyncParentDir(szBuild);
    }
    return 0;
}

// What an earlier run left at the build's name: a build a cut or kill left unfinished, or the
// old copy an exchange put there. The copy at szTarget is kept when it verifies; otherwise a
// whole one at the build's name takes its place. Whatever is left at the build's name then
// goes, unless it is a mount point (false: no copy can be built there).
bool SettleEarlierBuild(const char *szBuild, const char *szTarget) {
    if (!updt::Exists(szBuild)) {
        return true;
    }
    if (VEXOChecksumVerify(szTarget) != 0 && VEXOChecksumVerify(szBuild) == 0) {
        UPDT_LOG("%s does not verify and %s does: the whole copy is put in its place",
                 szTarget, szBuild);
        if (SwapIn(szBuild, szTarget) != 0) {
            return false;
        }
    }
    if (!updt::Exists(szBuild)) {
        return true;
    }
    if (updt::ClearLeftover(szBuild) != 0) {
        return false;
    }
    UPDT_LOG("%s is what an earlier run left beside %s: cleared", szBuild, szTarget);
    vexo::SyncParentDir(szBuild);
    return true;
}

// A copy this run built beside the old one, not yet exchanged for it.
bool gBuilt = false;

// The copy's place and its build's beside it, on the system partition mounted at /tmpRoot:
// false (logged) when it cannot be mounted.
struct Places {
    char szTarget[1024];
    char szBuild[1024];
};
bool MountForCopy(Places *pPlaces) {
    char szDevice[32] = {};
    VEXODiskSysDevicePathGet(szDevice, sizeof(szDevice));
    if (UPDTMountRootPartition(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", SZ_TMP_ROOT);
        return false;
    }
    updt::Format(pPlaces->szTarget, "%s%s", SZ_TMP_ROOT, "/.vexo/patch");
    updt::Format(pPlaces->szBuild, "%s%s", pPlaces->szTarget, kBuildSuffix);
    return true;
}

// The new copy built beside the old one and on disk; where the old one had to go for want of
// room, the new one takes its place at once (nothing is left to keep).
int Build() {
    gBuilt = false;
    char names[kMaxFiles][VEXO_PATCH_FILE_NAME_BYTES] = {};
    int count = 0;
    if (VEXOSystemPatchFileGet(".", names, sizeof(names), &count) != 0) {
        UPDT_LOG("fail to get system patch file names");
        return -1;
    }
    Places places;
    if (!MountForCopy(&places)) {
        return -1;
    }
    const char *szTarget = places.szTarget;
    const char *szBuild = places.szBuild;
    // A build an earlier run left takes no room from this one.
    if (!SettleEarlierBuild(szBuild, szTarget)) {
        UPDT_LOG("fail to back up image to %s", szTarget);
        return -1;
    }
    // Everything the new copy needs that can be made before the old one might go.
    const vexo::UniqueFd scratch(GatherAll(names, count));
    const vexo::TempPath scratchName{std::string(scratch ? kScratch : "")};
    if (!scratch) {
        UPDT_LOG("fail to back up image to %s: the copy there is kept", szTarget);
        return -1;
    }
    bool cleared = false;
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
        vexo::SyncParentDir(szTarget);
        cleared = true;
    }
    const int built = BuildCopy(names, count, szBuild);
    if (built != 0 || (cleared && SwapIn(szBuild, szTarget) != 0)) {
        if (built != -1) {
            UPDT_LOG("fail to back up image to %s", szTarget);
        }
        ShellStatus("/bin/rm -rf " + updt::ShellQuote(szBuild));
        if (cleared) {
            UPDT_LOG("the old copy at %s was cleared for the new one: this machine has no "
                     "recovery copy now",
                     szTarget);
        }
        return -1;
    }
    if (cleared) {
        UPDT_LOG("successfully backup image for System Migration in path (%s).", szTarget);
        return 0;
    }
    gBuilt = true;
    return 0;
}

// The built copy, whole, in the old one's place.
int Exchange() {
    Places places;
    if (!MountForCopy(&places)) {
        return -1;
    }
    const char *szTarget = places.szTarget;
    const char *szBuild = places.szBuild;
    // What the exchange puts in place is the copy this run built, whole.
    if (VEXOChecksumVerify(szBuild) != 0 || SwapIn(szBuild, szTarget) != 0) {
        UPDT_LOG("fail to back up image to %s", szTarget);
        return -1;
    }
    UPDT_LOG("successfully backup image for System Migration in path (%s).", szTarget);
    return 0;
}

}  // namespace

extern "C" {

int UPDTBackupRecoverPatch(void) {
    const int result = Build();
    UPDTUmount(SZ_TMP_ROOT);
    return result;
}

int UPDTRecoverPatchSwapIn(void) {
    if (!gBuilt) {
        return 0;
    }
    gBuilt = false;
    const int result = Exchange();
    UPDTUmount(SZ_TMP_ROOT);
    return result;
}

void UPDTRecoverPatchDiscard(void) {
    if (!gBuilt) {
        return;
    }
    gBuilt = false;
    Places places;
    if (MountForCopy(&places)) {
        ShellStatus("/bin/rm -rf " + updt::ShellQuote(places.szBuild));
        vexo::SyncParentDir(places.szBuild);
    }
    UPDTUmount(SZ_TMP_ROOT);
}

}  // extern "C"
