// The appliance kernel's extensions as this system calls them: kernel files, device requests
// and their records, and the MTD driver buffer system call. Every record here crosses the
// kernel boundary of a 32-bit kernel, so each is built from fixed-width types and its size
// and offsets are held below; a request number encodes its argument's size, checked too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>
#include <type_traits>

// The standard MTD records and requests (MEMGETINFO, MEMERASE, MEMLOCK, MEMUNLOCK) are the
// kernel's own; taking them from its header keeps one definition for every user.
#include <mtd/mtd-abi.h>

// ---- Kernel files -----------------------------------------------------------------------
// Serial numbers as text, at most VEXO_SERIAL_TEXT_MAX bytes, perhaps ending in a newline.
inline constexpr char SZF_SYS_SERIAL[] = "/proc/sys/kernel/vexo_serial";
inline constexpr char SZF_SYS_CUSTOM_SERIAL[] = "/proc/sys/kernel/vexo_custom_serial";
inline constexpr int VEXO_SERIAL_TEXT_MAX = 35;
// "%u": the number of internal network interfaces.
inline constexpr char SZF_SYS_INTERNAL_NETIF_NUM[] = "/proc/sys/kernel/vexo_internal_netif_num";
// One line per interface: twelve hexadecimal digits and a newline.
inline constexpr char SZF_SYS_MAC_ADDRESSES[] = "/proc/sys/kernel/vexo_mac_addresses";
inline constexpr int VEXO_MAC_LINE_BYTES = 13;
// "%d": non-zero when the system runs from the USB boot device.
inline constexpr char SZF_SYS_HAS_DYN_MODULE[] = "/proc/sys/kernel/vexo_dyn_module";
// Opened read-write: writing "1" raises a reference count, "0" lowers it; a write returns 1.
inline constexpr char SZF_SYS_INSTALL_FLAG[] = "/proc/sys/kernel/vexo_install_flag";

// ---- Board controller ("/dev/vexobios", opened read-write) ------------------------------
inline constexpr char SZF_DEV_VEXOBIOS[] = "/dev/vexobios";

inline constexpr int AUTO_POWER_ON_MAX_ENTRY = 100;

typedef struct _tag_AUTO_POWER_ON_ENTRY_ {
    uint8_t minute;
    uint8_t hour;
    uint8_t weekdayMask;  // bit 0 Sunday ... bit 6 Saturday
} AUTO_POWER_ON_ENTRY;

// The weekly power-on schedule; the controller's clock is UTC.
typedef struct _tag_AUTO_POWER_ON_ {
    int32_t num;      // entries in use, at most AUTO_POWER_ON_MAX_ENTRY
    int32_t enabled;  // 0: schedule off
    AUTO_POWER_ON_ENTRY rgEntry[AUTO_POWER_ON_MAX_ENTRY];
} AUTO_POWER_ON;

inline constexpr int BIOS_EVENT_DATA_BYTES = 128;

// A front-panel event; szData holds at most 127 bytes of text, byte 127 is always zero.
typedef struct _tag_BIOS_EVENT_ {
    int32_t code;
    int32_t cbData;  // the caller's length
    char szData[BIOS_EVENT_DATA_BYTES];
} BIOS_EVENT;

// The hardware clock as the controller reports it: plain binary numbers.
typedef struct _tag_BIOS_RTC_ {
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t rgOther[4];  // not used by this system
} BIOS_RTC;

inline constexpr uint32_t VEXO_BIOS_AUTO_POWER_ON_SET = 0xC1344B13;  // AUTO_POWER_ON
inline constexpr uint32_t VEXO_BIOS_EVENT_SET = 0xC0884B01;          // BIOS_EVENT
inline constexpr uint32_t VEXO_BIOS_RTC_GET = 0xC0074B05;            // BIOS_RTC, filled

// ---- MTD flash --------------------------------------------------------------------------
inline constexpr char SZF_DEV_MTD0[] = "/dev/mtd0";

// RedBoot's FIS directory: 256-byte records from offset 0 of its device; the first record
// whose first byte is 0xFF ends the directory.
inline constexpr int FIS_ENTRY_BYTES = 256;
inline constexpr int FIS_NAME_BYTES = 16;
inline constexpr uint8_t FIS_END_MARK = 0xFF;

typedef struct _tag_FIS_ENTRY_ {
    // Zero-terminated when shorter than the field; a name of all 16 bytes fills it without
    // a terminator, and readers take at most FIS_NAME_BYTES bytes of it.
    char szName[FIS_NAME_BYTES];
    uint32_t ulFlashBase;
    uint32_t ulMemBase;
    uint32_t ulSize;
    uint32_t ulEntryPoint;
    uint32_t ulDataLen;
    uint8_t rgReserved[FIS_ENTRY_BYTES - 36];  // not interpreted by this system
} FIS_ENTRY;

// The FIS-entry request: the named entry gets this flash base, size and data length.
typedef struct _tag_FIS_ENTRY_UPDATE_ {
    char szName[FIS_NAME_BYTES];  // at most 15 characters, zero-terminated
    uint32_t ulFlashBase;
    uint32_t ulSize;
    uint32_t ulDataLen;
} FIS_ENTRY_UPDATE;

// The partition-size request, on the partition's own device: it now lies at ulStart (an
// address in the flash, as the FIS flash bases are) with ulSize bytes.
typedef struct _tag_MTD_PARTITION_SIZE_ {
    uint32_t ulStart;
    uint32_t ulSize;
} MTD_PARTITION_SIZE;

// The second flash layout on "/dev/mtd0": a device of VEXO_MTD_FORMAT_UNITS units cut into
// VEXO_MTD_PARTITION_COUNT partitions.
inline constexpr int VEXO_MTD_FORMAT_UNITS = 967;
inline constexpr int VEXO_MTD_PARTITION_COUNT = 8;

// The partition request's table: each partition's size in erase blocks, in order.
typedef struct _tag_MTD_PARTITION_TABLE_ {
    uint32_t rgUnits[VEXO_MTD_PARTITION_COUNT];
} MTD_PARTITION_TABLE;

// The partition information the driver fills: per partition its size and data length.
typedef struct _tag_MTD_PARTITION_INFO_ {
    struct {
        uint32_t ulSize;
        uint32_t ulDataLen;
    } rgPart[VEXO_MTD_PARTITION_COUNT];
} MTD_PARTITION_INFO;

inline constexpr uint32_t VEXO_MTD_PARTITION_SIZE_SET = 0x40084D16;  // MTD_PARTITION_SIZE
inline constexpr uint32_t VEXO_MTD_FIS_ENTRY_SET = 0x401C4D17;       // FIS_ENTRY_UPDATE
// On "/dev/mtd0" only. The format request takes the unit count itself as its argument. The
// other two pass a pointer, and their numbers encode 4 bytes (a pointer on the target), not
// the 32- and 64-byte tables pointed to: a driver must not size its copy by the number.
inline constexpr uint32_t VEXO_MTD_FORMAT = 0x40044D18;              // int, by value
inline constexpr uint32_t VEXO_MTD_PARTITION_SET = 0x40044D19;       // MTD_PARTITION_TABLE *
inline constexpr uint32_t VEXO_MTD_PARTITION_INFO_GET = 0x80044D1A;  // MTD_PARTITION_INFO *

// ---- MTD driver buffer ------------------------------------------------------------------
// System call 405 takes (before the flash step) or gives back (at the end of a run) the MTD
// driver's buffer. A kernel without it fails with ENOSYS, which callers accept.
inline constexpr long VEXO_SYS_MTD_DRIVER_BUFFER = 405;
inline constexpr int VEXO_MTD_DRIVER_BUFFER_TAKE = 1;
inline constexpr int VEXO_MTD_DRIVER_BUFFER_GIVE_BACK = 0;

// ---- Layouts ----------------------------------------------------------------------------
namespace vexo::kernel_layout {

template <typename T>
inline constexpr bool kPlain = std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>;

// Request numbers: direction (bits 30-31), size (16-29), group (8-15), number (0-7).
constexpr bool Request(uint32_t req, uint32_t dir, uint32_t group, uint32_t nr, size_t size) {
    return _IOC_DIR(req) == dir && _IOC_TYPE(req) == group && _IOC_NR(req) == nr &&
           _IOC_SIZE(req) == size;
}

constexpr uint32_t kRead = _IOC_READ;
constexpr uint32_t kWrite = _IOC_WRITE;
constexpr uint32_t kBoth = _IOC_READ | _IOC_WRITE;

static_assert(kPlain<mtd_info_user> && sizeof(mtd_info_user) == 32);
static_assert(offsetof(mtd_info_user, type) == 0 && offsetof(mtd_info_user, flags) == 4 &&
              offsetof(mtd_info_user, size) == 8 && offsetof(mtd_info_user, erasesize) == 12 &&
              offsetof(mtd_info_user, writesize) == 16 && offsetof(mtd_info_user, oobsize) == 20);
static_assert(kPlain<erase_info_user> && sizeof(erase_info_user) == 8);
static_assert(offsetof(erase_info_user, start) == 0 && offsetof(erase_info_user, length) == 4);
static_assert(MEMGETINFO == 0x80204D01 && Request(MEMGETINFO, kRead, 'M', 1, sizeof(mtd_info_user)));
static_assert(MEMERASE == 0x40084D02 && Request(MEMERASE, kWrite, 'M', 2, sizeof(erase_info_user)));
static_assert(MEMLOCK == 0x40084D05 && Request(MEMLOCK, kWrite, 'M', 5, sizeof(erase_info_user)));
static_assert(MEMUNLOCK == 0x40084D06 && Request(MEMUNLOCK, kWrite, 'M', 6, sizeof(erase_info_user)));

static_assert(kPlain<FIS_ENTRY> && sizeof(FIS_ENTRY) == FIS_ENTRY_BYTES);
static_assert(offsetof(FIS_ENTRY, szName) == 0 && offsetof(FIS_ENTRY, ulFlashBase) == 16 &&
              offsetof(FIS_ENTRY, ulMemBase) == 20 && offsetof(FIS_ENTRY, ulSize) == 24 &&
              offsetof(FIS_ENTRY, ulEntryPoint) == 28 && offsetof(FIS_ENTRY, ulDataLen) == 32 &&
              offsetof(FIS_ENTRY, rgReserved) == 36);
static_assert(kPlain<FIS_ENTRY_UPDATE> && sizeof(FIS_ENTRY_UPDATE) == 28);
static_assert(offsetof(FIS_ENTRY_UPDATE, szName) == 0 &&
              offsetof(FIS_ENTRY_UPDATE, ulFlashBase) == 16 &&
              offsetof(FIS_ENTRY_UPDATE, ulSize) == 20 && offsetof(FIS_ENTRY_UPDATE, ulDataLen) == 24);
static_assert(kPlain<MTD_PARTITION_SIZE> && sizeof(MTD_PARTITION_SIZE) == 8);
static_assert(offsetof(MTD_PARTITION_SIZE, ulStart) == 0 && offsetof(MTD_PARTITION_SIZE, ulSize) == 4);
static_assert(Request(VEXO_MTD_PARTITION_SIZE_SET, kWrite, 'M', 0x16, sizeof(MTD_PARTITION_SIZE)));
static_assert(Request(VEXO_MTD_FIS_ENTRY_SET, kWrite, 'M', 0x17, sizeof(FIS_ENTRY_UPDATE)));

static_assert(kPlain<MTD_PARTITION_TABLE> && sizeof(MTD_PARTITION_TABLE) == 32);
static_assert(kPlain<MTD_PARTITION_INFO> && sizeof(MTD_PARTITION_INFO) == 64);
static_assert(offsetof(MTD_PARTITION_INFO, rgPart[1].ulSize) == 8 &&
              offsetof(MTD_PARTITION_INFO, rgPart[7].ulDataLen) == 60);
static_assert(Request(VEXO_MTD_FORMAT, kWrite, 'M', 0x18, sizeof(int32_t)));
static_assert(Request(VEXO_MTD_PARTITION_SET, kWrite, 'M', 0x19, sizeof(uint32_t)));
static_assert(Request(VEXO_MTD_PARTITION_INFO_GET, kRead, 'M', 0x1A, sizeof(uint32_t)));

static_assert(kPlain<AUTO_POWER_ON_ENTRY> && sizeof(AUTO_POWER_ON_ENTRY) == 3);
static_assert(kPlain<AUTO_POWER_ON> && sizeof(AUTO_POWER_ON) == 308);
static_assert(offsetof(AUTO_POWER_ON, num) == 0 && offsetof(AUTO_POWER_ON, enabled) == 4 &&
              offsetof(AUTO_POWER_ON, rgEntry) == 8 &&
              offsetof(AUTO_POWER_ON, rgEntry[99].weekdayMask) == 8 + 3 * 99 + 2);
static_assert(offsetof(AUTO_POWER_ON_ENTRY, minute) == 0 &&
              offsetof(AUTO_POWER_ON_ENTRY, hour) == 1 &&
              offsetof(AUTO_POWER_ON_ENTRY, weekdayMask) == 2);
static_assert(kPlain<BIOS_EVENT> && sizeof(BIOS_EVENT) == 136);
static_assert(offsetof(BIOS_EVENT, code) == 0 && offsetof(BIOS_EVENT, cbData) == 4 &&
              offsetof(BIOS_EVENT, szData) == 8);
static_assert(kPlain<BIOS_RTC> && sizeof(BIOS_RTC) == 7);
static_assert(offsetof(BIOS_RTC, second) == 0 && offsetof(BIOS_RTC, minute) == 1 &&
              offsetof(BIOS_RTC, hour) == 2);
static_assert(Request(VEXO_BIOS_AUTO_POWER_ON_SET, kBoth, 'K', 0x13, sizeof(AUTO_POWER_ON)));
static_assert(Request(VEXO_BIOS_EVENT_SET, kBoth, 'K', 0x01, sizeof(BIOS_EVENT)));
static_assert(Request(VEXO_BIOS_RTC_GET, kBoth, 'K', 0x05, sizeof(BIOS_RTC)));

}  // namespace vexo::kernel_layout
