// Unmounting a mount point of the run through the shell.
#include <cstdlib>
#include <sys/wait.h>

#include "updater_internal.h"

extern "C" {

int UPDTUmount(const char *szMountPoint) {
    char szCommand[1024];
    updt::Format(szCommand, "%s %s",
                 gUpdt.isNetworkInstall != 0 ? "/bin/umount -f" : "/bin/umount -R",
                 updt::ShellQuote(szMountPoint).c_str());
    const int status = std::system(szCommand);
    return status == -1 ? 255 : (status >> 8) & 0xFF;
}

}  // extern "C"
