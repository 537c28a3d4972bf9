// Listing a directory's subdirectories and regular files, with a name filter.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "kovac.h"
#include "vexo_owners.hpp"

extern "C" {

int KOVACFileEnumDir(const char *directory, const char *pattern, SZLIST **list, int flags) {
    KOVAC_CHECK_ARG(((void *)0) != directory && ((void *)0) != list && ((void *)0) != *list &&
                        flags >= 0,
                    -1);
    vexo::UniqueDir dir(::opendir(directory));
    if (!dir) {
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    int kinds = flags & 0xC0;
    if (kinds == 0) {
        kinds = 0xC0;
    }
    while (const struct dirent *entry = ::readdir(dir.get())) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        // Status relative to the open directory, following links: no path length limit.
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), name, &st, 0) != 0) {
            continue;
        }
        const bool keep = ((kinds & 0x40) != 0 && S_ISDIR(st.st_mode)) ||
                          ((kinds & 0x80) != 0 && S_ISREG(st.st_mode));
        if (!keep || (pattern != nullptr && KOVACFileLineMatch(name, pattern, flags) != 1)) {
            continue;
        }
        // A name that cannot be added fails the call: a shorter list must not pass for whole.
        if (KOVACSzListAppend(list, name) < 0) {
            return -1;
        }
    }
    return (*list)->nItem;
}

}  // extern "C"
