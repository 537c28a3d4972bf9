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
