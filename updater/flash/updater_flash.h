// The flash step of an update run: the boot images on a boot partition (USB boot device or
// eMMC), the MTD flash plan, and the MTD write with its backup and rollback. The working
// state below is reset and its tables filled by the flash step before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "updater.h"
#include "vexodev.h"

extern "C" {

// One image: a file of the patch and where it goes. Boot rows use szName, szFile,
// ulDataLen, fNeedUpdate and fRequired; MTD rows all but fRequired.
typedef struct _tag_IMAGE_TABLE_ROW_ {
    const char *szName;    // name on the boot partition, or the FIS partition's name
    const char *szFile;    // file name in the patch directory
    uint32_t ulStart;      // MTD: flash base of the partition
    uint32_t ulDataLen;    // bytes of image data
    uint32_t ulSize;       // MTD: partition size
    int32_t balance;       // MTD: erase blocks of the partition minus the blocks the data needs
    int32_t delta;         // MTD: erase blocks added (positive) or taken (negative)
    int32_t fNeedUpdate;   // 1 when the image is written
    int32_t fRequired;     // boot rows: the patch must carry the image
} IMAGE_TABLE_ROW;
static_assert(sizeof(void *) != 4 || sizeof(IMAGE_TABLE_ROW) == 36);

// A FIS partition name and its MTD device; a table ends with a pair of NULLs.
typedef struct _tag_PARTITION_DEV_ROW_ {
    const char *szName;
    const char *szDevice;
} PARTITION_DEV_ROW;

inline constexpr int UPDT_IMAGE_TABLE_ROWS = 42;
inline constexpr int UPDT_BOOT_IMAGE_COUNT = 3;
inline constexpr int UPDT_MTD_IMAGE_COUNT = 6;
inline constexpr int UPDT_PARTITION_DEV_ROWS = 7;  // six pairs and the end pair
// Room of the working device table: the second layout's eight pairs and the end pair.
inline constexpr int UPDT_PARTITION_DEV_ROOM = 9;

inline constexpr char SZ_EMMC_BOOT_DEV[] = "/dev/sda4";
inline constexpr char SZ_BOOT_BACKUP_DIR[] = "vexob@ckup";  // on the run's data volume
inline constexpr char SZ_MTD_BACKUP_DIR[] = "b@ckup";       // in the patch directory
// On the system partition, root's alone: the machine's one record of a flash update, whichever
// patch directory it ran from (in the installation environment under the store's own mount of
// the partition).
inline constexpr char SZ_FLASH_RECORD_DIR[] = "/.vexo/flash";
inline constexpr char SZ_FIS_DIRECTORY_DEV[] = "/dev/mtd5";
inline constexpr char SZ_BOOT_LOADER_FILE[] = "RedBoot.msys";
inline constexpr char SZ_BOOT_LOADER_NAME[] = "RedBoot";
inline constexpr char SZ_FIS_DIRECTORY_NAME[] = "FIS Directory";

// The constant tables: boot images (zImage, rd.gz from rd.bin, vendor), the MTD images and
// the MTD devices of the FIS partitions.
extern const IMAGE_TABLE_ROW grgBootImageTable[UPDT_BOOT_IMAGE_COUNT];
extern const IMAGE_TABLE_ROW grgMtdImageTable[UPDT_MTD_IMAGE_COUNT];
extern const PARTITION_DEV_ROW grgPartitionDevTable[UPDT_PARTITION_DEV_ROWS];

}  // extern "C"

// ---- The flash step's run state ------------------------------------------------------------
namespace updt::flash {
// What the backup of this run did with a boot image: saved a copy, or found none to save.
enum class Saved { None, Copied, Absent };
}  // namespace updt::flash

// Everything the flash step of a run fills in and acts on later, in one place: the working
// tables (the rows after the last in use stay all zero), the MTD write's work counters, and
// what this run's backups did. UPDTFlashStateInit empties it: the flash step calls it first,
// a test before it fills the tables itself.
struct UPDT_FLASH_STATE {
    IMAGE_TABLE_ROW rgImageTable[UPDT_IMAGE_TABLE_ROWS];
    int nImageCount;
    IMAGE_TABLE_ROW rgEmmcImageTable[UPDT_IMAGE_TABLE_ROWS];
    int nEmmcImageCount;
    PARTITION_DEV_ROW rgPartitionDevTable[UPDT_PARTITION_DEV_ROOM];
    char szDevMtdPartition[32];
    uint32_t ulEraseBlockSize;
    // Work counters of the MTD write: 5 units per byte erased, 1 per byte written or verified.
    uint64_t ullProgressDone;
    uint64_t ullProgressTotal;
    uint64_t ullProgressErased;
    int nLastWriteProgress = -1;  // the last 'P' value the MTD write reported; -1: none yet
    bool fOwnsBackup;             // this run's backup record says writing: the run settles it
    bool fPrepared;               // the flash step's first part ran (UPDTFlashPrepare)
    bool fOwnsRecord;             // this run wrote the machine's record (its staging, its
                                  // backups): the run settles it
    // The medium whose install or verification failed put its old images back itself:
    // -1 it did not try, 0 they are back, 1 the restore failed. The step settles on it.
    int nOwnRestore = -1;
    // The boot images (and checksum file) the boot backup of this run saved or found absent;
    // the restore touches only those.
    std::map<std::string, updt::flash::Saved> bootBackups;
};

extern UPDT_FLASH_STATE gFlash;

extern "C" {
// Resets the flash step's run state to its start values.
void UPDTFlashStateInit(void);
}  // extern "C"

// The working tables by the names the flash step's functions use: references into gFlash.
inline IMAGE_TABLE_ROW (&gImageTable)[UPDT_IMAGE_TABLE_ROWS] = gFlash.rgImageTable;
inline int &gImageCount = gFlash.nImageCount;
inline IMAGE_TABLE_ROW (&gEmmcImageTable)[UPDT_IMAGE_TABLE_ROWS] = gFlash.rgEmmcImageTable;
inline int &gEmmcImageCount = gFlash.nEmmcImageCount;
inline PARTITION_DEV_ROW (&gPartitionDevTable)[UPDT_PARTITION_DEV_ROOM] =
    gFlash.rgPartitionDevTable;
inline char (&gszDevMtdPartition)[32] = gFlash.szDevMtdPartition;
inline uint32_t &gEraseBlockSize = gFlash.ulEraseBlockSize;
inline uint64_t &gProgressDone = gFlash.ullProgressDone;
inline uint64_t &gProgressTotal = gFlash.ullProgressTotal;
inline uint64_t &gProgressErased = gFlash.ullProgressErased;

extern "C" {

// ---- Boot images on the boot partition (mounted on SZ_BOOT_PARTITION_DIR) ---------------------
int VEXOBootInitPatch(IMAGE_TABLE_ROW *rgRows, int nCount);
int VEXOBootBackupPatch(IMAGE_TABLE_ROW *rgRows, int nCount);
int VEXOBootInstallPatch(IMAGE_TABLE_ROW *rgRows, int nCount, int fSmall);
int VEXOBootRestorePatch(IMAGE_TABLE_ROW *rgRows, int nCount);

// ---- MTD flash plan -------------------------------------------------------------------------
const char *SzUPDTGetDeviceByName(const char *szName);
int GetIdxByName(const char *szName, const FIS_ENTRY *rgRecords, int nCount);
int UPDTIsFixedPartition(const char *szName);
int UPDTGetFileCksum(const char *szPath, char szCksum[16], char szSize[16]);
int UPDTInitPatchInfo(const FIS_ENTRY *rgRecords, int nCount);
// 0 when every record lies inside the flash (ulFlashBase, ulFlashSize bytes), overlaps no
// other record and is as large as its device's window (where it has a device); else each
// record at fault is logged by name and the result is -1. The windows of a directory whose
// records are sound are first put where the records say, as the next boot cuts them (a
// window the driver will not move fails the check). The plan calls it.
int UPDTCheckFISDirectory(const FIS_ENTRY *rgRecords, int nCount, uint32_t ulFlashBase,
                          uint32_t ulFlashSize);
int ErrUPDTAdjustPartitionSize(IMAGE_TABLE_ROW *rgRows, int nCount);

// ---- MTD flash write, backup and rollback ---------------------------------------------------
int UPDTCopyFile(const char *szSource, const char *szDevice, int64_t llNeeded, int cbBuffer);
int UPDTVerifyFile(const char *szSource, const char *szDevice, int64_t llNeeded, int cbBuffer);
int UPDTBackupOldPartition(const FIS_ENTRY *rgRecords, int nCount);
int UPDTDoPatch(const FIS_ENTRY *rgRecords, int nCount);
int UPDTRollBack(const FIS_ENTRY *rgRecords, int nCount);

// ---- Second flash layout ---------------------------------------------------------------------
// "/dev/mtd0" formatted into units of 16384 bytes and cut by the flash driver into eight
// partitions, /dev/mtd0 to /dev/mtd7, matched to the first eight rows of gImageTable by
// position. Order of use: UPDTMSysGetPartitionInfo, UPDTMSysInitPatchInfo,
// UPDTBackupOldPartition (gPartitionDevTable naming the eight devices), UPDTMSysDoPatch, and
// after a failure UPDTMSysRollBack with the flag the write left. No step of the update run
// calls them.
inline constexpr int UPDT_MSYS_PARTITIONS = 8;
inline constexpr int UPDT_MSYS_UNITS = 967;
inline constexpr uint32_t UPDT_MSYS_UNIT_BYTES = 16384;
int UPDTMSysGetPartitionInfo(FIS_ENTRY *rgRecords);
int UPDTMSysInitPatchInfo(const FIS_ENTRY *rgRecords, int nCount);
int UPDTMSysFormat(const uint32_t *rgUnits, int nCount);
int UPDTMSysDoPatch(const FIS_ENTRY *rgRecords, int nCount, int *pfRepartitioned);
int UPDTMSysRollBack(const FIS_ENTRY *rgRecords, int nCount, int fRepartitioned);

}  // extern "C"

// ---- The flash step's undo -----------------------------------------------------------------
extern "C" {
// The rollback decision's eMMC part: the eMMC boot partition mounted again on
// SZ_BOOT_PARTITION_DIR, this run's backups of its images put back, unmounted. 0 or -1.
int UPDTEmmcRestore(void);
}  // extern "C"
