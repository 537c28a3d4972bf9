// The update run's lock: one update run at a time, and the disk version check (-d) of the
// installation environment never beside one.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {

constexpr char kRunLock[] = "/run/vexoupdate.lock";

}  // namespace

namespace updt {

int TakeRunLock(vexo::UniqueFd *pLock, int waitSeconds) {
    // Root's own lock file; anything else at the name is no lock of ours and gives way. The
    // lock counts only on the file the name refers to.
    for (int waited = 0;; ++waited) {
        pLock->reset(vexo::LockFixedName(kRunLock, O_RDWR, 0600, LOCK_EX | LOCK_NB));
        if (*pLock) {
            return 0;
        }
        if (errno != EWOULDBLOCK) {
            // Without a place for the lock there is no one to meet there: the caller goes on.
            UPDT_LOG("fail to open the run lock %s [%m]", kRunLock);
            return 0;
        }
        if (waited >= waitSeconds) {
            break;
        }
        if (waited == 0) {
            UPDT_LOG("waiting for the update run to end (%s is locked), at most %d seconds",
                     kRunLock, waitSeconds);
        }
        ::sleep(1);
    }
    if (waitSeconds > 0) {
        UPDT_LOG("another update run is in progress (%s was not had within %d seconds)",
                 kRunLock, waitSeconds);
    } else {
        UPDT_LOG("another update run is in progress (%s is locked)", kRunLock);
    }
    return -1;
}

}  // namespace updt
