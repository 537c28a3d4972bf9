// The appliance's high-availability cluster client: is the cluster running here, is this
// node the active one, the cluster client's log line, the priority boost of storage web-API
// workers, its utilities, the cluster configuration (single keys with their cache, the whole
// record) and the cluster's serial number.
#pragma once

#include <climits>
#include <syslog.h>

#include <string>

#include "kovac.h"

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

// ---- Priority boost for storage web-API workers -----------------------------------------
// A saved niceness or OOM value that could not be read: it is neither raised nor restored.
// (A saved I/O priority that could not be read is negative.)
inline constexpr int HA_PRIORITY_UNSET = INT_MIN;
// What a boosted worker runs with: niceness, I/O priority (real-time class, level 0), OOM
// score adjustment and the older OOM adjustment.
inline constexpr int HA_BOOST_NICE = -15;
inline constexpr int HA_BOOST_IOPRIO = 8192;
inline constexpr int HA_BOOST_OOM_SCORE_ADJ = -900;
inline constexpr int HA_BOOST_OOM_ADJ = -13;

// 1 when the cluster runs and the calling process is a storage web-API worker, else 0.
int HACheckIfChangePriority(void);
// The calling process's niceness, I/O priority and one of its two OOM values: 1 when an OOM
// value was read, else 0 (0x0D00 for a NULL pointer, 0x0A00 when neither OOM file reads).
int HAGetPriority(int *pNice, int *pIoprio, int *pOomScoreAdj, int *pOomAdj);
// Puts the values in place; unset values are left alone. Failures only go to the error slot.
void HASetPriority(int nice, int ioprio, int oomScoreAdj, int oomAdj);

// ---- Cluster utilities ------------------------------------------------------------------
// The host name the cluster knows this machine by; the first of the two that opens.
inline constexpr char SZF_HA_HOSTNAME_ORIGINAL_TMP[] = "/tmp/.ha.hostname.original";
inline constexpr char SZF_HA_HOSTNAME_ORIGINAL[] = "/var/lib/ha/ha.hostname.original";
inline constexpr char SZF_HA_SAFEMODE[] = "/var/lib/ha/ha.safemode.info";
// Host names travel in 64 bytes.
inline constexpr int HA_HOSTNAME_BYTES = 64;

// The kind of a network interface, told by the start of its name.
typedef enum {
    HA_IF_KIND_ETH = 0,       // "eth"
    HA_IF_KIND_BOND = 1,      // "bond"
    HA_IF_KIND_OVS_ETH = 2,   // "ovs_eth"
    HA_IF_KIND_OVS_BOND = 3,  // "ovs_bond"
    HA_IF_KIND_OTHER = 4,
} HA_IF_KIND;

// vsnprintf into cbSize bytes: the length, or -1 when the text was cut, formatting failed or
// the size is negative.
int HASnprintf(char *szBuffer, int cbSize, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));
// 1 with the cluster's name of this machine in 64 bytes, 0 when the system host name is
// empty, -1 on failure. A name from a host-name file keeps its line end.
int HAGetLocalHostname(char *szHostname);
// 1 with the system host name cut at its first dot (64 bytes), 0 when it is empty, -1 on
// failure (0x0D00, 0x0400 host lock, 0x8100 gethostname).
int HANetLnxGetHostname(char *szHostname);
// The HA_IF_KIND of an interface name (0x0D00 and HA_IF_KIND_OTHER for NULL).
int HAIfKindGet(const char *szName);
// 0 with the kind in rgResult[0] and the slot number (two digits at most) in rgResult[1].
int HAIfParse(const char *szName, int rgResult[2]);
// 0 with the target of /proc/<pid>/exe in szBuffer, terminated (cut to cbSize - 1).
int HAGetExePath(int pid, char *szBuffer, int cbSize);
// 1 when the cluster runs and the safe-mode marker is a regular file, else 0.
int HAIsSafeMode(void);
// 1 when a line of the file, trimmed of blanks, tabs and line ends, equals szText; else 0.
int HAFileHasLine(const char *szPath, const char *szText);

}  // extern "C"

// The formatted text, cut to 4095 characters.
std::string HAStringFormat(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
// HAGetLocalHostname as a string; empty on failure.
std::string HAGetLocalHostnameString(void);
