// One hook row: does it apply to the installed build, and its action in a child of its own.
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "hooks.h"
#include "updater_internal.h"

namespace {

// SIGCHLD at its default while a hook's child runs: inherited as ignored, the kernel would
// reap the child itself and the wait would read every failing hook as a success.
class DefaultChildSignal {
public:
    DefaultChildSignal() {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        saved_ = ::sigaction(SIGCHLD, &dfl, &old_) == 0;
    }
    DefaultChildSignal(const DefaultChildSignal &) = delete;
    DefaultChildSignal &operator=(const DefaultChildSignal &) = delete;
    ~DefaultChildSignal() {
        if (saved_) {
            ::sigaction(SIGCHLD, &old_, nullptr);
        }
    }

private:
    struct sigaction old_ {};
    bool saved_ = false;
};

}  // namespace

extern "C" {

int UPDTHookRunAction(HOOK_ACTION pfnAction) {
    const DefaultChildSignal childSignal;
    const pid_t pid = KOVACProcForkCloseIO();
    if (pid == 0) {
        // No exit handlers and no stream flushing in the child: only the action's result.
        ::_exit(pfnAction());
    }
    if (pid < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    // Only an action that returned 0 succeeded: a child ended by a signal, or one whose end
    // cannot be learnt, failed, and says how.
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        UPDT_LOG("failed to wait for hook action [%m]");
        return -1;
    }
    if (WIFSIGNALED(status)) {
        UPDT_LOG("hook action killed by signal %d", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int UPDTHookExecute(const HOOK_ENTRY *pEntry, uint32_t uBuild) {
    if (pEntry == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    if (pEntry->uMaxBuild != 0) {
        if (pEntry->uMaxBuild < uBuild) {
            return 0;
        }
        UPDT_LOG("execute hook action for version: %d", static_cast<int>(pEntry->uMaxBuild));
    }
    const int result = UPDTHookRunAction(pEntry->pfnAction);
    if (result != 0) {
        UPDT_LOG("failed to execute action: %d", static_cast<int>(pEntry->uMaxBuild));
    }
    return result;
}

}  // extern "C"
