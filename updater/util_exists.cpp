// Whether a name stands in the filesystem.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater_internal.h"

namespace updt {

bool Exists(const char *szPath) {
    struct stat st {};
    return ::lstat(szPath, &st) == 0;
}

}  // namespace updt
