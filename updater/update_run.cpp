// The update run: from the caller's working directory through the check, the patch's
// manufacturing tool, the flash step and the post-actions to the exit status.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "flash/flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kNoFlash[] = "noflashupdate";
constexpr char kManutil[] = "updater_manutil";
constexpr char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// The failure end: the reason reset, the failure line in both logs, the progress record.
// A run refused for another one in progress only logs: the other run owns the rest.
int FailureEnd(int result, char letter, bool ownsTheRun = true) {
    if (ownsTheRun) {
        UPDTResetReason();
    }
    char szText[128];
    updt::Format(szText, "Failed to accomplish the update! (errno = %d)", result);
    UPDT_LOG("%s", szText);
    UPDTLog(szText);
    if (ownsTheRun) {
        UPDTSetProgress(letter, -result);
    }
    return result;
}

// The patch directory: argv[0] up to its last '/', or the volume's upd@te. False when it
// does not fit its buffer: a cut name would be another directory's.
bool SetPatchDir(const char *szArgv0) {
    char szPath[256];
    if (!updt::Format(szPath, "%s", szArgv0)) {
        return false;
    }
    char *slash = std::strrchr(szPath, '/');
    if (slash == nullptr) {
        return updt::Format(gUpdt.szPatchDir, "%s/upd@te", gUpdt.szVolume);
    }
    *slash = '\0';
    return updt::Format(gUpdt.szPatchDir, "%s", szPath);
}

// The checks of step 3: 0, or the result code.
int Check(UPDT_RUN *pRun) {
    if (gUpdt.isGroupUpdate == 0 && gUpdt.opt.isSmallUpdate == 0) {
        const int result = UPDTAnalyzePatch(gUpdt.isNetworkInstall, &pRun->patch);
        if (result != 0) {
            UPDT_LOG("fail to analyze, error = %d, %s", result, std::strerror(errno));
        }
        return result;
    }
    if (gUpdt.opt.isSmallUpdate != 0 && UPDTCheckSmallUpdateUnique() != 0) {
        UPDT_LOG("fail to analyze smallupdate Unique");
        return UPDT_ERR_MODEL;
    }
    return 0;
}

void RunManutil() {
    if (!updt::Exists(kManutil)) {
        return;
    }
    UPDT_LOG("%s exist, execute %s", kManutil, kManutil);
    char szPath[256];
    updt::Format(szPath, "%s/%s", gUpdt.szPatchDir, kManutil);
    if (KOVACProcExeclDefault(szPath, gUpdt.szPatchDir, gUpdt.szVolume, nullptr, nullptr) !=
        0) {
        UPDT_LOG("Fail to execute %s", szPath);
    }
}

void RemoveBackupDir(const UPDT_RUN *pRun) {
    if (pRun->isBackupKept != 0) {
        return;
    }
    char szPath[4096];
    updt::Format(szPath, "%s/%s", gUpdt.szPatchDir, szUPDTBackupDirName);
    if (UPDTFlashBackupRemovable() == 0) {
        // An earlier write that never settled: the next run restores from them.
        UPDT_LOG("the backups in %s belong to an unsettled flash update: kept", szPath);
        return;
    }
    // No backups, nothing to remove: the run starts no rm for them.
    if (!updt::Exists(szPath)) {
        return;
    }
    const int result = UPDTFlashBackupRemove(szPath);
    if (result != 0) {
        UPDT_LOG("fail to remove %s [%d]", szPath, result);
    }
}

// The exit's own steps: the driver buffer, the FIS list, the caller's working directory.
// They run once, before the run's outcome is written, so that a failure here is the run's
// only outcome.
void ExitSteps(UPDT_RUN *pRun) {
    if (pRun->fdSaved < 0) {
        return;
    }
    if (VEXOMTDDriverBufferSet(VEXO_MTD_DRIVER_BUFFER_GIVE_BACK) != 0) {
        const int err = errno;
        UPDT_LOG("fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
        // A refused release asks for a reboot; it turns only a successful run into 23, an
        // earlier failure keeps its own code.
        if (err != ENOSYS && pRun->result == 0) {
            pRun->result = UPDT_ERR_DRIVER_BUFFER;
            UPDTSetExtraMessage("Please reboot the system and upgrade immediately.");
        }
    }
    std::free(pRun->pFis);
    pRun->pFis = nullptr;
    pRun->nFis = 0;
    if (::fchdir(pRun->fdSaved) != 0) {
        pRun->result = UPDT_ERR_RETURN_CWD;
    }
    ::close(pRun->fdSaved);
    pRun->fdSaved = -1;
}

// The outcome: the held signals taken (the run ends with its own record, not by them),
// then success or the failure end.
int ReportOutcome(const UPDT_RUN *pRun) {
    if (const int sig = UPDTReleaseSignals(); sig != 0) {
        UPDT_LOG("stop requested (signal %d) after the outcome was decided", sig);
    }
    if (pRun->result == 0) {
        UPDTSetProgress(pRun->letter, 0);
        return 0;
    }
    return FailureEnd(pRun->result, pRun->letter);
}

// The exit: its own steps, then success or the failure end.
int Exit(UPDT_RUN *pRun) {
    ExitSteps(pRun);
    return ReportOutcome(pRun);
}

// A termination signal held since the flash step began: the run stops as a failure of the
// phase it is in, through the rollback decision, where every medium undoes its own write, so
// the flash ends as one whole set. A group update keeps no backups to undo from: such a run
// finishes and takes the signal at its exit.
bool StopRequested(UPDT_RUN *pRun, int result, char letter) {
    if (gUpdt.isGroupUpdate != 0) {
        return false;
    }
    const int sig = UPDTStopRequested();
    if (sig == 0) {
        return false;
    }
    UPDT_LOG("stop requested (signal %d): the update is undone", sig);
    pRun->result = result;
    pRun->letter = letter;
    return true;
}

// A failed run after the flash step began: the rollback decision, the backup removal and
// the exit, in that order, whatever failed.
int FailedRun(UPDT_RUN *pRun, int result, char letter) {
    pRun->result = result;
    pRun->letter = letter;
    updt::RollbackDecision(pRun);
    RemoveBackupDir(pRun);
    return Exit(pRun);
}

// What a run undoes, in this order: its new staging first, so that whatever stops the undo
// the next boot never finds it over the old flash (where it cannot go, nothing else is
// undone: the record stays); then, with media, what the flash step wrote; then the update
// that waited beside the old boot media; and only then the record is settled.
void Undo(UPDT_RUN *pRun, bool media) {
    // A group update keeps no backups to undo from, and stages nothing.
    if (gUpdt.isGroupUpdate != 0) {
        return;
    }
    if (UPDTRemoveUpgradeFiles() != 0) {
        pRun->isBackupKept = 1;
        return;
    }
    UPDTRecoverPatchDiscard();
    if (media && pRun->isFlashSkipped == 0) {
        UPDTFlashRollBack(pRun);
    }
    if (pRun->isBackupKept != 0) {
        return;
    }
    if (!updt::staging::PutBackAside(updt::staging::RunPlan())) {
        pRun->isBackupKept = 1;
        return;
    }
    if (UPDTFlashSettle() != 0) {
        UPDT_LOG("the flash record %s cannot be settled: it is kept for the next run",
                 updt::flash::store::RecordPlace().c_str());
    }
}

// A run that ends before anything of its staging was committed, every boot medium holding
// its old set again (the flash step ended early, or the staging could not be prepared):
// what it prepared goes back into the patch and the recovery copy it built goes; the update
// it set aside comes back; then its record is settled. Where a medium could not be put back,
// or the staging could not be taken away, the record stays for the next run.
int UndoneExit(UPDT_RUN *pRun) {
    Undo(pRun, false);
    return Exit(pRun);
}

// The record of a run whose outcome is decided could not be settled (its removal is not on
// disk): until it is, the staging stays with the boot media it was made for. The record is
// written again as it was, and the run is undone through it, boot media and staging alike;
// where it cannot be written again, the new system stays whole, staged beside its boot media.
int SettleFailed(UPDT_RUN *pRun) {
    const std::string place = updt::flash::store::RecordPlace();
    if (!updt::flash::store::OwnSaysWriting() && !updt::flash::store::Rewrite()) {
        UPDT_LOG("the flash record %s cannot be settled nor written again: the update stays "
                 "staged beside its new boot media",
                 place.c_str());
        pRun->result = UPDT_ERR_INTERMEDIATE;
        pRun->letter = 'C';
        return Exit(pRun);
    }
    UPDT_LOG("the flash record %s cannot be settled: the update is undone", place.c_str());
    return FailedRun(pRun, UPDT_ERR_INTERMEDIATE, 'C');
}

}  // namespace

void updt::RollbackDecision(UPDT_RUN *pRun) { Undo(pRun, true); }

extern "C" {

int UPDTRun(const char *szArgv0) {
    // Only one update run at a time: a second one would stage over the first one's files and
    // overwrite its progress record. The lock goes with the process.
    vexo::UniqueFd runLock;
    if (updt::TakeRunLock(&runLock, 0) != 0) {
        // Refused before anything is touched: the running update keeps its progress record.
        return FailureEnd(UPDT_ERR_RUN_BUSY, 'A', false);
    }

    // The progress and message files are root's from here to the run's last record, before
    // anything is changed: a file another user left there that some process can still write
    // would let it speak for the run, so the run then changes nothing.
    if (!updt::TakeRecordName(SZF_UPDATE_PROGRESS, 0) ||
        !updt::TakeRecordName(SZF_UPDATE_MESSAGE, 0)) {
        UPDT_LOG("another process can write the update's records: nothing is changed");
        return FailureEnd(UPDT_ERR_RUN_BUSY, 'A');
    }

    UPDT_RUN run{};
    run.letter = 'A';
    UPDTFlashStateInit();
    updt::staging::RunPlan() = updt::StagingPlan{};
    run.fdSaved = ::open(".", O_RDONLY | O_CLOEXEC);
    if (run.fdSaved < 0) {
        const int err = errno;
        UPDT_LOG("fail to open current directory. errno=%d, %s", err, std::strerror(err));
        return FailureEnd(UPDT_ERR_OPEN_CWD, 'A');
    }

    if (!SetPatchDir(szArgv0)) {
        UPDT_LOG("the patch directory of [%.64s...] does not fit, refused", szArgv0);
        run.result = UPDT_ERR_CHDIR_PATCH;
        return Exit(&run);
    }
    if (!updt::EnterPatchDir()) {
        run.result = UPDT_ERR_CHDIR_PATCH;
        return Exit(&run);
    }
    // Every path of the run is joined to this name: one that cannot be had exactly ends the
    // run before anything is touched.
    if (::getcwd(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir)) == nullptr) {
        const int err = errno;
        UPDT_LOG("fail to get the patch directory, errno = %d, %s", err, std::strerror(err));
        gUpdt.szPatchDir[0] = '\0';
        run.result = UPDT_ERR_CHDIR_PATCH;
        return Exit(&run);
    }
    // Nothing of the patch runs or reaches the flash unless root owns it, nor is staged on a
    // volume others may write.
    if (!updt::PatchIsRootsOwn() || !updt::VolumeIsRootsOnly()) {
        run.result = UPDT_ERR_CHDIR_PATCH;
        return Exit(&run);
    }
    // The part of a move a killed run left beside a name of the patch or of the volume takes
    // no room from this run's checks and is no file of the patch.
    updt::ClearMoveLeftovers();

    // A flash update that an earlier run left unsettled is repaired first, whatever this
    // patch carries; one that cannot be repaired ends the run with the backups kept. Its
    // record is on the system partition: a run that cannot reach it writes nothing.
    if (const int repair = UPDTFlashRepair(); repair != 0) {
        run.result = repair;
        run.letter = repair == UPDT_ERR_MOUNT_ROOT ? 'A' : 'P';
        return Exit(&run);
    }

    run.result = Check(&run);
    if (run.result != 0) {
        return Exit(&run);
    }

    RunManutil();

    if (updt::Exists(kNoFlash)) {
        UPDT_LOG("==== Skip flash update ====");
        run.isFlashSkipped = 1;
    } else if (UPDTFlashPrepare(&run) != UPDT_FLASH_DONE) {
        return Exit(&run);
    }

    // The slow work comes before any boot medium is written, and none of it installs yet: a
    // failure here touches no boot medium.
    if (const int post = UPDTPostActions(&run.patch); post != 0) {
        run.result = post;
        run.letter = 'C';
        return UndoneExit(&run);
    }

    if (run.isFlashSkipped == 0) {
        switch (UPDTFlashStep(&run)) {
        case UPDT_FLASH_DONE:
            if (StopRequested(&run, UPDT_ERR_INTERMEDIATE, 'P')) {
                return FailedRun(&run, run.result, run.letter);
            }
            break;
        case UPDT_FLASH_EXIT:
            return UndoneExit(&run);
        default:
            return FailedRun(&run, run.result, run.letter);
        }
    } else if (UPDTStagingWriting() != 0) {
        // An update waiting for its reboot is set aside only under a record that says so.
        return FailedRun(&run, UPDT_ERR_STAGING, 'C');
    }

    // Only commits from here: the recovery copy's exchange, the staged names, their line. The
    // interface reads the staging's phase again, where the preparation left it.
    run.letter = 'C';
    if (run.isFlashSkipped == 0) {
        UPDTSetProgress('C', 70);
    }
    if (const int commit = UPDTPostActionsCommit(); commit != 0) {
        return FailedRun(&run, commit, 'C');
    }
    UPDTSetProgress('C', 100);
    UPDT_LOG("==== Finish updater post-action ====");
    UPDTPostActionDone();
    // A result the flash step kept while letting the run go on, or a stop asked for during
    // the post-actions, ends the run failed and undone: no success record or lines.
    if (run.result != 0 || StopRequested(&run, UPDT_ERR_STAGING, 'C')) {
        return FailedRun(&run, run.result, run.letter);
    }
    // The flash is final from here: the backups' record says so before anything reports
    // success, so a run killed after that point leaves the new images standing, never
    // restored under a success record and the new system's staged files.
    // A record that can be neither settled nor removed still says writing: the run is
    // undone and fails rather than report success over it.
    if (UPDTFlashSettle() != 0) {
        return SettleFailed(&run);
    }
    // The new staging is whole and settled: what it set aside goes.
    UPDTStagingDiscard();
    run.letter = 'C';
    // The exit's own steps come before the success record and lines: one run, one outcome.
    // Their failure undoes nothing: the new images and the staged files stay for the reboot
    // the message asks for.
    ExitSteps(&run);
    if (run.result == 0) {
        run.letter = gUpdt.opt.isSEnding != 0 ? 'S' : 'R';
        UPDTSetProgress(run.letter, 0);
        UPDT_LOG("%s", kCongratulations);
        UPDTLog(kCongratulations);
    }
    RemoveBackupDir(&run);
    return ReportOutcome(&run);
}

}  // extern "C"
