// The second flash layout on its machine: the flash simulator formatted into 967 units of
// 16384 bytes and cut into eight partitions on /dev/mtd0 to /dev/mtd7. The driver's format,
// partition and partition-information requests are stopped by the sandbox and answered by
// the simulator through this process; every other access takes the kernel's real path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "flash/updater_flash.h"
#include "vexo_owners.hpp"

namespace {

using namespace updt::test;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr uint32_t kUnit = 16384;
constexpr int kRows = 8;

// The eight rows: partition name and file in the patch.
const IMAGE_TABLE_ROW kRowsTable[kRows] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
    {"hda1", "hda1.img", 0, 0, 0, 0, 0, 0, 1},
    {"hda2", "hda2.img", 0, 0, 0, 0, 0, 0, 1},
};

// The shipped geometry (units per partition, 962 of 967 in use) and the data each holds.
constexpr std::array<uint32_t, kRows> kUnits = {16, 200, 300, 64, 1, 1, 200, 180};
constexpr std::array<uint32_t, kRows> kDataBytes = {0x21000, 40 * kUnit + 5, 10 * kUnit, 30000,
                                                    4000,    900,            50 * kUnit, 7};

std::string Data(int j) { return Bytes(100 + static_cast<uint32_t>(j), kDataBytes[j]); }
uint32_t Offset(const std::array<uint32_t, kRows> &units, int j) {
    uint32_t at = 0;
    for (int i = 0; i < j; ++i) at += units[i] * kUnit;
    return at;
}

std::string Hex32(const std::array<uint32_t, kRows> &units) {
    std::string out;
    for (uint32_t v : units) {
        char b[9];
        for (int k = 0; k < 4; ++k) std::snprintf(b + 2 * k, 3, "%02x", (v >> (8 * k)) & 0xFF);
        out += b;
    }
    return out;
}

// The unit-layout simulator, formatted and cut as shipped, each partition holding its data.
struct UnitMachine : vexo::flashsim::TestFlash {
    // Starts it for VEXO_REQUIRE_FLASH(m.Start()).
    const TestFlash &Start() {
        FlashLayout layout = FlashLayout::Units();
        layout.strict = true;
        if (!TestFlash::Start(layout, vexo::flashsim::Needs::Reads)) return *this;
        std::string reply;
        if (sim.Control("request mtd0 0x40044D18 967", &reply) != 0 ||
            sim.Control("request mtd0 0x40044D19 " + Hex32(kUnits), &reply) != 0 ||
            reply.rfind("result 0", 0) != 0) {
            error = "preparing the units: " + reply;
            return *this;
        }
        for (int j = 0; j < kRows; ++j) {
            const std::string data = Data(j);
            const vexo::UniqueFd fd(::open(sim.Path("mtd" + std::to_string(j)).c_str(), O_WRONLY));
            if (!fd || ::pwrite(fd.get(), data.data(), data.size(), 0) !=
                           static_cast<ssize_t>(data.size())) {
                error = "writing the data of mtd" + std::to_string(j);
                return *this;
            }
        }
        return *this;
    }

    size_t Count(std::string_view op) const { return sim.Journal("mtd0", op).size(); }
};

Fixture UnitFixture(const Simulator &sim, const PatchFiles &patch,
                    const std::string &dir = kPatchDir) {
    Fixture fx;
    vexo::test::BindFlash(fx, sim);
    vexo::test::ForwardUnitRequests(fx, sim);
    fx.Dir(dir);
    for (const auto &[name, content] : patch) fx.File(dir + "/" + name, content);
    return fx;
}

struct Steps {
    int rows = kRows;         // rows of the image table
    int devices = kRows;      // pairs of the device table
    int group = 0;
    bool rollback = true;     // roll back after a failed write
    std::string lose{};       // the partition whose backup goes before the rollback
    std::string dir = kPatchDir;
};

// The layout's order of use, as its caller takes it. Notes each step's result.
int RunSteps(const Steps &s) {
    UPDTRunStateInit();
    std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", s.dir.c_str());
    gUpdt.isGroupUpdate = s.group;
    UPDTFlashStateInit();
    std::memcpy(gImageTable, kRowsTable, sizeof(IMAGE_TABLE_ROW) * static_cast<size_t>(s.rows));
    gImageCount = s.rows;
    static std::array<std::string, kRows> devices;
    for (int j = 0; j < s.devices; ++j) {
        devices[j] = "/dev/mtd" + std::to_string(j);
        gPartitionDevTable[j] = {kRowsTable[j].szName, devices[j].c_str()};
    }
    gProgress.clear();
    FIS_ENTRY records[kRows] = {};
    const int n = UPDTMSysGetPartitionInfo(records);
    Sandbox::Note("info", std::to_string(n));
    std::string text;
    for (int j = 0; n == kRows && j < kRows; ++j) {
        text += std::string(records[j].szName) + " " + std::to_string(records[j].ulFlashBase) +
                " " + std::to_string(records[j].ulSize) + " " +
                std::to_string(records[j].ulDataLen) + "\n";
    }
    Sandbox::Note("records", text);
    if (n != kRows) {
        if (s.rows < kRows) {
            // The other functions refuse the short table as well, before any device request.
            int flag = 1;
            Sandbox::Note("short", std::to_string(UPDTMSysInitPatchInfo(records, kRows)) + " " +
                                       std::to_string(UPDTMSysDoPatch(records, kRows, &flag)) +
                                       " " + std::to_string(UPDTMSysRollBack(records, kRows, 1)));
        }
        return 0;
    }
    const int plan = UPDTMSysInitPatchInfo(records, n);
    Sandbox::Note("plan", std::to_string(plan));
    if (plan != 0) return 0;
    if (!s.group) {
        const int backup = UPDTBackupOldPartition(records, n);
        Sandbox::Note("backup", std::to_string(backup));
        if (backup != 0) return 0;
    }
    int flag = 0;
    const int write = UPDTMSysDoPatch(records, n, &flag);
    Sandbox::Note("write", std::to_string(write));
    Sandbox::Note("flag", std::to_string(flag));
    // A group update keeps no backup and never rolls back.
    if (write != 0 && s.rollback && !s.group) {
        if (!s.lose.empty()) ::unlink((s.dir + "/b@ckup/mtd_" + s.lose).c_str());
        Sandbox::Note("rollback", std::to_string(UPDTMSysRollBack(records, n, flag)));
    }
    Sandbox::Note("progress", gProgress);
    return 0;
}

std::string Window(const std::vector<uint8_t> &image, uint32_t offset, size_t n) {
    return std::string(image.begin() + offset, image.begin() + offset + n);
}

#define EXPECT_BYTES(a, b) EXPECT_TRUE((a) == (b)) << "bytes differ: " #a " vs " #b

TEST(FlashMsys, WritesOnlyThePartitionsThePatchCarriesWhenAllFit) {
    UnitMachine m;
    VEXO_REQUIRE_FLASH(m.Start());
    // Every path is one word, whatever the patch directory's name holds.
    const std::string dir = "/volume1/upd te;touch planted $(touch planted2)";
    const std::string zImage = Bytes(1, 150 * kUnit + 1), hda2 = Bytes(2, 180 * kUnit);
    const FlashSnapshot before = Snap(m.sim);
    const Result r = Sandbox(UnitFixture(m.sim, {{"zImage", zImage}, {"hda2.img", hda2}}, dir))
                         .Run([dir] {
                             RunSteps({.dir = dir});
                             struct stat st {};
                             Sandbox::Note("planted", ::stat("/planted", &st) == 0 ||
                                                              ::stat("/planted2", &st) == 0
                                                          ? "yes" : "no");
                             return 0;
                         });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::string records;
    for (int j = 0; j < kRows; ++j) {
        records += std::string(kRowsTable[j].szName) + " " + std::to_string(Offset(kUnits, j)) +
                   " " + std::to_string(kUnits[j] * kUnit) + " " + std::to_string(kDataBytes[j]) +
                   "\n";
    }
    EXPECT_EQ(r.notes.at("records"), records);
    EXPECT_EQ(r.notes.at("plan"), "0");
    EXPECT_EQ(r.notes.at("backup"), "0");
    EXPECT_EQ(r.notes.at("write"), "0");
    EXPECT_EQ(r.notes.at("flag"), "0");
    EXPECT_EQ(r.notes.at("planted"), "no");
    // Progress by row position, after the backup's.
    EXPECT_EQ(r.notes.at("progress"), "P:30 P:35 P:40 P:45 P:50 P:55 P:60 P:65 P:70 P:100 ");
    EXPECT_TRUE(r.Logged("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    EXPECT_TRUE(r.Logged("PATCHINFO: partition[zImage] file[zImage] start = [0x00040000] "
                         "size[0x3276800] datalen=[0x00258001] nblock[151] balance[49] "
                         "fneedupdate[1]"))
        << r.Describe();
    EXPECT_TRUE(r.Logged("skip updating [rd.gz]"));

    const FlashSnapshot after = Snap(m.sim);
    EXPECT_EQ(m.Count("UNITFORMAT"), 1u);  // only the preparation's
    EXPECT_EQ(after.windows, before.windows);
    EXPECT_BYTES(Window(after.image, Offset(kUnits, 1), zImage.size()), zImage);
    EXPECT_BYTES(Window(after.image, Offset(kUnits, 7), hda2.size()), hda2);
    for (int j : {0, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(j);
        EXPECT_BYTES(Window(after.image, Offset(kUnits, j), kUnits[j] * kUnit),
                     Window(before.image, Offset(kUnits, j), kUnits[j] * kUnit));
    }
    vexo::flashsim::State st;
    ASSERT_TRUE(m.sim.ReadState(&st));
    EXPECT_TRUE(st.violations.empty());
}

TEST(FlashMsys, AnImageTooBigForItsPartitionRepartitionsAndRewritesEveryPartition) {
    UnitMachine m;
    VEXO_REQUIRE_FLASH(m.Start());
    // zImage needs three units more than its partition; rd.gz, kept, has the most to spare
    // and gives them, so it moves up by three units and shrinks.
    const std::string zImage = Bytes(3, 203 * kUnit);
    const Result r = Sandbox(UnitFixture(m.sim, {{"zImage", zImage}})).Run([] {
        return RunSteps({});
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("write"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("flag"), "1");
    EXPECT_TRUE(r.Logged("NEED RE-PARTITION!!"));
    const auto format = m.sim.Journal("mtd0", "UNITPARTITION");
    ASSERT_EQ(format.size(), 2u);
    EXPECT_EQ(format.back().args, "units=16,203,297,64,1,1,200,180") << format.back().args;

    std::array<uint32_t, kRows> now = kUnits;
    now[1] += 3;
    now[2] -= 3;
    vexo::flashsim::State st;
    ASSERT_TRUE(m.sim.ReadState(&st));
    for (int j = 0; j < kRows; ++j) {
        SCOPED_TRACE(j);
        const auto *w = st.Window("mtd" + std::to_string(j));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->offset, Offset(now, j));
        EXPECT_EQ(w->size, now[j] * kUnit);
        // Every kept partition holds its data at its new place, and only its data.
        if (j != 1) {
            EXPECT_BYTES(Window(m.sim.Image(), Offset(now, j), kDataBytes[j]), Data(j));
            EXPECT_EQ(w->data_end, kDataBytes[j]);
        }
    }
    EXPECT_BYTES(Window(m.sim.Image(), Offset(now, 1), zImage.size()), zImage);
    // The backup's steps, then every partition in row order.
    EXPECT_EQ(r.notes.at("progress"),
              "P:30 P:35 P:40 P:45 P:50 P:55 P:60 P:65 P:65 P:70 P:75 P:80 P:85 P:90 P:95 P:100 ");
    EXPECT_TRUE(st.violations.empty());
}

// A write that fails part-way is undone from the backups: the partitions come back byte
// for byte, and after a re-partition, or a re-partition that failed after the format, with
// their old sizes and places through the rollback's own format.
TEST(FlashMsys, AFailedWriteRollsBackToByteIdenticalPartitions) {
    struct Case {
        const char *name;
        uint32_t zImageUnits;  // above 200: re-partition
        const char *fault;
        const char *flag;
        int lost;  // the partition whose backup is gone before the rollback, or -1
    };
    const Case cases[] = {
        {"in place", 150, "fail mtd7 write 1 EIO", "0", -1},
        {"after a re-partition", 203, "fail mtd2 write 1 EIO", "1", -1},
        // The device is formatted, then refuses the new partitions: nothing is cut as
        // shipped until the rollback formats it again.
        {"a partition request that fails after the format", 203, "fail mtd0 0x40044D19 1 EIO",
         "1", -1},
        // The boot loader's backup is gone: its restore fails (it was never written), and
        // zImage, which was, is restored all the same.
        {"a partition that cannot be restored", 150, "fail mtd7 write 1 EIO", "0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UnitMachine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        ASSERT_EQ(m.sim.Control(c.fault), 0);
        const PatchFiles patch = {{"zImage", Bytes(4, c.zImageUnits * kUnit)},
                                  {"hda2.img", Bytes(5, 100 * kUnit)}};
        const std::string lose = c.lost < 0 ? "" : kRowsTable[c.lost].szName;
        const size_t formats = m.Count("UNITFORMAT");
        const Result r = Sandbox(UnitFixture(m.sim, patch)).Run([lose] {
            return RunSteps({.lose = lose});
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("write"), "-1");
        EXPECT_EQ(r.notes.at("flag"), c.flag);
        EXPECT_EQ(r.notes.at("rollback"), c.lost < 0 ? "0" : "-1") << r.Describe();
        // After a re-partition the rollback formats again and cuts the shipped sizes, last.
        const bool repartitioned = std::string(c.flag) == "1";
        EXPECT_EQ(m.Count("UNITFORMAT"), formats + (repartitioned ? 2 : 0));
        if (repartitioned) {
            const auto cut = m.sim.Journal("mtd0", "UNITPARTITION");
            ASSERT_FALSE(cut.empty());
            EXPECT_EQ(cut.back().args, "units=16,200,300,64,1,1,200,180");
            EXPECT_EQ(cut.back().result, "0");
        }
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_EQ(after.windows, before.windows);
        EXPECT_TRUE(after.image == before.image) << Diff(before, after);
        vexo::flashsim::State st;
        ASSERT_TRUE(m.sim.ReadState(&st));
        EXPECT_TRUE(st.violations.empty());
    }
}

// Refusals that leave the flash, and a backup made before, as they were.
TEST(FlashMsys, RefusalsChangeNothing) {
    struct Case {
        const char *name;
        Steps steps;
        PatchFiles patch;
        const char *step;  // the note of the step that refused
        const char *line;
    };
    const Case cases[] = {
        {"seven rows", {.rows = 7}, {{"zImage", Bytes(6, kUnit)}}, "info",
         "the image table has 7 rows, 8 needed"},
        {"a partition the device table lacks", {.devices = 7}, {{"zImage", Bytes(6, kUnit)}},
         "backup", "fail to get device path"},
        {"a group update whose patch lacks an image",
         {.group = 1},
         {{"zImage", Bytes(7, 203 * kUnit)}},
         "write",
         "failed to update. [RedBoot.msys] does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UnitMachine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        const size_t formats = m.Count("UNITFORMAT");
        Fixture fx = UnitFixture(m.sim, c.patch);
        const std::string old = std::string(kPatchDir) + "/b@ckup/mtd_zImage";
        fx.File(old, "an earlier backup");
        fx.Collect(old);
        const Steps steps = c.steps;
        const Result r = Sandbox(fx).Run([steps] { return RunSteps(steps); });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at(c.step), "-1");
        EXPECT_TRUE(r.Logged(c.line)) << r.Describe();
        if (steps.rows < kRows) {
            EXPECT_EQ(r.notes.at("short"), "-1 -1 -1");
        }
        EXPECT_EQ(r.File(old).content, "an earlier backup");
        EXPECT_EQ(m.Count("UNITFORMAT"), formats);
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_EQ(after.windows, before.windows);
        EXPECT_TRUE(after.image == before.image) << Diff(before, after);
    }
}

// Kept partitions count toward the limit: data needing 967 units in all passes, 968 fails.
TEST(FlashMsys, ThePlanAcceptsDataOfExactlyTheUnitsTheDeviceHas) {
    UnitMachine m;
    VEXO_REQUIRE_FLASH(m.Start());
    // With zImage and rd.bin in the patch, the kept partitions' data needs 9 + 2 + 1 + 1 +
    // 50 + 1 units; the two files are sized to bring the total to the limit or one past it.
    for (const uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const uint32_t kept = 9 + 2 + 1 + 1 + 50 + 1;
        const uint32_t rest = 967 + extra - kept;  // units of zImage and rd.bin together
        const PatchFiles patch = {{"zImage", ""}, {"rd.bin", ""}};
        Fixture fx = UnitFixture(m.sim, patch);
        const std::string dir = kPatchDir;
        const Result r = Sandbox(fx).Run([rest, dir] {
            // Sparse files: the plan looks only at their sizes.
            if (::truncate((dir + "/zImage").c_str(), 200 * kUnit) != 0 ||
                ::truncate((dir + "/rd.bin").c_str(), (rest - 200) * kUnit - 100) != 0) {
                return 9;
            }
            UPDTRunStateInit();
            UPDTFlashStateInit();
            std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", dir.c_str());
            std::memcpy(gImageTable, kRowsTable, sizeof(kRowsTable));
            gImageCount = kRows;
            FIS_ENTRY records[kRows] = {};
            if (UPDTMSysGetPartitionInfo(records) != kRows) return 8;
            Sandbox::Note("plan", std::to_string(UPDTMSysInitPatchInfo(records, kRows)));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("plan"), extra ? "-1" : "0");
        EXPECT_EQ(r.Logged("the binary size exceeds flash size limit(total = 968 blocks)"),
                  extra == 1);
    }
}

}  // namespace
