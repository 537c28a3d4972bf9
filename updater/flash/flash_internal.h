// Helpers shared by the flash step's sources.
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "kovac.h"
#include "updater_flash.h"
#include "updater_internal.h"

// "%s(%d): " + text with the calling function's own name and the line.
#define UPDT_FN_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "%s:%d(%s) " + text: the source, the line and the calling function, as the MTD write logs.
#define UPDT_IO_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, KOVAC_SRC, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace updt::flash {

// ---- Shared helpers (flash_support.cpp) ----------------------------------------------------

// Room of the command and path texts: a text that does not fit is refused, never cut.
inline constexpr std::size_t kPathBytes = 4096;

// a + "/" + b, or false when the result would not fit the path room (logged).
bool JoinPath(std::string *out, const char *a, const char *b);

// Runs program (a full path) with its arguments, each one word, with the standard streams
// on /dev/null and the working directory kept; the exit status, or -1 when it could not be
// run or was killed.
int Run(const char *szProgram, std::initializer_list<const char *> args);

// The name of a FIS record as a text: the field is not terminated when it is full.
std::string FisName(const FIS_ENTRY &record);

// ---- The MTD plan and write -----------------------------------------------------------------

// The balancing of the plan: a partition short of blocks takes them from the others. True
// when nothing is short afterwards; false when the balance cannot be made (logged).
bool BalancePlan();

// The progress value of the MTD write: 60 + 40 x done / total, reported as 'P' when it
// changed since the last report of this run (flash_do_patch.cpp).
void ReportWriteProgress();

// One MTD partition back to its old record: window, erase, the backup's bytes, FIS entry.
// False at the first step that fails (logged).
bool RestoreMtdPartition(const char *szName, const FIS_ENTRY &record);

// ---- The backup store (flash_backup_store.cpp) ----------------------------------------------
// Everything a run needs to undo its flash step, and what a later run needs when this one
// never finished: b@ckup in the patch directory (the MTD partitions' copies and the record
// "state") and the boot images' copies on the run's volume. The record's stage says what the
// copies are worth: complete (taken, nothing written yet), writing (a medium is being
// changed: the copies are the old set), settled (the outcome is decided). Every medium goes
// through the same steps: Create, RecordBoot or RecordMtd, SetStage("writing"); then the
// run's end settles it (UPDTFlashSettle) and removes it (UPDTFlashBackupRemove), or the
// next run repairs from it (UPDTFlashRepair).

// What this run's boot backup saved or found absent (the restore touches only those).
void ForgetBootBackups();
void NoteBootBackup(const char *szName, Saved saved);
Saved BootBackupOf(const char *szName);

namespace store {

// This run's b@ckup: made fresh (mode 0700) unless this run already began writing with it.
// Refused (false, logged) when it holds an unfinished update's backups or when what stands
// at the name is not a directory of root's own.
bool Create();
// The boot images' backup directory on the run's volume: made (0700) when missing, accepted
// only as root's own directory. False when refused (logged).
bool BootDir(std::string *dir);
// The boot copies made durable and listed in the record, whose stage becomes writing: the
// boot partition may be written from here on. False when it could not be made durable.
bool RecordBoot();
// The MTD copies made durable, then the record with the FIS records and the partitions the
// plan writes; its stage is complete, or stays writing when this run wrote a boot partition
// already. False when it could not be made durable.
bool RecordMtd(const FIS_ENTRY *rgRecords, int nCount);
// The record's stage becomes szStage ("writing": before the first change of the flash).
bool SetStage(const char *szStage);
enum class Condition { Discardable, Unsettled, Unreadable };
Condition State();
// A record whose writing began and never settled: the boot images first, then the old
// flash (the directory partition before the others), then the record is settled. 0 also
// when there is nothing to do; -1 when it could not (the backups stay).
int Repair();
// The run's outcome is decided: the record this run began says settled, or is removed when
// it cannot be written. 0, or -1 when the record still says writing.
int Settle();

}  // namespace store

// ---- Held signals (flash_signals.cpp) -------------------------------------------------------
// SIGTERM, SIGINT, SIGHUP and SIGQUIT are held (blocked) while the flash is changed and
// until the run's outcome is settled. HeldSignal: one that arrived meanwhile (0: none).
// ReleaseSignals takes the pending ones (the first is returned) and unblocks them.
void HoldSignals();
int HeldSignal();
int ReleaseSignals();

// ---- The media of the flash step -------------------------------------------------------------
// One medium the flash step writes, as four operations chosen once per run: each returns
// UPDT_FLASH_DONE to go on, or how the step ends with pRun->result set. restore is the
// rollback decision's undo of what install left: 0, or -1 when it could not.
struct FlashMedium {
    const char *szName;
    int (*backUp)(UPDT_RUN *pRun);
    int (*install)(UPDT_RUN *pRun, int fSmall);
    int (*verify)(UPDT_RUN *pRun, int fSmall);
    int (*restore)(UPDT_RUN *pRun);
};
extern const FlashMedium kUsbMedium;   // flash_step_usb.cpp
extern const FlashMedium kEmmcMedium;  // flash_step_emmc.cpp
extern const FlashMedium kMtdMedium;   // flash_step_mtd.cpp

// How a medium's operation ends: the result kept in the run, how returned.
int EndStep(UPDT_RUN *pRun, int how, int result);

// The boot partitions' own mount and restore, for the repair of an unsettled record: the
// old images back from the boot images' backup (the names the store lists). 0 or -1.
int RestoreUsbImages();

}  // namespace updt::flash
