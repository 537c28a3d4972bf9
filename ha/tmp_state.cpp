// What the cluster client accepts from /tmp, where every user may create names.
#include <sys/stat.h>

#include "ha_internal.h"

namespace ha::detail {

bool TmpDirTrusted(const char *szPath) {
    struct stat st {};
    return szPath != nullptr && ::lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace ha::detail
