// The copy and link commands of the reboot replacement.
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "reboot_internal.h"

int updt::RunPathCommand(const char *szCommand, const char *szSource, const char *szTarget) {
    const std::string command =
        std::string(szCommand) + " " + ShellQuote(szSource) + " " + ShellQuote(szTarget);
    const int status = std::system(command.c_str());
    // Returns -1 when the shell could not be run or the command did not exit normally, such as
    // when a signal killed it; otherwise returns the command's own exit code, such as 1 from a
    // failed ln.
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
