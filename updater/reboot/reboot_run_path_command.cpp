// The copy and link commands of the reboot replacement, and how their results take the place
// of a program under /sbin without a moment in which the name is missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reboot_internal.h"
#include "vexo_files.hpp"

int updt::RunPathCommand(const char *szCommand, const char *szSource, const char *szTarget) {
    const std::string command =
        std::string(szCommand) + " " + ShellQuote(szSource) + " " + ShellQuote(szTarget);
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string updt::RebootTempName(const char *szTarget) {
    return std::string(szTarget) + ".tmp";
}

// A leftover of a run cut off is replaced; a regular file is on the disk whole before it can
// take a name.
int updt::MakeBeside(const char *szCommand, const char *szSource, const char *szTarget) {
    const std::string temp = RebootTempName(szTarget);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    const int status = RunPathCommand(szCommand, szSource, temp.c_str());
    struct stat st {};
    bool ok = status == 0 && ::lstat(temp.c_str(), &st) == 0;
    if (ok && S_ISREG(st.st_mode)) {
        const vexo::UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ok = fd && ::fsync(fd.get()) == 0;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return status != 0 ? status : -1;
    }
    return 0;
}

int updt::TakeName(const char *szTarget) {
    const std::string temp = RebootTempName(szTarget);
    if (std::rename(temp.c_str(), szTarget) != 0) {
        ::unlink(temp.c_str());
        return -1;
    }
    return 0;
}

int updt::CopyInPlace(const char *szSource, const char *szTarget) {
    const int status = MakeBeside("/bin/cp -af", szSource, szTarget);
    return status != 0 ? status : TakeName(szTarget);
}

int updt::LinkInPlace(const char *szLinkTarget, const char *szLink) {
    const int status = MakeBeside("/bin/ln -s", szLinkTarget, szLink);
    return status != 0 ? status : TakeName(szLink);
}

void updt::SyncSbin() { (void)vexo::SyncParentDir("/sbin/reboot"); }
