// The appliance's high-availability cluster client: is the cluster running here, is this
// node the active one, the cluster client's log line, the priority boost of storage web-API
// workers, its utilities, the cluster configuration (single keys with their cache, the whole
// record) and the cluster's serial number.
#pragma once

#include <climits>
#include <cstddef>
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

// ---- Cluster configuration keys, get and set with the cache -----------------------------
inline constexpr char SZF_HA_CONF[] = "/usr/vexo/etc/packages/Twinmere/ha.conf";
// Copies of the values already read (never the corosync key); lost at reboot.
inline constexpr char SZF_HA_CONF_CACHE[] = "/tmp/.ha.conf";
// The package's default configuration, for the reset.
inline constexpr char SZF_HA_CONF_DEFAULT[] = "/var/packages/Twinmere/target/etc/ha.conf";
// Key names are built in 32 bytes, values travel in 1024.
inline constexpr int HA_CONF_KEY_BYTES = 32;
inline constexpr int HA_CONF_VALUE_BYTES = 1024;
// The per-interface keys have one slot for each interface number 0 to 11.
inline constexpr int HA_CONF_IF_SLOTS = 12;

// A setting of ha.conf. 0 to 29 plain keys, 30 to 40 per-interface keys (the name followed
// by the slot), 41 to 48 virtual: this node's or the peer's setting, mapped to the host0 or
// host1 key by this machine's host name.
typedef enum {
    HA_CONF_DRBD_IF = 0,
    HA_CONF_DRBD_IF_ORIGIN = 1,
    HA_CONF_DRBD_IP0 = 2,
    HA_CONF_DRBD_IP1 = 3,
    HA_CONF_DRBD_NETMASK = 4,
    HA_CONF_DRBD_BOND_MODE_ORIGIN = 5,
    HA_CONF_DRBD_MTU_ORIGIN = 6,
    HA_CONF_HOST0 = 7,
    HA_CONF_HOST1 = 8,
    HA_CONF_IP0 = 9,
    HA_CONF_IP1 = 10,
    HA_CONF_PING_SERV_IP = 11,
    HA_CONF_COROSYNC_KEY = 12,  // never cached
    HA_CONF_HA_SN = 13,
    HA_CONF_HA_SN_CUSTOM = 14,
    HA_CONF_HA_MODEL = 15,
    HA_CONF_HA_UNIQUE = 16,
    HA_CONF_HA_HOSTNAME = 17,
    HA_CONF_HA_IF_MAIN = 18,
    HA_CONF_HA_GATEWAY = 19,
    HA_CONF_BEGIN_TIME = 20,
    HA_CONF_IS_HYBRID = 21,
    HA_CONF_MODEL_GROUP = 22,
    HA_CONF_MODEL0 = 23,
    HA_CONF_MODEL1 = 24,
    HA_CONF_MAXDISKS0 = 25,
    HA_CONF_MAXDISKS1 = 26,
    HA_CONF_SN0 = 27,
    HA_CONF_SN1 = 28,
    HA_CONF_LAN_NUM = 29,
    HA_CONF_HA_IF = 30,  // the per-interface keys
    HA_CONF_HA_IP = 31,
    HA_CONF_HA_NETMASK = 32,
    HA_CONF_HA_IF_ENABLED = 33,
    HA_CONF_HA_BOND_IF = 34,
    HA_CONF_HA_BOND_IP = 35,
    HA_CONF_HA_BOND_NETMASK = 36,
    HA_CONF_HA_BOND_IF_ENABLED = 37,
    HA_CONF_HA_MAC = 38,
    HA_CONF_MAC0 = 39,
    HA_CONF_MAC1 = 40,
    HA_CONF_LOCAL_DRBD_IP = 41,  // the virtual types
    HA_CONF_REMOTE_DRBD_IP = 42,
    HA_CONF_LOCAL_HOST = 43,
    HA_CONF_REMOTE_HOST = 44,
    HA_CONF_LOCAL_IP = 45,
    HA_CONF_REMOTE_IP = 46,
    HA_CONF_LOCAL_MAC = 47,
    HA_CONF_REMOTE_MAC = 48,
    HA_CONF_NONE = 49,
} HA_CONF_TYPE;

// A node as the node-status functions name it.
typedef enum {
    HA_NODE_LOCAL = 1,
    HA_NODE_REMOTE = 2,
    HA_NODE_HOST0 = 3,
    HA_NODE_HOST1 = 4,
} HA_NODE_TYPE;

// 1 with the key of a real type (and, for a per-interface type, its slot) in 32 bytes; 0
// for a type or slot outside the tables.
int HAConfKeyNameGet(int type, int index, char *szName);
// 1 with the value of key in 1024 bytes when the file holds it; 0 otherwise.
int HAConfFileValueGet(const char *szPath, const char *szKey, char *szValue);
// The conf type of a node's host name; HA_CONF_NONE for an unknown node.
int HAConfTypeOfNodeType(int nodeType);
// 0 when this machine is host0, 1 when it is not, -1 on failure.
int HAGetHostDirection(void);
// 1 with the real type of a type stored in *pReal; 0 on failure.
int HAConfTypeMap(int type, int *pReal);
// 0 with the value in szBuffer (cut to cbSize - 1 characters), -1 on failure. Read through
// the cache.
int HAConfGet(int type, int index, char *szBuffer, int cbSize);
// 0 when ha.conf (and the cache, for a cacheable type) holds the value, -1 on failure. A
// value with a line end in it is refused.
int HAConfSet(int type, int index, const char *szValue);

// ---- Whole-file cluster configuration record and reset ----------------------------------
// The whole of ha.conf, each field a terminated text named after its key; the per-interface
// families hold one field per slot. In this order: the plain keys of types 20 to 29 follow
// the families.
typedef struct _tag_HA_CONF_ {
    char drbd_if[16];
    char drbd_if_origin[16];
    char drbd_ip0[20];
    char drbd_ip1[20];
    char drbd_netmask[20];
    char drbd_bond_mode_origin[2];
    char drbd_mtu_origin[6];
    char host0[64];
    char host1[64];
    char ip0[20];
    char ip1[20];
    char ping_serv_ip[20];
    char corosync_key[10];
    char ha_sn[36];
    char ha_sn_custom[32];
    char ha_model[16];
    char ha_unique[64];
    char ha_hostname[64];
    char ha_if_main[16];
    char ha_gateway[20];
    char ha_if[HA_CONF_IF_SLOTS][16];
    char ha_ip[HA_CONF_IF_SLOTS][20];
    char ha_netmask[HA_CONF_IF_SLOTS][20];
    char ha_if_enabled[HA_CONF_IF_SLOTS][8];
    char ha_bond_if[HA_CONF_IF_SLOTS][16];
    char ha_bond_ip[HA_CONF_IF_SLOTS][20];
    char ha_bond_netmask[HA_CONF_IF_SLOTS][20];
    char ha_bond_if_enabled[HA_CONF_IF_SLOTS][8];
    char ha_mac_[HA_CONF_IF_SLOTS][18];
    char mac0_[HA_CONF_IF_SLOTS][18];
    char mac1_[HA_CONF_IF_SLOTS][18];
    char begin_time[32];
    char is_hybrid[8];
    char model_group[16];
    char model0[64];
    char model1[64];
    char maxdisks0[4];
    char maxdisks1[4];
    char sn0[16];
    char sn1[16];
    char lan_num[8];
} HA_CONF;

// 0 when at least one key of ha.conf was copied into the record (fields of absent keys keep
// what they held), -1 when none was or the record is NULL.
int HAConfLoadAll(HA_CONF *pConf);
// 0 when every key but the corosync key was written to ha.conf as key="value", -1 on failure.
int HAConfSaveAll(const HA_CONF *pConf);
// 0 when the key of a real type (and slot) was set to the value in the caller's hash (which
// may move), -1 on failure.
int HAConfHashSet(SZHASH **ppHash, int type, const char *szValue, int index);
// 0 when ha.conf was rewritten with the hash's keys (the hash is consumed) and the cache
// removed, -1 on failure.
int HAConfHashSave(SZHASH *pHash);
// 0 when ha.conf was replaced by the package's default, or, without one, every value in it
// blanked; -1 on failure.
int HAConfReset(void);

// ---- Cluster serial number ---------------------------------------------------------------
// The cluster's serial number (kind 0) or custom serial number (any other kind) into
// szSerial: 0 when it holds the number, or has been zeroed because the device's own number,
// taken when the configuration holds none, does not fit (0x0D00); -1 on failure.
int HAGetSN(int kind, char *szSerial, unsigned cbSize);

}  // extern "C"

// The record is the same on every architecture: character fields only, in this order.
static_assert(sizeof(HA_CONF) == 2962);
static_assert(offsetof(HA_CONF, drbd_bond_mode_origin) == 92);
static_assert(offsetof(HA_CONF, host0) == 100);
static_assert(offsetof(HA_CONF, corosync_key) == 288);
static_assert(offsetof(HA_CONF, ha_sn) == 298);
static_assert(offsetof(HA_CONF, ha_gateway) == 526);
static_assert(offsetof(HA_CONF, ha_if) == 546);
static_assert(offsetof(HA_CONF, ha_ip) == 738);
static_assert(offsetof(HA_CONF, ha_if_enabled) == 1218);
static_assert(offsetof(HA_CONF, ha_bond_if) == 1314);
static_assert(offsetof(HA_CONF, ha_bond_if_enabled) == 1986);
static_assert(offsetof(HA_CONF, ha_mac_) == 2082);
static_assert(offsetof(HA_CONF, mac0_) == 2298);
static_assert(offsetof(HA_CONF, mac1_) == 2514);
static_assert(offsetof(HA_CONF, begin_time) == 2730);
static_assert(offsetof(HA_CONF, maxdisks0) == 2914);
static_assert(offsetof(HA_CONF, lan_num) == 2954);

// The formatted text, cut to 4095 characters.
std::string HAStringFormat(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
// HAGetLocalHostname as a string; empty on failure.
std::string HAGetLocalHostnameString(void);
