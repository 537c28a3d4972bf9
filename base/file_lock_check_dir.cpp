// Makes sure every lock file of the table exists as a regular file.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kovac.h"
#include "vexo_owners.hpp"

namespace {

bool IsRegularFile(const char *szPath) {
    struct stat st {};
    return ::lstat(szPath, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int KOVACFileLockCheckDir(void) {
    for (const LOCK_TABLE_ENTRY *row = KOVACFileLockTableGet(); row->uBit != 0; ++row) {
        if (IsRegularFile(row->szPath)) {
            continue;
        }
        // A new file only: whatever else stands at the name (a link, a directory) is left
        // alone and makes the locks fail.
        vexo::UniqueFd fd(
            ::open(row->szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
        if (!fd) {
            // Another process may have created it in the meantime.
            if (errno == EEXIST && IsRegularFile(row->szPath)) {
                continue;
            }
            KOVAC_ERR_SET(0x0900);
            return -1;
        }
        if (::fchmod(fd.get(), 0444) != 0) {
            KOVAC_LOG(LOG_ERR, "fchmod failed, %m");
        }
    }
    return 0;
}
