// The appliance's device and storage services: MTD flash, boot device, volumes,
// filesystems, service configurations, serial numbers, kernel interfaces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovac.h"

// ---- Appliance kernel interfaces ---------------------------------------------------------
// Kernel files, device requests and their records.
#include "vexo_kernel.h"

// System call 405 with fTake (VEXO_MTD_DRIVER_BUFFER_TAKE or _GIVE_BACK): the kernel's own
// result, 0 or -1 with errno (ENOSYS: the kernel lacks the call).
extern "C" int VEXOMTDDriverBufferSet(int fTake);

extern "C" {

// ---- Checksum file ----------------------------------------------------------------------

// ---- MTD flash access and FIS directory --------------------------------------------------

// ---- Boot-device lock and boot partition mounts ------------------------------------------

// ---- Device probes ----------------------------------------------------------------------

// ---- Power-on schedule and front-panel events --------------------------------------------

// ---- Volume table and volume paths -------------------------------------------------------
// Location bits of a volume table row; a set of them is a location mask.
#define VOL_LOC_INTERNAL 0x01
#define VOL_LOC_EUNIT 0x02
#define VOL_LOC_USB 0x04
#define VOL_LOC_ESATA 0x08

// Volume path kinds, by the mount path's prefix.
#define VOL_KIND_INTERNAL 0x01  // "/volume"
#define VOL_KIND_X 0x02         // "/volumeX"
#define VOL_KIND_USB 0x04       // "/volumeUSB"
#define VOL_KIND_SATA 0x08      // "/volumeSATA"
#define VOL_KIND_GLUSTER 0x40   // "/volumeGluster"

#define VOL_STATUS_NORMAL 1
#define VOL_STATUS_CRASHED 2
#define VOL_TASK_NONE 1
#define VOL_TASK_BUILDING 2
#define VOL_CNR_CROSS 1
#define VOL_CNR_INTERNAL 2
#define VOL_CNR_EUNIT 4
#define VOL_CNR_OTHER 8

// One row of /run/vexostorage/volumetab.
typedef struct _tag_VOL_TAB_ {
    char szDevPath[128];
    char szMountPoint[128];
    int status;     // VOL_STATUS_*
    int task;       // VOL_TASK_*
    int container;  // VOL_CNR_*
    int location;   // VOL_LOC_*
    struct _tag_VOL_TAB_ *pNext;
} VOL_TAB;

// Filter verdicts: keep, drop, keep and stop reading, abort; other values count as keep.
#define VOL_TAB_FILTER_KEEP 0
#define VOL_TAB_FILTER_DROP 1
#define VOL_TAB_FILTER_LAST 2
#define VOL_TAB_FILTER_ABORT 3

typedef int (*VOL_TAB_FILTER_FUNC)(VOL_TAB *pRow, void *pData);

typedef struct _tag_VOL_TAB_FILTER_ {
    VOL_TAB_FILTER_FUNC pfnCallback;
    void *pData;
} VOL_TAB_FILTER;

typedef struct _tag_VOL_PATH_INFO_ {
    int number;
    int kind;  // VOL_KIND_*
} VOL_PATH_INFO;

typedef struct _tag_VOL_ROOT_INFO_ {
    char szRoot[128];
    int kind;  // VOL_KIND_*
} VOL_ROOT_INFO;

int VEXOVolumeTableEnum(VOL_TAB **ppList, const VOL_TAB_FILTER *pFilter);
void VEXOVolumeTableListFree(VOL_TAB *pList);
// pData points to an int location mask.
int VolumeTableLocationFilter(VOL_TAB *pRow, void *pData);
int VEXOVolumePathParse(const char *szPath, VOL_PATH_INFO *pInfo);
int VEXOVolumePathRootGet(const char *szPath, VOL_ROOT_INFO *pInfo);

// ---- Filesystem information and directory creation ---------------------------------------
#include <sys/types.h>  // uid_t, gid_t

#define FS_ACCESS_RW 1
#define FS_ACCESS_RO 2

// Filesystem type codes.
#define FS_TYPE_FAT 0
#define FS_TYPE_EXT3 1  // ext2, ext3 and tmpfs
#define FS_TYPE_EXT4 2
#define FS_TYPE_BTRFS 3
#define FS_TYPE_NTFS 5
#define FS_TYPE_CIFS 6
#define FS_TYPE_HFSPLUS 7
#define FS_TYPE_ISO9660 8
#define FS_TYPE_UDF 9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS 11
#define FS_TYPE_GVFS 12
#define FS_TYPE_AUFS 13
#define FS_TYPE_NFS 14
#define FS_TYPE_EXFAT 18
#define FS_TYPE_VEXOWLOPVFS 20

// The filesystem mounted on one path.
typedef struct _tag_FS_INFO_ {
    char szPath[256];
    char szDevice[256];
    uint64_t ullAvailBytes;  // f_bsize x f_bavail
    uint64_t ullTotalBytes;  // f_bsize x f_blocks
    int access;              // FS_ACCESS_*
    int fsType;              // FS_TYPE_*
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
} FS_INFO;

// Filter of VEXOFSPathEnum: flags 0 any options; bit 1 "rw" mounts, bit 2 "ro" mounts.
typedef struct _tag_FS_PATH_FILTER_ {
    const char *szPrefix;  // NULL for any mount directory
    int flags;
} FS_PATH_FILTER;

// The caller frees each record with VEXOFSInfoFree and the array with free.
int FSInfoGetAll(const SZLIST *pPaths, FS_INFO ***prgpFSInfo);
int VEXOFSInfoGet(const char *szPath, FS_INFO **ppInfo);
void VEXOFSInfoFree(FS_INFO *pInfo);
uint64_t VEXOFSGetFSAvailSize(const char *szPath);
int VEXOFSPathEnum(const FS_PATH_FILTER *pFilter, SZLIST **ppList);
// mode -1: 0777 under the umask, else exactly mode; uid and gid both -1 leave ownership alone.
// *pszFailPos (when given) points into szPath at the separator after the last handled component.
int VEXOFSMkdirP(const char *szPath, const char **pszFailPos, int force, uid_t uid, gid_t gid,
                 int mode);

// ---- Volume lists -----------------------------------------------------------------------
// Flags of the volume lists: keep the volumes that serve as cluster-filesystem bricks.
#define VOL_INFO_KEEP_GLUSTER_BRICK 0x01

// One mounted volume.
typedef struct _tag_VOL_INFO_ {
    int number;
    int kind;       // VOL_KIND_*
    int container;  // VOL_CNR_*
    int fsType;     // FS_TYPE_*, -1 without filesystem information
    char szDevPath[32];
    int hasFsInfo;
    char szMountPoint[32];
    uint64_t ullAvailBytes;
    uint64_t ullTotalBytes;
    int writable;
    struct _tag_VOL_INFO_ *pNext;
} VOL_INFO;

VOL_INFO *VEXOVolumeMountVolAllEnum(int firstOnly, int locMask, int flags);
VOL_INFO *VEXOVolumeMountVolInfoEnum(int firstOnly, int flags);
int VEXOVolumeInfoListFromTable(VOL_INFO **ppList, const VOL_TAB *pTable, int firstOnly,
                                int flags);
VOL_INFO *VolumeInfoListSort(VOL_INFO *pList);
void VEXOVolumeInfoListFree(VOL_INFO *pList);
int VEXOVolumeIsUsedByGlusterfs(const char *szPath);

// ---- Service configuration --------------------------------------------------------------
// Objects handed out belong to the caller, who releases them with json_object_put.
struct json_object;

// The three layers of a service's configuration.
typedef int SERVICECFG_TYPE;
#define SERVICECFG_TYPE_MAIN 0      // /usr/vexo/etc/vexoservice.d/<name>.cfg
#define SERVICECFG_TYPE_OVERRIDE 1  // /usr/vexo/etc/vexoservice.override/<name>.cfg
#define SERVICECFG_TYPE_RUNTIME 2   // /run/vexoservice/service/<name>.cfg

// Configuration-info keys; matched one at a time, a combination names no key.
typedef int SERVICECFG_KEY;
#define SERVICECFG_KEY_VOLUME 1               // required_resource.volume, override layer
#define SERVICECFG_KEY_SHARE 2                // required_resource.share, override layer
#define SERVICECFG_KEY_UPSTART 4              // init_job_map.upstart, override layer
#define SERVICECFG_KEY_SYSV 8                 // init_job_map.sysv, override layer
#define SERVICECFG_KEY_REQUIRED_SERVICE 16    // required_vexoservice, override layer
#define SERVICECFG_KEY_CONFLICT_SERVICE 32    // conflict_vexoservice, override layer
#define SERVICECFG_KEY_FIREWALL_SECTION 64    // firewall_section_map, override layer
#define SERVICECFG_KEY_CUSTOM 128             // custom (top level), runtime layer
#define SERVICECFG_KEY_REQUEST_SERVICE 256    // request_service, override layer

// Run keys of a service.
#define SERVICECFG_RUNKEY_AUTO_START 1
#define SERVICECFG_RUNKEY_NOT_STARTED 2
#define SERVICECFG_RUNKEY_PAUSED 3

int VEXOServiceCfgConfigPathGet(SERVICECFG_TYPE type, const char *szServ, char *szPath,
                                int cbPath);
struct json_object *VEXOServiceCfgRootObjectGetByType(const char *szServ, SERVICECFG_TYPE type);
struct json_object *VEXOServiceCfgRootObjectGet(const char *szServ);
void ServiceCfgObjectMerge(struct json_object *pSource, struct json_object *pTarget);
int VEXOServiceCfgObjectWrite(const char *szPath, struct json_object *pObj);
int VEXOServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj,
                                SERVICECFG_TYPE type);
int VEXOServiceCfgValidate(const char *szPath);
int VEXOServiceCfgEnum(SZLIST **ppList);

int VEXOServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuffer,
                                 int cbBuffer);
int VEXOServiceCfgServiceRunkeyGet(const char *szServ, int *pRunKey);
int VEXOServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, SZLIST **ppList);
int VEXOServiceCfgConfigInfoGet(const char *szServ, SERVICECFG_KEY key, SZLIST **ppList);
int VEXOServiceCfgConfigInfoSet(const char *szServ, SERVICECFG_KEY key, const SZLIST *pList);

// ---- Service queries --------------------------------------------------------------------
int VEXOServiceEnum(SZLIST **ppList);
int VEXOServiceIsPackage(const char *szService);
int VEXOServiceIsEnabled(const char *szService);

// ---- Serial numbers ---------------------------------------------------------------------

// ---- Cluster-filesystem role ------------------------------------------------------------
#define GLUSTER_ROLE_STORAGE 0x01

int VEXOGlusterConfGet(const char *szKey, char *szBuf, int cbBuf);
int VEXOGlusterRoleGet(void);
int VEXOGlusterJoinedRoleGet(void);
int VEXOGlusterIdGet(char *szBuf, int cbBuf);
int VEXOGlusterRoleTest(int mask);
int VEXOGlusterIsStorageNode(void);

}  // extern "C"
