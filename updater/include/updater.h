// The update engine of the upgrade tool `updater`: command line and modes, status files,
// version records and rules, the update run, staging for the next boot and the recovery copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovac.h"
#include "vexodev.h"

extern "C" {

// ---- Run state --------------------------------------------------------------------------
// The options of an update run, read by main from the command line.
typedef struct _tag_UPDT_RUN_OPTIONS_ {
    int isUsbBoot;          // the machine boots from a USB boot device (read at start-up)
    int isSmallUpdate;      // -r
    int isMigrationBackup;  // -i
    int isSEnding;          // -s: the run ends with the letter S instead of R
    int isDecompress;       // -x: always decompress the system archive onto the volume
} UPDT_RUN_OPTIONS;

// Everything main sets and the rest of the engine reads, for the life of the process.
typedef struct _tag_UPDT_RUN_STATE_ {
    int isNetworkInstall;   // 1 in the installation environment ("/initrd" absent)
    int supportEmmcBoot;    // the model's defaults say "support_emmc_boot" is yes
    int isGroupUpdate;      // -g
    char szLanguage[8];     // -l, language of the pre-check's texts
    char szArgv0[1024];     // -p, argv[0] for the pre-check
    char szVolume[32];      // -v, -r, -d, -g: the run's data volume (-d: the patch to check)
    char szPatchDir[256];   // the patch directory, set by the update run
    UPDT_RUN_OPTIONS opt;
} UPDT_RUN_STATE;

extern UPDT_RUN_STATE gUpdt;

// Resets the run state to its start values ("enu", "/volume1", everything else zero).
void UPDTRunStateInit(void);

// ---- Status and history files -----------------------------------------------------------
inline constexpr char SZF_UPDATE_PROGRESS[] = "/tmp/update.progress";
inline constexpr char SZF_UPDATE_MESSAGE[] = "/tmp/update.message";
inline constexpr char SZF_UPDATE_LOG[] = "/var/log/vexoupdate.log";
inline constexpr char SZK_EXTRA_MSG[] = "extramsg";
// The line format of the message file's key.
inline constexpr char SZ_MESSAGE_LINE_FORMAT[] = "%s=\"%s\"\n";

// The text at the start of path under an exclusive flock: 0; -1 the file cannot be opened or
// created (or is not a regular file of root's); -2 the lock was not obtained and the file
// could not be replaced either; -3 writing, flushing or closing failed. When the lock stays
// held by someone else past the retries (any user may take it), the text and the rest of
// the file go into a new file that replaces the old by rename: 0. A text not written is
// logged here, so the callers that go on without it are never silent.
int UPDTWriteFileLocked(const char *szPath, const char *szText, int fRetry);
int UPDTSetProgress(char chPhase, int nValue);
int UPDTSetMessage(const char *szKey, const char *szValue);
// Appends "stamp<TAB>text" to the update log; NULL writes nothing.
void UPDTLog(const char *szText);
// extramsg of the message file through the key=value writer, keeping its other lines;
// 0 or -1 (the error slot tells why).
int UPDTSetExtraMessage(const char *szText);

// ---- Version records --------------------------------------------------------------------
typedef struct _tag_SYS_VERSION_INFO_ {
    int major;
    int minor;
    int version;  // major x 100 + minor % 100
    int buildnumber;
    int buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
} SYS_VERSION_INFO;

typedef struct _tag_PATCH_VERSION_INFO_ {
    char unique[129];
    char productversion[33];
    int major;
    int minor;
    int buildphase;
    int buildnumber;
    int version;
    int64_t extractsize;               // KB
    int64_t packageextractsize;        // KB
    int64_t indexdbextractsize;        // KB
    int64_t vexohdpackimgextractsize;  // KB
} PATCH_VERSION_INFO;

// Result codes of the update engine (also its exit statuses).
enum {
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_CHDIR_PATCH = 3,
    UPDT_ERR_RUN_BUSY = 4,  // another update run holds the run lock
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_OLD_BUILD = 10,
    UPDT_ERR_MODEL = 12,
    UPDT_ERR_MAJOR = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_NO_ROOM = 16,       // also: installing the boot images failed
    UPDT_ERR_FIS = 18,
    UPDT_ERR_PLAN = 19,          // also: the boot-loader script did not start
    UPDT_ERR_INTERMEDIATE = 20,  // also: the MTD write, or the repair from backups, failed
    UPDT_ERR_BOOT = 21,          // also: no memory for the FIS directory
    UPDT_ERR_DRIVER_BUFFER = 23,
    UPDT_ERR_STAGING = 26,
    UPDT_ERR_RECOVERY_COPY = 61,
    UPDT_ERR_PRECHECK = 62,
};

int UPDTGetSysInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pnCode);
int UPDTGetPatchInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pnCode);

// ---- Patch analysis and version rules ---------------------------------------------------
inline constexpr char SZ_TMP_ROOT[] = "/tmpRoot";

int UPDTAnalyzePatch(int fNetworkInstall, PATCH_VERSION_INFO *pPatch);
// The small update's model check: 0 passes, -1 fails.
int UPDTCheckSmallUpdateUnique(void);
int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch,
                     int fNetworkInstall, int fSameBuild, int *pnCode);
int UPDTCheckSysPartitionSize(int64_t llExtractKB);
int UPDTIsSysPartitionResizable(int64_t llSectors);
// 0 passes, -1 fails (the analysis answers 16).
int UPDTCheckPackageSize(const PATCH_VERSION_INFO *pPatch);
int UPDTMountRootPartition(const char *szDevice);
int UPDTCompareVersionString(const char *szA, const char *szB);

// ---- Update run -------------------------------------------------------------------------
// The run's working values, from its first step to its exit.
typedef struct _tag_UPDT_RUN_ {
    int fdSaved;          // the caller's working directory
    int result;           // 0, or the result code that becomes the exit status
    char letter;          // phase letter of the progress record at the failure end and exit
    int isFlashSkipped;   // the patch carries "noflashupdate"
    FIS_ENTRY *pFis;      // the FIS directory read by the flash step (malloc'd), or NULL
    int nFis;
    int isBackupKept;     // a failed MTD rollback: the partition backups are kept
    PATCH_VERSION_INFO patch;
} UPDT_RUN;

// The update run: returns the exit status.
int UPDTRun(const char *szArgv0);
int UPDTUmount(const char *szMountPoint);
int UPDTExecute(const char *szCommand);
void UPDTPostActionDone(void);
// The failure end's reset of the "zev-upgrade" reason on build 7135.
void UPDTResetReason(void);

// ---- Flash step -------------------------------------------------------------------------
// How the flash step ended: go on with the post-actions, go to the exit, or go through the
// rollback decision. It leaves pRun's result, letter and FIS list set.
enum {
    UPDT_FLASH_DONE = 0,
    UPDT_FLASH_EXIT = 1,
    UPDT_FLASH_ROLLBACK = 2,
};
// The flash step's first part, before the run prepares its staging: the working tables, the
// MTD driver buffer. UPDT_FLASH_DONE, or UPDT_FLASH_EXIT with the result set. The flash step
// runs it itself where the run did not.
int UPDTFlashPrepare(UPDT_RUN *pRun);
int UPDTFlashStep(UPDT_RUN *pRun);
// An earlier run's flash update that never settled, whichever patch directory it ran from
// (the machine's one record on the system partition names it): every medium it wrote gets
// its old set back from the recorded backups before this run does anything else; with the
// copies gone, a flash that holds the whole old or new set settles it. 0 (also when there
// is nothing to repair), 5 when the system partition cannot be reached, or 20 when it could
// not (the backups and the flash stay as they are).
int UPDTFlashRepair(void);
// The rollback decision's undo of the flash step: the eMMC images and the MTD partitions,
// each read back. pRun->isBackupKept is set when any of them is not back: the record then
// stays unsettled; otherwise the rollback decision settles it once the staging is gone.
void UPDTFlashRollBack(UPDT_RUN *pRun);
// The run's outcome is decided: the record of the write this run began is removed (or,
// where it cannot be, marked settled), so that no later run restores from it. 0, or -1 when
// the record still says writing.
int UPDTFlashSettle(void);
// A run without a flash write that sets an update waiting for its reboot aside: its record
// says writing first. 0 (also when there is nothing to set aside), or -1 (logged).
int UPDTStagingWriting(void);
// The run's staging is committed and its record settled: what it set aside goes.
void UPDTStagingDiscard(void);
// Whether the patch's MTD backups may be removed: not while an unsettled write needs them.
int UPDTFlashBackupRemovable(void);
// The backup removal of the run's end: the patch's backup directory szDir removed (a plant
// at the name is left as it is). The removal's exit status, 0 when nothing was removed.
int UPDTFlashBackupRemove(const char *szDir);
// The patch's backup directory's name.
extern const char *const szUPDTBackupDirName;
// Termination signals held by the flash step: the first one that arrived (0: none), without
// taking it; and, at the run's exit, take them all and stop holding (the first one).
int UPDTStopRequested(void);
int UPDTReleaseSignals(void);

// ---- Staging for the next boot and the recovery copy ------------------------------------
// The post-actions' slow part, before any boot medium is written: the recovery copy built
// beside the old one, the staging prepared where the next boot does not look, its record
// begun. 0, or 26 or 61 (the letter is then 'C'); a failure has undone what it prepared.
int UPDTPostActions(const PATCH_VERSION_INFO *pPatch);
// The post-actions' commits, once the boot media are written and verified: the recovery
// copy's exchange, the staging's names and its checksum line. 0, or 26 or 61.
int UPDTPostActionsCommit(void);
// 0 when the recovery copy is built (under its new name, on disk), -1 when it failed (its
// lines are logged).
int UPDTBackupRecoverPatch(void);
// The built recovery copy in the old one's place: 0, or -1 (logged). Nothing built: 0.
int UPDTRecoverPatchSwapIn(void);
// The built recovery copy goes (the run failed before its exchange).
void UPDTRecoverPatchDiscard(void);
// 0 when the system archive is prepared with its checksum line, -1 when staging failed.
int UPDTStageUpgradeFiles(const PATCH_VERSION_INFO *pPatch);
void UPDTMovePackages(void);
// What the run staged on the volume made durable (syncfs of the volume): 0, or -1 (logged).
int UPDTSyncUpgradeFiles(void);
// The run's staging taken away: what it moved out of the patch directory goes back there,
// what it made goes. 0, or -1 (logged) when anything of it stays.
int UPDTRemoveUpgradeFiles(void);

// ---- Reboot replacement -----------------------------------------------------------------
// The next power-on a few minutes ahead (the controller's clock in the installation
// environment, local time on a running system), once the event daemon is gone: 0 or -1.
int UPDTSchedulePowerOn(void);
// The upgrade tool ("updater" of the working directory) in the place of /sbin/reboot, the
// system's program kept as /sbin/reboot.bak (refused when that is already there): 0, -1, or
// a failed copy's exit status.
int UPDTReplaceRebootBinary(void);
// The saved program back in its place: 0, -1, or a failed link command's exit status.
int UPDTRestoreRebootBinary(void);
// A path whose base name is "reboot": the power-on is scheduled and the machine powered off
// (0; without a schedule it stays on); 1 for any other name, -1 for NULL.
int UPDTRebootMain(const char *szPath);

// ---- Modes ------------------------------------------------------------------------------
int UPDTMain(int argc, char **argv);
int UPDTPreCheck(void);
// nKind 1: the pre-update hooks, 0: the post-update hooks.
int UPDTRunHooks(int nKind);
// The on-disk version check of the installation environment (-d).
int UPDTCheckDiskVersion(void);
// The recovery-copy check (-a) under a root mount point.
int UPDTCheckRecoverPatch(const char *szRoot);
// The boot partition's (or a recovery copy's) files against its own checksum file: 0 or -1.
int VEXOBootVerifyPatch(const char *szDir);

}  // extern "C"

static_assert(offsetof(SYS_VERSION_INFO, unique) == 53 && sizeof(SYS_VERSION_INFO) == 192);
static_assert(offsetof(PATCH_VERSION_INFO, major) == 164 &&
              offsetof(PATCH_VERSION_INFO, extractsize) == 184 &&
              sizeof(PATCH_VERSION_INFO) == 216);
