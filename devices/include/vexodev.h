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
// A directory's "checksum.vexo": one line per file, "checksum size name offset+size sum",
// and an optional trailer "#Vexocksum" with three 32-bit totals. These functions return
// their codes (0x0900, 0x3800 ...) directly and leave the error slot alone.
inline constexpr char SZF_CHECKSUM_FILE_NAME[] = "checksum.vexo";
inline constexpr char SZF_CHECKSUM_SCRATCH[] = "/tmp/cksum.tmp";
inline constexpr char SZF_CKSUM_PROGRAM[] = "/usr/bin/cksum";

// Samples up to four bytes of path at *piOffset (negative: a random offset; else the offset
// is *piOffset minus the size); *piOffset becomes the offset actually sampled.
int VEXOChecksumSample(const char *szPath, int *piOffset, int *piSum, int *piSize);
// 0x3100 for a NULL or empty name, else VEXOChecksumFileVerify(szDir, 0).
int VEXOChecksumVerify(const char *szDir);
// 0 when every line of szDir's checksum file verifies; fStrict: the trailer is required.
int VEXOChecksumFileVerify(const char *szDir, int fStrict);
// 0 when the first line of the scratch file begins with these two tokens.
int VEXOChecksumCksumCompare(const char *szChecksum, const char *szSize);

// ---- MTD flash access and FIS directory --------------------------------------------------
// Each opens the device, does one job, closes it; 0 or -1 (the directory reader: a count),
// failures logged, the error slot untouched.
int VEXOMTDGetDeviceInfo(const char *szDevice, void *pBuffer, int cbBuffer);
// Walks the FIS directory on szDevice: returns the record count and sets *pcbEnd to its
// bytes; copies the records into pBuffer unless it is NULL (then cbBuffer must be 0).
int VEXOMTDGetPartitionInfo(const char *szDevice, void *pBuffer, int cbBuffer, int *pcbEnd);
int VEXOMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_UPDATE *pEntry);
int VEXOMTDModifyPartitionSize(const char *szDevice, uint32_t ulStart, uint32_t ulSize);
int VEXOMTDErasePartition(const char *szDevice);
int VEXOMTDErasePartitionRange(const char *szDevice, uint32_t ulStart, uint32_t ulLength);
// fLock 1 locks the whole device; any other value unlocks it.
int VEXOMTDILock(const char *szDevice, int fLock);
int VEXOMTDUnlock(const char *szDevice);

// ---- Boot-device lock and boot partition mounts ------------------------------------------
// A System V semaphore (key VEXO_BOOT_SEM_KEY) held as a mutex from the mount of the boot
// partition to its unmount; on USB boot the kernel's install-flag count follows it. The set
// is root's alone: root makes it with mode 0600 and sets it to 1; any other set at the key
// (another user's, one made open or narrowed since, one above 1) is removed and made again
// within the wait's bound, an older tool's hold of an open set waited out first. A take
// leaves root's set at 0 or the set goes; a give-back goes to the set its take took. Every
// take and give-back uses SEM_UNDO.
inline constexpr int VEXO_BOOT_SEM_KEY = 0x9335808;
inline constexpr char SZ_BOOT_PARTITION_DEV[] = "/dev/vexoboot2";
// The one mount point of a boot partition, the USB boot device's and the eMMC's alike.
inline constexpr char SZ_BOOT_PARTITION_DIR[] = "/tmp/bootmnt";
inline constexpr char SZ_BOOT_EFI_DEV[] = "/dev/vexoboot1";
inline constexpr char SZ_BOOT_EFI_DIR[] = "/boot/efi";

int VEXOBootSemGet(int *pSemId);
// 1 when the lock is held. A lock held by someone else is waited for at most 300 seconds in
// all (sets made again included), the log saying first which process last took it and,
// when the time is up, again; a termination signal that arrives while the caller holds it
// blocked ends the wait early.
int VEXOBootLockWait(void);
// Gives back this process's take, to the set it took; 0 (logged) when it holds none.
int VEXOBootSemSignal(void);
int VEXOBootLockRelease(void);
// Root's own mount point szDir in a sticky shared directory (/tmp) taken in one step: root's
// new directory is exchanged onto the name (vexo::TakeBackFixedDir), whatever another user
// planted there left under a private name and named with its owner in the log. A filesystem
// mounted at the name is never asked anything: another user's mount (FUSE, by the user its
// mount table line names) is detached and the name then taken; any other mount stays and the
// name is refused (EBUSY); the log names the mount's source and owner either way. The O_PATH
// descriptor of root's directory at the name, -1 with errno.
int VEXOBootDirTakeBack(const char *szDir);
// 1 when the filesystem on top at szDir is szDevice's (a block device) mounted from its root,
// told by the device number in the kernel's mount table, never by the name the mount gives
// and without touching the mounted filesystem; 0 when it is not (or nothing is mounted
// there); -1 when the mount table cannot be read.
int VEXOBootDirMounted(const char *szDir, const char *szDevice);
int VEXOBootDevMount(const char *szDevice, const char *szDir);
// op 1 mounts szDevice (NULL: the boot partition) on SZ_BOOT_PARTITION_DIR under the lock
// (-1 without a mount when the lock was not had, so that nothing is written);
// any other op unmounts it (-1 when it stays mounted) and gives back the lock that its mount
// took, once: never for a mount made without the lock, nor when nothing of ours was mounted.
int VEXOBootMount(const char *szDevice, int op);
int VEXOBootPartitionMount(void);
int VEXOBootPartitionUmount(void);
// What VEXOBootDevCheck and VEXOBootPartitionMountChecked answer for a partition whose
// filesystem its checker cannot make clean: nothing may be written to it.
inline constexpr int VEXO_BOOT_NOT_CLEAN = -2;
// The filesystem on szDevice (unmounted), told by its superblock, checked whole by its own
// checker in its unattended mode (/sbin/e2fsck -f -y for the ext family, /sbin/fsck.vfat -a
// for vfat), which fixes what needs no choice (stale allocation bitmaps after a cut, say);
// after a repair a pass that changes nothing must find it clean. 0 when it is clean now;
// VEXO_BOOT_NOT_CLEAN when it is not (the checker refused a repair, found the filesystem
// mounted or in use, or could not run); -1 when the device holds neither filesystem or cannot
// be read. Every outcome but 0 is logged, naming the device; the checker's words go to the
// log too.
int VEXOBootDevCheck(const char *szDevice);
// As VEXOBootPartitionMount, for a mount that writes: under the lock, the partition is
// checked by VEXOBootDevCheck before it is mounted. 0 mounted (the lock held until the
// unmount); VEXO_BOOT_NOT_CLEAN when it cannot be made clean, -1 when it is not mounted
// otherwise (a device mounted there already, one that holds neither filesystem, the lock
// not had); the lock is given back either way.
int VEXOBootPartitionMountChecked(void);
// The boot partition's mount detached lazily (umount2 with MNT_DETACH) after its data is
// synced, for an unmount that a busy process refused; the lock its mount took is given
// back. 0, or -1 when it stays mounted.
int VEXOBootPartitionDetach(void);
// Any mount on szDir (the eMMC boot partition's on SZ_BOOT_PARTITION_DIR, say) detached
// lazily after its data is synced, for an unmount a busy process refused; a link at szDir
// in a directory others may write is not followed. Takes and gives back no lock, logs
// nothing. 0 (also when nothing was mounted there), -1 with errno when it stays mounted.
int VEXOBootDirDetach(const char *szDir);
int VEXOBootEfiMount(int op);

// ---- Device probes ----------------------------------------------------------------------
// Each answers from the system at the moment of the call; none uses the error slot.

// One partition's geometry as "/sbin/sfdisk -l -uS -N<n> /dev/<disk>" lists it (szDisk with
// or without "/dev/"): the size in sectors, *pullStart its start sector, *pulType its type;
// -1 when sfdisk cannot be run or its first line is not the partition's row.
int64_t RCPartitionConfigs(int nPartition, const char *szDisk, uint64_t *pullStart,
                           uint32_t *pulType);

// One slot of a patch's system file list: a name and its terminator.
inline constexpr int VEXO_PATCH_FILE_NAME_BYTES = 64;
// The regular files of szDir that are the patch's own system files (the archives, the
// checksum file, signature and boot loader left out), in directory order, into the slots
// that cbPathInfo bytes hold. 0; -1 a NULL argument or no bytes; -5 the directory cannot be
// opened; -7 no room for the next name (or a name too long for a slot), the names so far
// kept in *pnCount.
int VEXOSystemPatchFileGet(const char *szDir, char rgszPathInfo[][VEXO_PATCH_FILE_NAME_BYTES],
                           int cbPathInfo, int *pnCount);
// The system partition's device: "/dev/md0" on a model with RAID, else "/dev/sda1", cut to
// cbLength. 0, or -1 for a NULL buffer or a length below 1.
int VEXODiskSysDevicePathGet(char *szDevPath, int cbLength);
// 1 when the system runs from the USB boot device (the kernel's dynamic-module flag), else 0.
int VEXOManutilIsUsbBoot(void);

// ---- Power-on schedule and front-panel events --------------------------------------------
// Hands a weekly schedule, its times in local time, to the board controller, whose clock is
// UTC; then the front-panel event 0x5700 (enabled) or 0x5701 (disabled). 0, or -1 (0x0D00 in
// the error slot for a NULL record, or an enabled one with a count outside 0 to 100 or an
// entry past 23:59; the controller never sees such a record).
int VEXOExternalAutoPowerOnHwSet(AUTO_POWER_ON *pSchedule);
// "/dev/vexobios" opened read-write: a descriptor, or -1.
int VEXOBiosOpen(void);
// A front-panel event: a few letters on "/dev/ttyS1" on models with that line (length and
// data unused), else a BIOS_EVENT request. 0 sent (a negative length sends nothing), -1, or
// the request's own result.
int VEXOBiosEventSet(int code, int length, const char *szData);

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

// FS_INFO access: the values 1 and 2 (not bits).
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

// Filter of VEXOFSPathEnum: flags 0 any options; 1 "rw" mounts, 2 "ro" mounts, 3 both.
typedef struct _tag_FS_PATH_FILTER_ {
    const char *szPrefix;  // NULL for any mount directory
    int flags;
} FS_PATH_FILTER;

// The caller frees each record with VEXOFSInfoFree and the array with free.
int FSInfoGetAll(const SZLIST *pPaths, FS_INFO ***prgpFSInfo);
int VEXOFSInfoGet(const char *szPath, FS_INFO **ppInfo);
void VEXOFSInfoFree(FS_INFO *pInfo);
// Bytes free for unprivileged users on the filesystem holding szPath; 0 on failure.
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
// A serial number buffer: at most VEXO_SERIAL_TEXT_MAX characters and the terminator.
inline constexpr int VEXO_SERIAL_BYTES = VEXO_SERIAL_TEXT_MAX + 1;
inline constexpr int VEXO_SERIAL_KIND_DEVICE = 0;  // SZF_SYS_SERIAL
inline constexpr int VEXO_SERIAL_KIND_CUSTOM = 1;  // SZF_SYS_CUSTOM_SERIAL
inline constexpr char SZF_DZEV_SERIAL[] = "/usr/vexo/etc/vexodzev/serial";

// The kernel's serial number of nKind into szSerial: 0 or -1. A text that does not fit
// cbSize bytes leaves szSerial all zeros and 0x0D00 in the error slot, and still returns 0.
int VEXOSerialNumberRead(char *szSerial, int cbSize, int nKind);
int VEXOSerialNumberGetLocal(char *szSerial, int cbSize);
int VEXOCustomSerialNumberGetLocal(char *szSerial, int cbSize);
// Whether the serial number comes from SZF_DZEV_SERIAL: never in this system.
int VEXOIsDzev(void);
// SZF_DZEV_SERIAL read as VEXOSerialNumberRead reads a kernel file.
int VEXODzevSerialNumberGet(char *szSerial, int cbSize);
// The number that identifies the system: the cluster's while the cluster runs (HAGetSN),
// else the device's own; -1 on a dual-head model without the cluster. 0 or -1.
int VEXOSerialNumberGet(char *szSerial, int cbSize);
int VEXOCustomSerialNumberGet(char *szSerial, int cbSize);

// ---- Cluster-filesystem role ------------------------------------------------------------
#define GLUSTER_ROLE_STORAGE 0x01

int VEXOGlusterConfGet(const char *szKey, char *szBuf, int cbBuf);
int VEXOGlusterRoleGet(void);
int VEXOGlusterJoinedRoleGet(void);
int VEXOGlusterIdGet(char *szBuf, int cbBuf);
int VEXOGlusterRoleTest(int mask);
int VEXOGlusterIsStorageNode(void);

}  // extern "C"
