// Mount directories by prefix and read-write state, in mount table order.
#include <cstring>
#include <vector>

#include "vexo_files.hpp"
#include "vexodev.h"

namespace {

bool Passes(const FS_PATH_FILTER *filter, const vexo::MountEntry &entry) {
    if (filter == nullptr) {
        return true;
    }
    if (filter->szPrefix != nullptr &&
        std::strncmp(entry.dir.c_str(), filter->szPrefix, std::strlen(filter->szPrefix)) != 0) {
        return false;
    }
    if (filter->flags == 0) {
        return true;
    }
    const char *opts = entry.options.c_str();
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
    // Read as the kernel writes it (a blank or a vertical tab in a directory's name is part of
    // the name).
    std::vector<vexo::MountEntry> table;
    if (vexo::ReadMountList("/proc/mounts", &table) != 0) {
        KOVAC_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    for (const vexo::MountEntry &entry : table) {
        if (entry.type == "aufs" || !Passes(pFilter, entry)) {
            continue;
        }
        // A list that silently lost a directory would be taken as complete.
        if (KOVACSzListAppend(ppList, entry.dir.c_str()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
