// What the cluster client accepts from /tmp, where every user may create names.
#include "ha_internal.h"
#include "vexo_files.hpp"

namespace ha::detail {

bool TmpDirTrusted(const char *szPath) {
    // Another user's mount at the name goes first, never asked anything. Then walked from
    // "/" without following a link, each part's owner as the kernel knows it: only the sticky
    // /tmp above it may be writable by others.
    return szPath != nullptr && vexo::ClearFixedName(szPath) == 0 &&
           vexo::DirIsRootOnly(szPath, vexo::kStickyAbove);
}

}  // namespace ha::detail
