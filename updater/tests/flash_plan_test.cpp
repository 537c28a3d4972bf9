// The MTD plan's balancing: which partition gives erase blocks to one that is too small,
// and where every partition lies afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/updater_flash.h"

namespace {

// Erase block size in bytes. Rows give start and size in blocks, and the test sets gEraseBlockSize
// to the same value, so 52 blocks become 52 * 0x10000 = 0x340000 bytes in the table.
constexpr uint32_t kBlock = 0x10000;

// A negative balance is the number of blocks a partition lacks, and a positive one is what it can
// spare: in the first case zImage at -2 grows by 2 blocks.
struct Row {
    const char *name;
    uint32_t start, size;  // in blocks
    int32_t balance;
    int32_t need;
};

struct BalanceCase {
    const char *what;
    std::vector<Row> rows;
    // When this is -1, after stays empty and no row is checked.
    int result;
    // Expected start, size (blocks), delta and fNeedUpdate per row, when result is 0.
    std::vector<std::vector<int64_t>> after;
};

std::vector<IMAGE_TABLE_ROW> Table(const std::vector<Row> &rows) {
    std::vector<IMAGE_TABLE_ROW> t(rows.size() + 1);  // ends with an all-zero row
    for (size_t i = 0; i < rows.size(); ++i) {
        // Start and size are converted from blocks to bytes, and need becomes the flag read back
        // as fNeedUpdate.
        t[i] = IMAGE_TABLE_ROW{rows[i].name, rows[i].name, rows[i].start * kBlock, 0,
                               rows[i].size * kBlock, rows[i].balance, 0, rows[i].need, 1};
    }
    return t;
}

// The appliance's rows: RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory.
std::vector<Row> Appliance(int32_t redboot, int32_t zimage, int32_t rd, int32_t vendor = 0) {
    // Only zImage and rd.gz are marked as needing an update. Blocks 124 and 125 lie between vendor
    // and RedBoot Config and belong to no row.
    return {{"RedBoot", 0, 4, redboot, 0},     {"zImage", 4, 48, zimage, 1},
            {"rd.gz", 52, 68, rd, 1},          {"vendor", 120, 4, vendor, 0},
            {"RedBoot Config", 126, 1, 0, 0}, {"FIS Directory", 127, 1, 0, 0}};
}

TEST(FlashPlanBalance, BlocksMoveFromTheRowWithTheMostToSpare) {
    // First case: RedBoot spares 1 block and rd.gz spares 3, but RedBoot never gives, so rd.gz
    // gives 2 blocks. zImage goes from 48 to 50 blocks, and rd.gz starts 2 blocks later (52 to 54)
    // and shrinks from 68 to 66. In the tie case, zImage gives 1 block, so it drops to 47 blocks
    // and rd.gz starts at 51.
    const BalanceCase cases[] = {
        {"rd.gz gives two blocks to zImage and moves up by them",
         Appliance(1, -2, 3), 0,
         {{0, 4, 0, 0}, {4, 50, 2, 1}, {54, 66, -2, 1}, {120, 4, 0, 0}, {126, 1, 0, 0},
          {127, 1, 0, 0}}},
        {"the boot loader's partition never gives, even with the most to spare",
         Appliance(9, -1, 0), -1, {}},
        {"a fixed partition that is too small cannot grow: refused before anything moves",
         Appliance(0, 3, 3, -1), -1, {}},
        {"nothing to spare anywhere", Appliance(0, -1, 0), -1, {}},
        {"ties go to the earliest row: zImage gives to rd.gz",
         {{"RedBoot", 0, 4, 0, 0}, {"zImage", 4, 48, 2, 1}, {"rd.gz", 52, 68, -1, 1},
          {"vendor", 120, 4, 2, 0}},
         0,
         {{0, 4, 0, 0}, {4, 47, -1, 1}, {51, 69, 1, 1}, {120, 4, 0, 0}}},
    };
    UPDTFlashStateInit();
    // The reset zeroes gEraseBlockSize (see the last test), so the block size has to be set after
    // it.
    gEraseBlockSize = kBlock;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto t = Table(c.rows);
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(t.data(), static_cast<int>(c.rows.size())), c.result);
        // Bounded by after rather than rows, so refused cases check nothing beyond the return
        // value.
        for (size_t i = 0; i < c.after.size(); ++i) {
            SCOPED_TRACE(c.rows[i].name);
            EXPECT_EQ(t[i].ulStart, c.after[i][0] * kBlock);
            EXPECT_EQ(t[i].ulSize, c.after[i][1] * kBlock);
            EXPECT_EQ(t[i].delta, c.after[i][2]);
            EXPECT_EQ(t[i].fNeedUpdate, c.after[i][3]);
            // After a successful plan, no row is left short of blocks.
            EXPECT_GE(t[i].balance, 0);
        }
    }
}

TEST(FlashPlanLookups, NamesIgnoreCaseAndUnknownNamesAreRefused) {
    UPDTFlashStateInit();
    // The reset empties the device table, so the defaults are copied back before any lookup.
    std::memcpy(gPartitionDevTable, grgPartitionDevTable, sizeof(grgPartitionDevTable));
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot.msys"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    FIS_ENTRY records[2] = {};
    std::strcpy(records[0].szName, "RedBoot");
    // A name field filled to its last byte is read as 16 characters, never past the field.
    std::memset(records[1].szName, 'x', sizeof(records[1].szName));
    EXPECT_EQ(GetIdxByName("REDBOOT", records, 2), 0);
    // The name field has no terminator, and the 16 bytes still match exactly.
    EXPECT_EQ(GetIdxByName("xxxxxxxxxxxxxxxx", records, 2), 1);
    // A count of zero finds nothing, even when the name matches records[0].
    EXPECT_EQ(GetIdxByName("RedBoot", records, 0), -1);
    EXPECT_EQ(UPDTIsFixedPartition("FIS directory"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("zImage"), 0);
}

TEST(FlashState, TheResetEmptiesTheTablesAndWhatTheRunDid) {
    // A run's worth of state, written through the names the flash functions use.
    gImageTable[UPDT_IMAGE_TABLE_ROWS - 1] = grgMtdImageTable[0];
    gImageCount = UPDT_IMAGE_TABLE_ROWS;
    gEmmcImageTable[0] = grgBootImageTable[0];
    gEmmcImageCount = 1;
    std::memcpy(gPartitionDevTable, grgPartitionDevTable, sizeof(grgPartitionDevTable));
    std::strcpy(gszDevMtdPartition, SZ_FIS_DIRECTORY_DEV);
    gEraseBlockSize = kBlock;
    gProgressDone = gProgressTotal = gProgressErased = 7;
    gFlash.nLastWriteProgress = 70;
    gFlash.fOwnsBackup = true;
    gFlash.bootBackups["zImage"] = updt::flash::Saved::Copied;
    // The global names and the fields of gFlash are the same storage, so the reset below is seen
    // through both.
    EXPECT_EQ(gFlash.rgImageTable[UPDT_IMAGE_TABLE_ROWS - 1].szName, grgMtdImageTable[0].szName);
    EXPECT_STREQ(gFlash.szDevMtdPartition, SZ_FIS_DIRECTORY_DEV);

    UPDTFlashStateInit();
    // A value-initialized state that the emptied tables are compared against byte for byte.
    const UPDT_FLASH_STATE empty{};
    EXPECT_EQ(std::memcmp(gImageTable, empty.rgImageTable, sizeof(gImageTable)), 0);
    EXPECT_EQ(std::memcmp(gEmmcImageTable, empty.rgEmmcImageTable, sizeof(gEmmcImageTable)), 0);
    EXPECT_EQ(std::memcmp(gPartitionDevTable, empty.rgPartitionDevTable,
                          sizeof(gPartitionDevTable)),
              0);
    EXPECT_EQ(gImageCount + gEmmcImageCount, 0);
    EXPECT_STREQ(gszDevMtdPartition, "");
    EXPECT_EQ(gEraseBlockSize, 0u);
    EXPECT_EQ(gProgressDone + gProgressTotal + gProgressErased, 0u);
    // The next write reports its first value again; no boot image counts as backed up.
    EXPECT_EQ(gFlash.nLastWriteProgress, -1);
    EXPECT_FALSE(gFlash.fOwnsBackup);
    EXPECT_TRUE(gFlash.bootBackups.empty());
}

}  // namespace
