// The flash step's constant tables and its working state.
#include "flash_internal.h"

extern "C" {

// The last column is fRequired: the patch need not carry vendor. rd.gz is written from the file
// rd.bin.
const IMAGE_TABLE_ROW grgBootImageTable[UPDT_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const IMAGE_TABLE_ROW grgMtdImageTable[UPDT_MTD_IMAGE_COUNT] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// The final null pair ends the table, which is why seven rows hold six devices.
const PARTITION_DEV_ROW grgPartitionDevTable[UPDT_PARTITION_DEV_ROWS] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},          {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

}  // extern "C"

// Static storage zeroes the arrays, while the member initialisers set nLastWriteProgress and
// nOwnRestore to -1.
UPDT_FLASH_STATE gFlash;

// Assigning a value-initialised object clears the tables, counters and map and restores both -1
// starting values.
extern "C" void UPDTFlashStateInit(void) { gFlash = UPDT_FLASH_STATE{}; }
