// The pre- and post-update hooks (-k pre, -k post): the two tables and their walk.
#include <cstdlib>

#include "hooks.h"
#include "updater_internal.h"

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";

// In the order in which they run; each ends with an all-zero row.
constexpr HOOK_ENTRY kPreHooks[] = {
    {0, UPDTHookNoopPre, HOOK_TYPE_HARD},
    {0, UPDTHookHAPre, HOOK_TYPE_HARD},
    {23722, UpdateVexoPKIVaultKey, HOOK_TYPE_SOFT},
    {0, nullptr, 0},
};

constexpr HOOK_ENTRY kPostHooks[] = {
    {0, UPDTHookNoopPost, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

}  // namespace

extern "C" {

int UPDTHookNoopPre(void) { return 0; }

int UPDTHookNoopPost(void) { return 0; }

int UPDTRunHooks(int nKind) {
    // An unreadable or absent build number is build 0: every hook then runs.
    char szBuild[16] = {};
    if (KOVACFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        UPDT_LOG("Failed to get buildnum from %s", kVersionFile);
    }
    const auto uBuild = static_cast<uint32_t>(std::strtol(szBuild, nullptr, 10));

    if (nKind == HOOK_KIND_PRE) {
        for (const HOOK_ENTRY *p = kPreHooks; p->pfnAction != nullptr; ++p) {
            const int result = UPDTHookExecute(p, uBuild);
            if (result != 0 && p->uType == HOOK_TYPE_HARD) {
                UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        }
        return 0;
    }
    for (const HOOK_ENTRY *p = kPostHooks; p->pfnAction != nullptr; ++p) {
        const int result = UPDTHookExecute(p, uBuild);
        if (result != 0) {
            UPDT_LOG("post-hook of version %d failed, err=%d", static_cast<int>(p->uMaxBuild),
                     result);
        }
    }
    return 0;
}

}  // extern "C"
