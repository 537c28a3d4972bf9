// The appliance's high-availability cluster client: is the cluster running here, is this
// node the active one, and the cluster client's log line.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <syslog.h>

// ---- Marker files and configuration keys of the running and active tests ----------------
// The cluster runs here (a regular file; written outside this system). Wins over the rest.
inline constexpr char SZF_HA_RUNNING[] = "/tmp/.ha.running";
// The cluster was found not to run: later tests answer 0 at once until it is removed.
inline constexpr char SZF_HA_NOT_RUNNING[] = "/tmp/.ha.not.running";
// This node holds the active role (a regular file; written outside this system).
inline constexpr char SZF_HA_ROLE_ACTIVE[] = "/tmp/ha_role_active";
inline constexpr char SZF_HA_DEFAULT_INFO[] = "/etc.defaults/vexoinfo.conf";
inline constexpr char SZK_HA_SUPPORT[] = "support_ha";  // in SZF_HA_DEFAULT_INFO
inline constexpr char SZF_HA_INFO[] = "/etc/vexoinfo.conf";
inline constexpr char SZK_HA_RUN[] = "runha";  // in SZF_HA_INFO

extern "C" {

// ---- Cluster running and active tests and the cluster log line ---------------------------
// 1 when the cluster runs on this machine, else 0. Never fails, never records an error.
int HAIsRunning(void);
// 1 when the cluster runs and this node holds the active role, else 0.
int HAIsActiveRole(void);
// One line to the system log under the program's name with its pid, facility user. The
// format is the whole line, "[HA-%s] %s:%d: " prefix included: use HA_LOG.
void HALogPrint(int priority, const char *szFormat, ...) __attribute__((format(printf, 2, 3)));

}  // extern "C"

// ---- Cluster resource locks ---------------------------------------------------------------
// One lock file per kind of cluster operation, in a directory only root may write.
inline constexpr char SZD_HA_LOCK[] = "/tmp/ha/";
enum {
    HA_LOCK_SPACE = 0,
    HA_LOCK_HDINFO_SET = 1,
    HA_LOCK_MDINFO_SET = 2,
    HA_LOCK_IFINFO_SET = 3,
    HA_LOCK_NODEINFO_SET = 4,
    HA_LOCK_UPGRADE = 5,
    HA_LOCK_VEXOLOG_SEND = 6,
    HA_LOCK_SPACE_CHECK_TASK = 7,
    HA_LOCK_LOAD_OVERVIEW = 8,
    HA_LOCK_LOAD_SPACE = 9,
    HA_LOCK_CRM_OPERATION = 10,  // held by every change of resources and constraints
    HA_LOCK_DISK_INFO = 11,
    HA_LOCK_HB_OPERATION = 12,
    HA_LOCK_USER_ACTION_IMPACT_CONF = 13,
};
typedef int HA_LOCK_TYPE;

extern "C" {

// Takes the exclusive lock of type on a stream kept in *ppLock: retry + 1 attempts, one
// second apart (a negative retry never gives up). 0 with *ppLock holding the stream; -1 with
// *ppLock NULL. A stream already in the slot is released first.
int HAResourceLock(FILE **ppLock, HA_LOCK_TYPE type, int retry);
// Releases the lock in *ppLock and closes its stream: 0, *ppLock NULL. -1 when there is none.
int HAResourceUnlock(FILE **ppLock);

}  // extern "C"

// ---- Cluster daemons, state and binding progress -------------------------------------------
inline constexpr char SZF_HA_COROSYNC_PID[] = "/var/run/corosync.pid";
inline constexpr char SZF_HA_PACEMAKER_PID[] = "/var/run/pacemaker.pid";
// Binding and unbinding progress: keys "BINDING" and "UNBINDING", values key="N".
inline constexpr char SZF_HA_STATUS[] = "/tmp/.ha.status";
inline constexpr char SZK_HA_BINDING[] = "BINDING";
inline constexpr char SZK_HA_UNBINDING[] = "UNBINDING";
// The binding procedure's "done" step: any other BINDING value is a binding under way.
inline constexpr int HA_BINDING_DONE = 7;
inline constexpr char SZF_HA_PASSIVE_BINDING[] = "/tmp/.ha_passive_is_binding";
// The cluster's own addresses, one a line.
inline constexpr char SZF_HA_IP_LOCAL[] = "/var/lib/ha//ip.local";
inline constexpr char SZF_HA_IP_REMOTE[] = "/var/lib/ha//ip.remote";
// The cluster tools' environment.
inline constexpr char SZ_HA_PATH_SBIN[] = "/var/packages/Twinmere/target/sbin:";
inline constexpr char SZ_HA_PATH_BIN[] = "/var/packages/Twinmere/target/usr/bin:";
inline constexpr char SZ_HA_PATH_LOCAL[] = ":/usr/local/bin";
inline constexpr char SZ_HA_OCF_ROOT[] = "/var/packages/Twinmere/target/lib/ocf/";

// The interface slots of the cluster configuration.
inline constexpr int HA_IF_SLOTS = 12;

// One enabled interface of the cluster configuration.
typedef struct _tag_HA_IF_INFO_ {
    char szName[16];
    char szAddress[20];
    char szNetmask[20];
    int32_t reserved;  // left zero
} HA_IF_INFO;
static_assert(sizeof(HA_IF_INFO) == 60);
static_assert(offsetof(HA_IF_INFO, szAddress) == 16 && offsetof(HA_IF_INFO, szNetmask) == 36 &&
              offsetof(HA_IF_INFO, reserved) == 56);

extern "C" {

// 1 when the daemon named in its pid file is alive, else 0.
int HAIsCorosyncRunning(void);
int HAIsPacemakerRunning(void);
// 1 when Corosync and Pacemaker are both alive, else 0.
int HAIsClusterRunning(void);
// Fills records[0..] with the enabled interfaces, each slot's plain interface before its bond;
// count must be HA_IF_SLOTS. The number filled (at most HA_IF_SLOTS), -1 on bad arguments.
int HAConfIfListGet(HA_IF_INFO *pRecords, int count);
// Progress of binding and unbinding in SZF_HA_STATUS: 0, or -1 (the progress is then 0).
int HABindingProgressGet(int *pProgress);
int HABindingProgressSet(int progress);
int HAUnbindingProgressGet(int *pProgress);
int HAUnbindingProgressSet(int progress);
// 1 when this node is the passive side of a binding in progress, else 0.
int HAIsPassiveBinding(void);
// 1 when the cluster runs and the address is one of the cluster's own, else 0.
int HAIsHaIp(const char *szAddress);
// PATH with the cluster package's tool directories, and OCF_ROOT: 0, or -1.
int HASetEnv(void);
// Takes the first line (line end included, cut to size - 1) off the file at path: 0 (also
// for an empty file, the buffer then untouched), -1 on failure (the file untouched).
int HAFilePopFirstLine(const char *szPath, char *szBuffer, int cbSize);

}  // extern "C"
