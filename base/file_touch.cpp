// Making sure an empty marker file exists, without ever truncating or following a link:
// root touches fixed names in /tmp, where anyone may have planted a link or a device.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "kovac.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

extern "C" {

int KOVACFileTouch(const char *path) {
    if (path == nullptr) {
        KOVAC_LOG(LOG_ERR, "Bad parameters");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    // A name in a directory others may write (/tmp) is root's marker only as root's own
    // file: whatever another user put there goes, and root's own file is made.
    if (vexo::OthersMayWrite(vexo::ParentDir(path).c_str())) {
        if (vexo::UniqueFd(vexo::TakeBackFixedName(path, O_RDONLY, 0644))) {
            return 0;
        }
        KOVAC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    // O_EXCL creates only a new file and never follows a link in the last component; an
    // existing object is then examined without opening it (no device is ever opened).
    for (int attempt = 0; attempt < 2; ++attempt) {
        vexo::UniqueFd fd(::open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) {
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
        struct stat st;
        if (::lstat(path, &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                return 0;
            }
            errno = EEXIST;
            break;
        }
        if (errno != ENOENT) {
            break;
        }
        // Removed between the two calls: try once more.
    }
    KOVAC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
    return -1;
}

}  // extern "C"
