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

namespace updt::flash {

// Room of the command and path texts: a text that does not fit is refused, never cut.
inline constexpr std::size_t kPathBytes = 4096;

// a + "/" + b, or false when the result would not fit the path room (logged).
bool JoinPath(std::string *out, const char *a, const char *b);

// Runs program (a full path) with its arguments, each one word, with the standard streams
// on /dev/null and the working directory kept; the exit status, or -1 when it could not be
// run or was killed.
int Run(const char *szProgram, std::initializer_list<const char *> args);

// The progress value of the MTD write: 60 + 40 x done / total, reported as 'P' when it
// changed since the last report of this run.
void ReportWriteProgress();

// Names of the boot images the backup of this run saved (or found absent) in the backup
// directory (gFlash.bootBackups); the restore touches only those.
void ForgetBootBackups();
void NoteBootBackup(const char *szName, Saved saved);
Saved BootBackupOf(const char *szName);

// One MTD partition back to its old record: window, erase, the backup's bytes, FIS entry.
// False at the first step that fails (logged).
bool RestoreMtdPartition(const char *szName, const FIS_ENTRY &record);

// The state record of the MTD backups (b@ckup/state), replaced whole at each change.
// After the copies: every backup fsynced, then the record "complete" with the FIS records
// and the partitions the plan writes. False when it could not be made durable.
bool BackupsComplete(const FIS_ENTRY *rgRecords, int nCount);
// The record's stage becomes "writing" (before the first change of the flash) or "settled"
// (the run's outcome decided: nothing left to undo).
bool SetBackupStage(const char *szStage);
enum class BackupCondition { Discardable, Unsettled, Unreadable };
BackupCondition BackupState();
// A backup whose writing began and never settled puts the old flash back (every planned
// partition's window, bytes and FIS entry) and becomes settled: 0; nothing to do: 0; -1
// when it could not (the backups stay).
int RepairFromBackup();

// SIGTERM, SIGINT, SIGHUP and SIGQUIT are held (blocked) while the flash is changed and
// until the run's outcome is settled. HeldSignal: one that arrived meanwhile (0: none).
// ReleaseSignals takes the pending ones (the first is returned) and unblocks them.
void HoldSignals();
int HeldSignal();
int ReleaseSignals();

}  // namespace updt::flash
