// Running a shell command of the run: 0 only when it exited with status 0.
#include <cstdlib>
#include <sys/wait.h>

#include "updater_internal.h"

extern "C" {

int UPDTExecute(const char *szCommand) {
    if (szCommand == nullptr) {
        return -1;
    }
    const int status = std::system(szCommand);
    if (status == -1) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                 szCommand, -1);
        return -1;
    }
    // A command killed by a signal did not succeed, whatever its status bits read.
    if (WIFSIGNALED(status)) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                 szCommand, 128 + WTERMSIG(status));
        return -1;
    }
    const int exitValue = status / 256;
    if (exitValue == 0) {
        return 0;
    }
    UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
             szCommand, exitValue);
    return -1;
}

void UPDTPostActionDone(void) {}

}  // extern "C"
