// Termination signals are held while the flash is between two whole sets: from the first
// backup (or the repair of an unsettled one) until the run's outcome is settled. What
// arrived meanwhile ends the run through its own failure record, never by the default
// action in the middle of a write.
#include <csignal>

#include "flash_internal.h"

namespace updt::flash {

namespace {

sigset_t HeldSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&set, sig);
    }
    return set;
}

// Mirrors the process's signal mask, not the run's tables: the flash state's reset leaves it,
// and only ReleaseSignals gives the signals back.
bool gHolding = false;

}  // namespace

void HoldSignals() {
    if (!gHolding) {
        const sigset_t set = HeldSet();
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        gHolding = true;
    }
}

int HeldSignal() {
    if (!gHolding) {
        return 0;
    }
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        if (sigismember(&pending, sig)) {
            return sig;
        }
    }
    return 0;
}

int ReleaseSignals() {
    if (!gHolding) {
        return 0;
    }
    // What arrived meanwhile is taken here: the run ends with its own record, not by the
    // signal's default action.
    const sigset_t set = HeldSet();
    const timespec none{0, 0};
    int first = 0;
    for (int sig; (sig = ::sigtimedwait(&set, nullptr, &none)) > 0;) {
        first = first == 0 ? sig : first;
    }
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    gHolding = false;
    return first;
}

}  // namespace updt::flash

extern "C" int UPDTStopRequested(void) { return updt::flash::HeldSignal(); }

extern "C" int UPDTReleaseSignals(void) { return updt::flash::ReleaseSignals(); }
