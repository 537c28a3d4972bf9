// Mount directories by prefix and read-write state, in mount table order.
#include <cstring>
#include <mntent.h>

#include "vexodev.h"
#include "vexo_owners.hpp"

namespace {

using MountTable = vexo::UniqueHandle<FILE, endmntent>;

bool Passes(const FS_PATH_FILTER *filter, const struct mntent &entry) {
    if (filter == nullptr) {
        return true;
    }
    if (filter->szPrefix != nullptr &&
        std::strncmp(entry.mnt_dir, filter->szPrefix, std::strlen(filter->szPrefix)) != 0) {
        return false;
    }
    if (filter->flags == 0) {
        return true;
    }
    const char *opts = entry.mnt_opts != nullptr ? entry.mnt_opts : "";
    return (std::strncmp(opts, "ro", 2) == 0 && (filter->flags & 2) != 0) ||
           (std::strncmp(opts, "rw", 2) == 0 && (filter->flags & 1) != 0);
}

}  // namespace

extern "C" {

int VEXOFSPathEnum(const FS_PATH_FILTER *pFilter, SZLIST **ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        KOVAC_LOG(LOG_DEBUG, "bad parameter");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    MountTable table(setmntent("/proc/mounts", "r"));
    if (!table) {
        KOVAC_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    struct mntent entry;
    char buffer[4096];
    while (getmntent_r(table.get(), &entry, buffer, sizeof(buffer)) != nullptr) {
        if (entry.mnt_type != nullptr && std::strcmp(entry.mnt_type, "aufs") == 0) {
            continue;
        }
        if (!Passes(pFilter, entry)) {
            continue;
        }
        // A list that silently lost a directory would be taken as complete.
        if (KOVACSzListAppend(ppList, entry.mnt_dir) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
