// The update hooks (-k pre, -k post): the hook tables, their runner and the actions of the
// pre-update table.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// An action of a hook: 0 for success, anything else for failure.
typedef int (*HOOK_ACTION)(void);

// One row of a hook table; a row without an action ends the table.
typedef struct _tag_HOOK_ENTRY_ {
    uint32_t uMaxBuild;     // runs on installed builds up to this one; 0: on every build
    HOOK_ACTION pfnAction;
    uint32_t uType;         // HOOK_TYPE_*
} HOOK_ENTRY;

enum {
    HOOK_TYPE_SOFT = 1,  // a failure is only logged
    HOOK_TYPE_HARD = 2,  // a failure stops the pre-update hooks and is their exit status
};

enum {
    HOOK_KIND_POST = 0,
    HOOK_KIND_PRE = 1,
};

int UPDTRunHooks(int nKind);
// Runs one row when it applies to the build: 0 when skipped or done, else the action's result.
int UPDTHookExecute(const HOOK_ENTRY *pEntry, uint32_t uBuild);
// Runs the action in a child of its own: the child's exit status, -1 when there is no child.
int UPDTHookRunAction(HOOK_ACTION pfnAction);
int UPDTHookNoopPre(void);
int UPDTHookNoopPost(void);

// On the active node of a healthy cluster: teaches the cluster's message handler the message
// "UPDT_PRE", copies it to the peer and sends the peer that message. 0 or -1.
int UPDTHookHAPre(void);
// Re-keys the device-bound key vault from the older key derivation to the current one. 0 or -1.
int UpdateVexoPKIVaultKey(void);

}  // extern "C"

// The cluster's message handler script, its new branch and the tools the cluster action runs.
inline constexpr char SZF_HA_HANDLER[] = "/tmp/ha/handle_ais.sh";
inline constexpr char SZD_HA_HANDLER[] = "/tmp/ha";
inline constexpr char SZF_HA_TOOL[] = "/usr/vexo/vexoha/sbin/vexoha";
inline constexpr char SZF_HA_PACKAGE_INFO[] = "/var/packages/Twinmere/INFO";
inline constexpr char SZF_SED[] = "/bin/sed";
inline constexpr char SZF_SH[] = "/bin/sh";
inline constexpr char SZF_RSYNC[] = "/usr/bin/rsync";
inline constexpr char SZF_RSYNC_PASSWORD[] = "/zbh/kbze/ywtxdp/dje/fcclukwl/vdtya.dd";
inline constexpr char SZF_CRM_NODE[] = "/bin/crm_node";
extern const char SZ_HA_HANDLER_INSERTION[];
