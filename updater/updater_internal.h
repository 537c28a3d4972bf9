// Helpers shared inside the update engine; not part of its interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "updater.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

// The engine's system-log line: "%s:%d " + text with this file's stem and line.
#define UPDT_LOG(fmt, ...) KOVAC_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
// The error slot's three values for "[0x%04X %s:%d]".
#define UPDT_ERR_SLOT \
    static_cast<unsigned>(KOVACErrGet()), KOVACErrFileGet(), KOVACErrLineGet()

namespace updt {

// One word for the shell: the text in single quotes, each quote inside written '\''. A patch
// directory or file name with blanks or shell characters stays one argument and never runs.
std::string ShellQuote(const char *szText);

// printf into a fixed-size buffer; false when the text was cut.
template <std::size_t N, typename... Args>
bool Format(char (&buffer)[N], const char *szFormat, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(buffer, N, szFormat, args...);
#pragma GCC diagnostic pop
    return n >= 0 && static_cast<std::size_t>(n) < N;
}

// The run is root's, and the patch directory gUpdt.szPatchDir (absolute) can be changed by
// root alone, as can every directory above it (a sticky one above may be writable by
// others); it is checked through descriptors and becomes the working directory. Every file
// and directory in it, to any depth, is root's own (a file with one name) and writable by
// neither group nor others. Each refusal is logged with the name, owner and mode.
// Changes into the patch directory (gUpdt.szPatchDir); one that lies on another user's
// filesystem is refused first, never asked anything. False (logged) when it cannot be had.
bool EnterPatchDir();
bool PatchIsRootsOwn();

// The run's data volume gUpdt.szVolume (the default, -v or -r), where the run makes new
// names (the staged archives, the boot images' backups), can be changed by root alone, as
// can every directory above it: no sticky exception. A group update stages and backs up
// nothing there and is not checked. Each refusal is logged.
bool VolumeIsRootsOnly();

// The log line of a place refused by vexo::OpenRootOnlyDir: "<szWhat> <szPath> refused: "
// and the part at fault with its owner and mode, or the open's error.
void LogRefusedDir(const char *szWhat, const char *szPath, const vexo::DirCheck &check);

// Whether path exists (lstat: a dangling link counts).
bool Exists(const char *szPath);

// The numbers of a VERSION file, range-checked: false for a value out of range (and, for a
// size, a negative one or one beyond kMaxExtractKB).
inline constexpr int64_t kMaxExtractKB = INT64_C(1) << 50;
bool ParseVersionInt(const char *szText, int *pnValue);
bool ParseVersionSize(const char *szText, int64_t *pllValue);

// Reads key of a key=value file into a zeroed buffer: the reader's result (the value's length
// plus one, 0 when the key is absent, -1 when it does not fit or the file cannot be read).
template <std::size_t N>
int ReadKey(const char *szPath, const char *szKey, char (&buffer)[N]) {
    std::memset(buffer, 0, N);
    return KOVACFileGetKeyValue(szPath, szKey, buffer, static_cast<int>(N), 0);
}

// A version record counts when its numbers were in range, its build is positive and its
// version (major x 100 + minor) is above 99.
inline bool IsValidVersion(bool inRange, int buildnumber, int version) {
    return inRange && buildnumber > 0 && version > 99;
}

// A VERSION file the run may read: a non-empty regular file with the owner-read bit.
bool IsReadableVersionFile(const char *szPath);

// Sets one key of the record file at szPath, a fixed name in /tmp (KOVACFileSetKeyValue's
// format): another user's file there is taken back first, and where /tmp has no room for
// a new file root's own is written in place. 1, or -1 with the error slot set (a name that
// could not be had is logged here).
int SetRecordKey(const char *szPath, const char *szKey, const char *szValue,
                 const char *szFormat);

// Takes the record file szPath, a fixed name in /tmp, for a run before it changes anything:
// root's own file stands there afterwards (another user's is taken over in place where /tmp
// has no room for a new one; O_TRUNC in flags empties it), on /tmp's own filesystem, and no
// other process can write it (FindOtherHolder). False when another process can (logged with
// its pid, command and user), when the name is a mount or kept changing: the caller then
// changes nothing. A name that cannot be had for lack of room is logged and counts as
// taken: the records are then lost, each logged, as on any full /tmp.
bool TakeRecordName(const char *szPath, int flags);
// The log line of a process that can still write the record file szPath.
void LogHolder(const char *szPath, const vexo::FileHolder &holder);
// The log line of a fixed name that a mount the run did not make keeps (root's own: another
// user's is taken off), naming its source, type and owner; writing: a record's writer's.
void LogMountStays(const char *szPath, bool writing);

// extramsg of the message file; a failed write is logged with the error slot.
void SetExtraMessageLogged(const char *szText);

// The offset field (sample offset plus size) of the checksum line of a file of cbFile bytes,
// chosen by uDraw among the fields the checksum verifier accepts for that size; -1 when it
// accepts none.
int64_t ChecksumOffsetField(uint64_t cbFile, uint32_t uDraw);

// Moves szSource to szTarget so that no final name ever holds a part: one rename within a
// filesystem (synced by the caller with the rest of its work); between two, a copy under MovingName(szTarget), synced, renamed into place, the
// directory synced, and only then the source removed. replace: over a file at szTarget (as
// mv -f); else never over anything there. 0, or -1 with errno, the source whole and nothing
// left at the temporary name.
int MoveWhole(const char *szSource, const char *szTarget, bool replace);
// Puts szFrom at szTo in one rename: over a file there when replace is set (as mv -f does),
// never over anything when it is not (checked first where the filesystem lacks the flag).
// 0, or -1 with errno.
int Place(const char *szFrom, const char *szTo, bool replace);
// The temporary name beside szTarget that a move between filesystems copies to.
std::string MovingName(const char *szTarget);
// Syncs what szPath holds by its own descriptors: a file, or every file and directory of a
// tree (links not followed, no other filesystem entered), each directory after what it
// holds. A filesystem-wide sync reports no write error on older kernels; this does. 0, or -1
// with errno of the first failure.
int SyncWritten(const char *szPath);
// Removes root's own leftover at szPath (vexo::RemoveName): 0 when nothing stands there now;
// 1 when a filesystem is mounted at the name or in it, which is no leftover: it stays whole
// and the log names it as a mount; -1 with errno for any other failure (the caller logs it).
int ClearLeftover(const char *szPath);
// Whether the patch's file szName (one the staging moves), lstat st, is a second name of the
// very file at its staged name on the run's volume: what a power cut leaves of a rename
// between them on a filesystem that replays the new name without the loss of the old.
bool IsSecondNameOfStaged(const char *szName, const struct stat &st);
// Clears the temporary names of the staging's moves that a killed run left beside the
// patch's files and the volume's staged names (never following a link, never into a mount),
// and a second name of a staged file in the patch (IsSecondNameOfStaged).
void ClearMoveLeftovers();

// The system partition szDevice mounted at a fresh directory of the run's own (mkdtemp in
// root's /run), whatever /tmpRoot or any other place shows: the directory, whose only mount
// is the partition's root; "" when it cannot be (logged). UnmountPrivately gives it back: the
// mount (detached where busy) and the directory go.
std::string MountPrivately(const char *szDevice);
void UnmountPrivately(const std::string &dir);

// UPDTMountRootPartition, telling the caller whether this call put a mount on /tmpRoot
// (*pMounted): only that mount is the caller's to take off again (mount_root_partition.cpp).
int MountRootPartition(const char *szDevice, bool *pMounted);

// The update run's lock /run/vexoupdate.lock (root's own file, vexo::LockFixedName), held in
// *pLock until it is closed: one update run at a time, and the disk version check (-d) never
// beside one. With waitSeconds 0 a lock held elsewhere is refused at once; otherwise it is
// asked for once a second, at most that long, the wait logged. 0: go on (the lock held, or
// no place for it at all, logged: no one to meet there); -1: another holds it (logged).
int TakeRunLock(vexo::UniqueFd *pLock, int waitSeconds);

// A staging at the staged names of szVolume that a run began under a flash record of an
// earlier version, taken away by the repair that leaves the old flash: the volume's checksum
// line first (on disk), so that no line vouches for what is left, then every staged output.
// What came out of a patch goes back into the patch directory szFrom where that is root's
// alone and lacks it (whichever of that patch's runs moved it); the rest is removed, nothing
// when szFrom is refused. False (logged) when anything still stands.
bool RemoveStagingOf(const std::string &volume, const std::string &from);

// ---- The staging for the next boot (stage/staging.cpp) ---------------------------------------
// A run stages in two steps. Before any boot medium is written it prepares its staging in a
// directory of its own on the volume (kPreparedDir), where the next boot never looks: the
// archive moved or decompressed, its checksum line, the packages and archives moved beside
// it, all on disk. Once the boot media are written and verified it commits: each prepared
// name is renamed into its staged name, the checksum line last, which makes the staging
// installable. An update that waits for its reboot (a staging whose line verifies, beside the
// boot media it was made for) is the machine's old state: what of it this run replaces is
// moved aside (kAsideDir) when the flash record says writing, put back with the old boot
// media by a rollback or repair, and removed only once the new staging is whole and settled.
// The flash record names all of it (StagingPlan), so any later run finishes or undoes it.
struct StagingPlan {
    std::string volume;                 // the run's data volume
    std::string fs;                     // the volume's filesystem (staging::FilesystemOf)
    std::string from;                   // the patch directory it stages from
    std::vector<std::string> prepared;  // staged names this run prepares, its line included
    std::vector<std::string> kept;      // a waiting update's staged names that stay (the same
                                        // patch's): they are the new staging as well
    std::vector<std::string> aside;     // a waiting update's staged names set aside
    bool empty() const { return volume.empty(); }
};

namespace staging {

inline constexpr char kPreparedDir[] = ".VexoUpgrade.new";
inline constexpr char kAsideDir[] = ".VexoUpgrade.old";
inline constexpr const char *kLine = SZF_CHECKSUM_FILE_NAME;

// A staged output and the patch's name it comes from (nullptr: made by the run, the
// decompressed archive).
struct Output {
    const char *szName;
    const char *szPatchName;
    bool isTree;
};
// Every staged output, in the order they are taken away.
const std::vector<Output> &Outputs();
// The output staged under szName, or nullptr.
const Output *OutputNamed(const std::string &name);

// The filesystem of the directory fd, as the record names it: its statfs id and its device
// ("<fsid>:<dev>" in hex). A volume that is not mounted where the record says shows another.
std::string FilesystemOf(int fd);

// The plan's volume opened as root's own directory only root may change, holding the
// filesystem the plan names: the descriptor, or -1 (logged: the volume, and that its
// filesystem is not there or the place is refused).
int OpenVolume(const StagingPlan &plan);

// The patch's own checksum file vouches for what stands at path as its szPatchName: a file
// that its line's checksum and size match, or a tree holding every file its lines name under
// szPatchName/ with their sizes. False where the patch names none of it.
bool PatchVouchesFor(const char *szPatchName, const std::string &path);

// The staging this run plans (empty until it plans one); UPDTRunStateInit empties it.
StagingPlan &RunPlan();

// The staging this run will make on its volume as it stands (stage_upgrade_files.cpp): what
// it prepares from the patch, what of a waiting update it keeps (the same patch's, moved out
// of it by an earlier run) and what it sets aside. What a killed or failed run left at the
// staged names, installing nothing, is cleared first (what of it is this patch's goes back
// into the patch). 0, or -1 (logged) when the patch cannot be staged.
int Decide(const PATCH_VERSION_INFO *pPatch, StagingPlan *pPlan);
// The prepared directory made on the plan's volume (root's own, 0700): false (logged).
bool MakePreparedDir(const StagingPlan &plan);

// The steps, each on disk when it returns true (failures are logged). stage: the record's
// stage when the step runs ("writing" once the boot media may have been written: only then
// can the prepared names have been committed).
// SetAside: the waiting update's line first, then its other names aside.
bool SetAside(const StagingPlan &plan);
// Commit: every prepared name into its staged name, the line last; verified; the prepared
// directory removed.
bool Commit(const StagingPlan &plan);
// TakeAwayNew: the new line first (so nothing vouches for what is left), then every prepared
// name, wherever it stands, back into the patch directory it came from (removed where that
// patch is gone, or still holds it; the decompressed archive is removed); the prepared
// directory removed.
bool TakeAwayNew(const StagingPlan &plan, bool writing);
// PutBackAside: the waiting update's names back where they stood, its line last; the aside
// directory removed.
bool PutBackAside(const StagingPlan &plan);
// Discard: what was set aside is removed (the new staging is whole and settled).
void Discard(const StagingPlan &plan);
// What a run finds on its volume that no record names: a prepared or aside directory left
// when a record was settled, or removed by hand. Removed, each logged.
void ClearOrphans(const char *szVolume);

}  // namespace staging

// The rollback decision of a run after a failure past the flash step: every medium the flash
// step wrote is undone and the staged files are removed, unless the flash step never ran or
// the update is a group update (update_run.cpp).
void RollbackDecision(UPDT_RUN *pRun);

}  // namespace updt
