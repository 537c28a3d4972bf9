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
// partition to its unmount; on USB boot the kernel's install-flag count follows it.
inline constexpr int VEXO_BOOT_SEM_KEY = 0x9335808;
inline constexpr char SZ_BOOT_PARTITION_DEV[] = "/dev/vexoboot2";
inline constexpr char SZ_BOOT_PARTITION_DIR[] = "/tmp/bootmnt";
inline constexpr char SZ_BOOT_EFI_DEV[] = "/dev/vexoboot1";
inline constexpr char SZ_BOOT_EFI_DIR[] = "/boot/efi";

int VEXOBootSemGet(int *pSemId);
int VEXOBootLockWait(void);
int VEXOBootSemSignal(void);
int VEXOBootLockRelease(void);
int VEXOBootDevMount(const char *szDevice, const char *szDir);
// op 1 mounts szDevice (NULL: the boot partition) on SZ_BOOT_PARTITION_DIR under the lock;
// any other op unmounts it and releases the lock (-1 when it stays mounted).
int VEXOBootMount(const char *szDevice, int op);
int VEXOBootPartitionMount(void);
int VEXOBootPartitionUmount(void);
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

// ---- Volume table and volume paths -------------------------------------------------------

// ---- Filesystem information and directory creation ---------------------------------------

// ---- Volume lists -----------------------------------------------------------------------

// ---- Service configuration --------------------------------------------------------------

// ---- Service queries --------------------------------------------------------------------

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

// ---- Cluster-filesystem role ------------------------------------------------------------

}  // extern "C"
