// What the cluster client accepts from /tmp, where every user may create names.
#include "ha_internal.h"
#include "vexo_files.hpp"

namespace ha::detail {

bool TmpDirTrusted(const char *szPath) {
    // Walked from "/" without following a link: only the sticky /tmp above it may be
    // writable by others.
    return szPath != nullptr && vexo::DirIsRootOnly(szPath, vexo::kStickyAbove);
}

}  // namespace ha::detail
