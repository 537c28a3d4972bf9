// Is the calling process a storage web-API worker on a running cluster? Such workers are
// recognised by the start of their command line.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace {
constexpr char kStorageCgi[] = "vexoscgi_VEXO.Storage.CGI.";
constexpr char kCoreStorage[] = "vexoscgi_VEXO.Core.Storage.";
}  // namespace

extern "C" int HACheckIfChangePriority(void) {
    if (HAIsRunning() == 0) {
        return 0;
    }
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/%d/cmdline", static_cast<int>(::getpid()));
    const vexo::UniqueFile file(std::fopen(szPath, "re"));
    if (!file) {
        HA_LOG(LOG_ERR, "Failed to open %s", szPath);
        return 0;
    }
    // The arguments are separated by zero bytes: only the first one takes part.
    char szLine[1024] = {};
    if (std::fgets(szLine, sizeof szLine, file.get()) == nullptr) {
        HA_LOG(LOG_ERR, "Failed to get cmdline");
        return 0;
    }
    return std::strncmp(szLine, kStorageCgi, sizeof kStorageCgi - 1) == 0 ||
                   std::strncmp(szLine, kCoreStorage, sizeof kCoreStorage - 1) == 0
               ? 1
               : 0;
}
