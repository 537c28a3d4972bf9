// The appliance's high-availability cluster client: is the cluster running here, is this
// node the active one, and the cluster client's log line.
#pragma once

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
