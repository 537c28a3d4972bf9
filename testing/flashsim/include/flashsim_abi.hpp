// The device requests and records that the flash simulator answers, as the appliance's
// kernel defines them. Shared by the simulator daemon and the tests that talk to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::flashsim {

// Encoded size of a request number (bits 16 to 29): FUSE carries exactly this many bytes.
constexpr uint32_t RequestSize(uint32_t request) { return (request >> 16) & 0x3FFFu; }
constexpr uint32_t RequestDir(uint32_t request) { return request >> 30; }  // 1 write, 2 read

// MTD character device requests.
constexpr uint32_t kMemGetInfo = 0x80204D01u;
constexpr uint32_t kMemErase = 0x40084D02u;
constexpr uint32_t kMemLock = 0x40084D05u;
constexpr uint32_t kMemUnlock = 0x40084D06u;
constexpr uint32_t kPartitionSize = 0x40084D16u;  // {start (flash address), size}
constexpr uint32_t kFisEntry = 0x401C4D17u;       // FisEntryUpdate, directory device only
// Second flash layout (units of 16384 bytes on mtd0): their arguments do not match their
// encoded sizes, so they never pass through FUSE; the control file serves them.
constexpr uint32_t kUnitFormat = 0x40044D18u;     // the unit count as the argument itself
constexpr uint32_t kUnitPartition = 0x40044D19u;  // eight uint32 unit counts
constexpr uint32_t kUnitInfo = 0x80044D1Au;       // eight {uint32 size, uint32 data length}
constexpr uint32_t kUnitSize = 16384;
constexpr uint32_t kUnitPartitions = 8;

// Board controller requests on vexobios.
constexpr uint32_t kPowerOnSchedule = 0xC1344B13u;
constexpr uint32_t kBiosEvent = 0xC0884B01u;
constexpr uint32_t kBiosClock = 0xC0074B05u;

constexpr uint8_t kMtdNorFlash = 3;
constexpr uint32_t kMtdCapNorFlash = 0x400u | 0x800u;  // writeable, bit-writeable

struct MtdInfoUser {
    uint8_t type;
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(MtdInfoUser) == 32);
static_assert(offsetof(MtdInfoUser, size) == 8 && offsetof(MtdInfoUser, erasesize) == 12);
static_assert(RequestSize(kMemGetInfo) == sizeof(MtdInfoUser));

struct EraseInfoUser {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(EraseInfoUser) == 8 && RequestSize(kMemErase) == 8);
static_assert(RequestSize(kMemLock) == 8 && RequestSize(kMemUnlock) == 8);
static_assert(RequestSize(kPartitionSize) == 8);

// One RedBoot FIS directory record (little-endian on flash).
constexpr size_t kFisRecordSize = 256;
constexpr size_t kFisNameSize = 16;
constexpr size_t kFisFlashBase = 16;
constexpr size_t kFisMemBase = 20;
constexpr size_t kFisSize = 24;
constexpr size_t kFisEntryPoint = 28;
constexpr size_t kFisDataLength = 32;

struct FisEntryUpdate {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(FisEntryUpdate) == 28 && offsetof(FisEntryUpdate, flash_base) == 16);
static_assert(offsetof(FisEntryUpdate, data_length) == 24);
static_assert(RequestSize(kFisEntry) == sizeof(FisEntryUpdate));

struct AutoPowerOn {
    int32_t count;
    int32_t enabled;
    struct {
        uint8_t minute;
        uint8_t hour;
        uint8_t weekdays;
    } entries[100];
};
static_assert(sizeof(AutoPowerOn) == 308 && offsetof(AutoPowerOn, entries) == 8);
static_assert(RequestSize(kPowerOnSchedule) == sizeof(AutoPowerOn));

struct BiosEvent {
    int32_t code;
    int32_t length;
    char data[128];
};
static_assert(sizeof(BiosEvent) == 136 && offsetof(BiosEvent, data) == 8);
static_assert(RequestSize(kBiosEvent) == sizeof(BiosEvent));

constexpr size_t kBiosClockSize = 7;  // seconds, minutes, hours, day, month, year % 100, weekday
static_assert(RequestSize(kBiosClock) == kBiosClockSize);

// The second layout's requests carry more (or other) than their encoded four bytes.
static_assert(RequestSize(kUnitFormat) == 4 && RequestSize(kUnitPartition) == 4);
static_assert(RequestSize(kUnitInfo) == 4);

}  // namespace vexo::flashsim
