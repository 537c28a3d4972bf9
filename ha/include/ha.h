// The appliance's high-availability cluster client: is the cluster running here, is this
// node the active one, the cluster client's log line, the priority boost of storage web-API
// workers, its utilities, the cluster configuration (single keys with their cache, the whole
// record, host and interface settings), the cluster's serial number, resource locks,
// daemons and binding state, the cluster tools, resources and constraints, node membership,
// standby and unbind, and node status.
#pragma once

#include <climits>
#include <cstddef>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <syslog.h>

#include <set>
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
// Held exclusively (flock) by every writer of ha.conf and the cache and by the cache fill.
inline constexpr char SZF_HA_CONF_LOCK[] = "/run/ha.conf.lock";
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

// ---- Host and interface configuration -----------------------------------------------------
// What HAConfGetIfInfo reads of an interface slot.
enum {
    HA_IF_INFO_NAME = 0,
    HA_IF_INFO_ADDRESS = 1,
    HA_IF_INFO_NETMASK = 2,
    HA_IF_INFO_ENABLED = 3,  // "true" or "false"
};
// Interface names, as the kernel holds them, with their terminator.
inline constexpr int HA_IF_NAME_BYTES = 16;

// Each returns 0, or -1 after its log line. The heartbeat interface.
int HAConfGetHeartbeatIf(char *szBuffer, int cbSize);
// The cluster's host name.
int HAConfGetHost(char *szBuffer, int cbSize);
// This node's (local non-zero) or the peer's host name from the configuration while the
// cluster runs; otherwise this machine's own host name, whatever local says. cbSize >= 64.
int HAGetHostname(char *szBuffer, unsigned cbSize, int local);
// The name, address, netmask or enabled flag (HA_IF_INFO_*) of the interface's slot.
int HAConfGetIfInfo(int what, const char *szInterface, char *szBuffer, int cbSize);
// The main interface; -1 without a line when the cluster does not run.
int HAConfGetMainIf(char *szBuffer, int cbSize);
// Address, netmask and enabled flag (1 only for "true") of the interface's slot; -1 without
// a line when the cluster does not run.
int HAConfGetIfAddr(const char *szInterface, char *szAddress, int cbAddress, char *szNetmask,
                    int cbNetmask, int *pEnabled);
// The slot's configured MAC address while the cluster runs, else the hardware address of
// ovs_eth<slot>, as "xx:xx:xx:xx:xx:xx".
int HAGetIfMac(unsigned slot, char *szBuffer, int cbSize);
// Blanks the peer's settings: is_hybrid "false", its host name, address and MAC addresses.
int HAConfCleanRemote(void);
// Sets the cluster's host name: at most 63 characters, no control characters.
int HAConfSetHost(const char *szHostname);
// enable 1 writes the interface's name, address and netmask to its slot; the enabled flag is
// always written ("true" for 1). Then the IP resource is restarted. An address or netmask to
// be written must be dotted IPv4 (the netmask contiguous), the name fit 16 bytes.
int HAConfSetIfInfo(const char *szInterface, const char *szAddress, const char *szNetmask,
                    int enable);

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

// ---- Cluster tool runner and CIB queries -----------------------------------------------------
inline constexpr char SZD_HA_TOOLS[] = "/var/packages/Twinmere/target/usr/bin/";
inline constexpr char SZF_HA_CIBADMIN[] = "/var/packages/Twinmere/target/usr/bin/cibadmin";
inline constexpr char SZF_HA_CRM[] = "/var/packages/Twinmere/target/usr/bin/crm";
inline constexpr char SZF_HA_CRM_RESOURCE[] =
    "/var/packages/Twinmere/target/usr/bin/crm_resource";
inline constexpr char SZF_HA_CRM_NODE[] = "/var/packages/Twinmere/target/usr/bin/crm_node";
inline constexpr char SZF_HA_COROSYNC_OBJCTL[] =
    "/var/packages/Twinmere/target/usr/bin/corosync-objctl";
inline constexpr char SZF_HA_IP_AGENT[] =
    "/var/packages/Twinmere/target/lib/ocf/resource.d/quorvane/IPaddr2";
// The IP agent's whole environment.
inline constexpr char SZ_HA_AGENT_ENV[] = "OCF_ROOT=/var/packages/Twinmere/target/lib/ocf";

// The location constraints that keep DUMMY_START off a node.
enum {
    HA_RULE_SYNC_DONE = 0,
    HA_RULE_SPACE_SYNC = 1,
    HA_RULE_SERV_FAIL = 2,
    HA_RULE_MEMSIZE = 3,
    HA_RULE_PING_SERVER = 4,
    HA_RULE_STANDBY = 5,  // "RULE_SB_<host>"
    HA_RULE_VER_MISMATCH = 6,
};

// A completion check of HACrmRunUntil: asked with the name it was given.
typedef int (*HA_CRM_CHECK)(const char *szName);

extern "C" {

// 1 unless the CIB holds is-managed=false for the resource (a failed query counts as 1).
int HACrmIsResourceManaged(const char *szResource);
// 1 when the CIB holds a target-role meta attribute for the resource, else 0.
int HACrmHasTargetRole(const char *szResource);
// 1 when the CIB holds a location constraint with the id, else 0.
int HACrmIsConstraintExist(const char *szConstraint);
// Runs argv (argv[0] the program's path) until check(szName) == wanted, at most five times,
// three seconds apart: 1 when it did, 0 after the fifth run.
int HACrmRunUntil(const char *szName, HA_CRM_CHECK check, int wanted, char *const argv[]);
// Runs the IP agent with "stop" (non-zero) or "start" (0): 1 when it exited with 0, else 0.
int HACrmIpAgentRun(int stop);
// The rule's constraint id in 1024 bytes: 1, or 0 (a bad type, type 5 without a usable host
// name, or an id that does not fit; szOut untouched).
int HACrmRuleIdGet(char *szOut, int ruleType, const char *szHost);
// Sets is-managed of the resource IP (manage non-zero: "true") and waits for the CIB to show
// it. Always 0.
int HACrmSetIpManaged(int manage);
// 1 when the resource runs on the node (szNode NULL: on any node), else 0 (also on failure).
int HACrmResourceLocate(const char *szNode, const char *szResource);
// 1 when the resource runs on some node, else 0.
int HACrmIsResourceRunning(const char *szResource);

}  // extern "C"

// ---- Resources and constraints -------------------------------------------------------------
extern "C" {

// 1 when the node's status section in the CIB holds a fail-count attribute, else 0.
int HACrmHasFailedOperation(int nodeType);
// Brings a node the cluster manager does not see online back online and waits for it; 1.
int HACrmNodeOnline(int nodeType);
// 1 when the resource IP carries is-managed=false, else 0.
int HACrmIsIpUnmanaged(void);
// Set IP unmanaged or managed and wait for the CIB to show it: 0.
int HACrmUnmanageIp(void);
int HACrmManageIp(void);
// Unmanages IP, stops and starts its agent, manages it again: 0, or -1 when the agent fails
// (IP then stays unmanaged).
int HACrmRestartIp(void);
// Removes what a switch-over leaves: the standby and prefer constraints of DUMMY_START, the
// target-role attributes and DRBD's is-managed. 0.
int HACrmCleanState(void);
// add 1 adds the node's rule constraint (HA_RULE_*), anything else removes the rule's
// constraint on every node: 0 once issued, -1 without a host name or a constraint id.
int HACrmSetConstraint(int add, int nodeType, int ruleType);
// 1 when the CIB holds the rule constraint for the node, else 0.
int HACrmIsConstraintOnNode(int nodeType, int ruleType);
// 1 when any of the seven rule constraints is set for the node, else 0.
int HACrmHasRuleConstraint(int nodeType);
// Removes the node's seven rule constraints: 0.
int HACrmRemoveConstraints(int nodeType);
// Raises the CIB's admin_epoch by one: cibadmin's exit status.
int HACrmBumpAdminEpoch(void);

// ---- Node membership, standby and unbind ---------------------------------------------------
// Left by a standby that timed out: the path, "-" and the host name.
inline constexpr char SZF_HA_STANDBY_FAILED[] = "/var/lib/ha/ha_standby_failed";

// 1 when the CIB holds a node entry whose id is the node's host name, else 0.
int HACrmIsNodeExist(int nodeType);
// Puts the node in standby and waits until none of the service resources runs there: 1, or
// 0 on failure or timeout.
int HACrmStandby(int nodeType);
// Waits until the synchronisation on this node has ended: 1 when it has, else 0.
int HACrmWaitDummyEnd(void);
// Makes the remote node leave the cluster and removes it from the cluster manager and
// Corosync, sending it "UNBIND  <szText>": 0 once the removal ran, -1 when it could not start
// (a peer name that is this machine's is refused before any command).
int HAUnbindRemote(const char *szText);

}  // extern "C"

// The member nodes that are not lost, in place of out's content: their number, or -1 with
// out unchanged.
int HACrmNodeListGet(std::set<std::string> &out);

// ---- Node status -------------------------------------------------------------------------------
// Written by the cluster package: lines "<host>:<state words>".
inline constexpr char SZF_HA_NODE_STATUS[] = "/tmp/ha/ha_node_status";

// A node's status as the cluster manager sees it.
enum {
    HA_NODE_STATUS_UNKNOWN = 0,
    HA_NODE_STATUS_STANDALONE = 1,
    HA_NODE_STATUS_NONE = 2,
    HA_NODE_STATUS_ONLINE = 3,
    HA_NODE_STATUS_WARNING_ONLINE = 4,
    HA_NODE_STATUS_WARNING_OFFLINE = 5,
    HA_NODE_STATUS_OFFLINE = 6,
    HA_NODE_STATUS_ERROR = 7,
};

// The state words of the node status file, as flags.
enum {
    HA_CRM_STATE_UNCLEAN = 2,
    HA_CRM_STATE_ONLINE = 4,
    HA_CRM_STATE_OFFLINE = 8,
    HA_CRM_STATE_STANDBY = 16,
    HA_CRM_STATE_ONFAIL = 32,
    HA_CRM_STATE_PENDING = 64,
};

// How far a node's data synchronisation has come.
enum {
    HA_SYNC_STATE_UNKNOWN = 0,
    HA_SYNC_STATE_DONE = 1,      // DUMMY_END runs on the node
    HA_SYNC_STATE_SYNCING = 2,   // CONF_SYNC, INFO_SET, CHECKPOINT_LAST and DRBD run there
    HA_SYNC_STATE_ONLINE = 3,    // online, none of the others
    HA_SYNC_STATE_STARTING = 4,  // DUMMY_START runs there
    HA_SYNC_STATE_SAFEMODE = 5,
};

// The state of the cluster as a whole.
enum {
    HA_CLUSTER_STATE_ONLINE = 1,
    HA_CLUSTER_STATE_WARNING = 2,
    HA_CLUSTER_STATE_ERROR = 3,
    HA_CLUSTER_STATE_STANDALONE = 4,
    HA_CLUSTER_STATE_DEGRADED = 5,  // one node online, the other has none
};
typedef int HA_CLUSTER_STATE;

extern "C" {

// The name of a node status; "unknown" for every value outside 1 to 7.
const char *HANodeStatusName(int status);
// The node's host name from the configuration: 1 when a non-empty name was written, else 0.
int HANodeHostnameGet(int nodeType, char *szOut, int cbSize);
// The state flags of the host in the node status file; 0 when it cannot be read, the host is
// not listed or the name is NULL.
int HANodeCrmStateGet(const char *szHost);
// The node's status, HA_NODE_STATUS_*.
int HANodeStatusGet(int nodeType);
// The local (1) or remote (2) node's HA_SYNC_STATE_*.
int HANodeSyncStateGet(int nodeType);
// HANodeSyncStateGet of the local node, with a storage web-API worker's priority raised.
int HALocalSyncStateGet(void);
// The node's sync log path (log kind 0 "vexoha_", 1 "vexologset_"): 0, or -1.
int HANodeLogPathGet(int nodeType, int logKind, char *szOut, int cbSize);
// The state of the cluster from the status of host0 and host1.
int HAClusterStateGet(void);

}  // extern "C"
