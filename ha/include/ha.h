// The appliance's high-availability cluster client: is the cluster running here, is this
// node the active one, and the cluster client's log line.
#pragma once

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
