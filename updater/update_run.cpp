// The update run: from the caller's working directory through the check, the patch's
// manufacturing tool, the flash step and the post-actions to the exit status.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "updater_internal.h"

namespace {

constexpr char kRunLock[] = "/run/vexoupdate.lock";
constexpr char kNoFlash[] = "noflashupdate";
constexpr char kManutil[] = "updater_manutil";
constexpr char kBackupDir[] = "b@ckup";
constexpr char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Only one update run at a time: a second one would stage over the first one's files and
// overwrite its progress record. The lock goes with the process.
int TakeRunLock(vexo::UniqueFd &lock) {
    // Root's own lock file; anything else at the name is no lock of ours and gives way.
    lock.reset(vexo::TakeBackFixedName(kRunLock, O_RDWR, 0600));
    if (!lock) {
        // Without a place for the lock there is no one to meet there: the run goes on.
        UPDT_LOG("fail to open the run lock %s [%m]", kRunLock);
        return 0;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        UPDT_LOG("another update run is in progress (%s is locked)", kRunLock);
        return -1;
    }
    return 0;
}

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

// The patch directory: argv[0] up to its last '/', or the volume's upd@te.
void SetPatchDir(const char *szArgv0) {
    char szPath[256];
    updt::Format(szPath, "%s", szArgv0);
    char *slash = std::strrchr(szPath, '/');
    if (slash == nullptr) {
        updt::Format(gUpdt.szPatchDir, "%s/upd@te", gUpdt.szVolume);
        return;
    }
    *slash = '\0';
    updt::Format(gUpdt.szPatchDir, "%s", szPath);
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

// The rollback decision: undo the flash step and take the staged files away, unless the
// flash step never ran or the update is a group update (which keeps no backups).
void RollbackDecision(UPDT_RUN *pRun) {
    if (pRun->isFlashSkipped != 0 || gUpdt.isGroupUpdate != 0) {
        return;
    }
    UPDTFlashRollBack(pRun);
    UPDTRemoveUpgradeFiles();
}

void RemoveBackupDir(const UPDT_RUN *pRun) {
    if (pRun->isBackupKept != 0) {
        return;
    }
    char szPath[4096];
    updt::Format(szPath, "%s/%s", gUpdt.szPatchDir, kBackupDir);
    const int result = KOVACProcExeclDefault("/bin/rm", "-rf", szPath, nullptr, nullptr);
    if (result != 0) {
        UPDT_LOG("fail to remove %s [%d]", szPath, result);
    }
}

// The exit: the driver buffer, the FIS list, the caller's working directory, then success or
// the failure end.
int Exit(UPDT_RUN *pRun) {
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
    if (pRun->result == 0) {
        UPDTSetProgress(pRun->letter, 0);
        return 0;
    }
    return FailureEnd(pRun->result, pRun->letter);
}

}  // namespace

extern "C" {

int UPDTRun(const char *szArgv0) {
    vexo::UniqueFd runLock;
    if (TakeRunLock(runLock) != 0) {
        // Refused before anything is touched: the running update keeps its progress record.
        return FailureEnd(UPDT_ERR_RUN_BUSY, 'A', false);
    }

    UPDT_RUN run{};
    run.letter = 'A';
    run.fdSaved = ::open(".", O_RDONLY | O_CLOEXEC);
    if (run.fdSaved < 0) {
        const int err = errno;
        UPDT_LOG("fail to open current directory. errno=%d, %s", err, std::strerror(err));
        return FailureEnd(UPDT_ERR_OPEN_CWD, 'A');
    }

    SetPatchDir(szArgv0);
    if (::chdir(gUpdt.szPatchDir) != 0) {
        const int err = errno;
        UPDT_LOG("fail to chdir, errno = %d, %s", err, std::strerror(err));
        run.result = UPDT_ERR_CHDIR_PATCH;
        return Exit(&run);
    }
    if (::getcwd(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir)) == nullptr) {
        gUpdt.szPatchDir[0] = '\0';
    }
    // Nothing of the patch runs or reaches the flash unless root owns it.
    if (!updt::PatchIsRootsOwn()) {
        run.result = UPDT_ERR_CHDIR_PATCH;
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
    } else {
        switch (UPDTFlashStep(&run)) {
        case UPDT_FLASH_DONE:
            break;
        case UPDT_FLASH_EXIT:
            return Exit(&run);
        default:
            RollbackDecision(&run);
            RemoveBackupDir(&run);
            return Exit(&run);
        }
    }

    const int post = UPDTPostActions(&run.patch);
    if (post != 0) {
        run.result = post;
        run.letter = 'C';
        RollbackDecision(&run);
        RemoveBackupDir(&run);
        return Exit(&run);
    }
    UPDTSetProgress('C', 100);
    UPDT_LOG("==== Finish updater post-action ====");
    UPDTPostActionDone();
    // The flash step may keep a result and still let the run go on (a failed final unmount
    // of the USB boot partition): such a run writes no success record or lines, it ends
    // failed.
    if (run.result != 0) {
        RollbackDecision(&run);
        RemoveBackupDir(&run);
        return Exit(&run);
    }
    run.letter = gUpdt.opt.isSEnding != 0 ? 'S' : 'R';
    UPDTSetProgress(run.letter, 0);
    UPDT_LOG("%s", kCongratulations);
    UPDTLog(kCongratulations);
    RemoveBackupDir(&run);
    return Exit(&run);
}

}  // extern "C"
