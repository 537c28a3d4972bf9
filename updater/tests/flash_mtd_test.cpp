// The flash step on the MTD machine: the flash simulator on /dev/mtd0 to /dev/mtd5 with a
// FIS directory, a patch directory on /volume1, and the run's rollback decision after it.
// Every device request takes the kernel's real path; the simulator's image, windows and FIS
// records show what the run left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "flash/flash_internal.h"
#include "flash/updater_flash.h"

namespace {

using namespace updt::test;
using vexo::test::Result;
using vexo::test::Sandbox;

std::string Window(const std::vector<uint8_t> &image, uint32_t offset, size_t n) {
    return std::string(image.begin() + offset, image.begin() + offset + n);
}

// Bytes compared without printing them.
#define EXPECT_BYTES(a, b) EXPECT_TRUE((a) == (b)) << "bytes differ: " #a " vs " #b

bool AllErased(const std::vector<uint8_t> &image, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        if (image[i] != 0xFF) return false;
    }
    return true;
}

TEST(FlashMtd, WritesThePartitionsThePatchCarriesAndKeepsTheBootLoaderItAlreadyHas) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const std::string zImage = Bytes(20, 0x1A0123), rd = Bytes(30, 0x210000);
    const auto redboot = m.layout.Find("RedBoot")->content;
    const PatchFiles patch = {{"zImage", zImage},
                              {"rd.bin", rd},
                              {"RedBoot.msys", std::string(redboot.begin(), redboot.end())}};
    const FlashSnapshot before = Snap(m.sim);
    const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([] { return FlashAndDecide({}); });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("how"), "0");

    const FlashSnapshot after = Snap(m.sim);
    EXPECT_BYTES(Window(after.image, 0x040000, zImage.size()), zImage);
    EXPECT_TRUE(AllErased(after.image, 0x040000 + zImage.size(), 0x340000));
    EXPECT_BYTES(Window(after.image, 0x340000, rd.size()), rd);
    EXPECT_TRUE(AllErased(after.image, 0x340000 + rd.size(), 0x780000));
    // Everything else is as it was, bytes and records alike.
    EXPECT_BYTES(Window(after.image, 0, 0x40000), Window(before.image, 0, 0x40000));
    EXPECT_BYTES(Window(after.image, 0x780000, 0x70000), Window(before.image, 0x780000, 0x70000));
    EXPECT_EQ(after.windows, before.windows);
    vexo::flashsim::State st;
    ASSERT_TRUE(m.sim.ReadState(&st));
    EXPECT_EQ(st.Record("zImage")->data_length, zImage.size());
    EXPECT_EQ(st.Record("rd.gz")->data_length, rd.size());
    EXPECT_EQ(st.Record("RedBoot")->data_length, 0x21000u);
    EXPECT_TRUE(st.violations.empty());
    EXPECT_TRUE(m.sim.Journal("mtd0", "MEMERASE").empty());
    EXPECT_TRUE(r.Logged("Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_TRUE(r.Logged("not included in the patch package"));

    // The interface sees the backup's steps and a write that only moves forward to 100.
    const std::string &progress = r.notes.at("progress");
    EXPECT_EQ(progress.rfind("A:10 P:0 P:10 P:20 P:30 P:35 P:40 P:45 P:50 P:55 P:60 ", 0), 0u)
        << progress;
    EXPECT_NE(progress.find("P:100 "), std::string::npos) << progress;
    int last = 0;
    for (size_t at = progress.find("P:60 "); at < progress.size();) {
        const int v = std::atoi(progress.c_str() + at + 2);
        EXPECT_GE(v, last) << progress;
        last = v;
        at = progress.find(' ', at) + 1;
    }
}

TEST(FlashMtd, AKernelImageTooBigForItsPartitionTakesBlocksFromTheRamdisk) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const std::string zImage = Bytes(21, 0x300000 + 0x10001), rd = Bytes(31, 0x100000);
    const PatchFiles patch = {{"zImage", zImage}, {"rd.bin", rd}};
    const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([] { return FlashAndDecide({}); });
    ASSERT_TRUE(r.ok()) << r.Describe();
    vexo::flashsim::State st;
    ASSERT_TRUE(m.sim.ReadState(&st));
    // zImage grows by two blocks, rd.gz moves up by them and shrinks.
    EXPECT_EQ(st.Window("mtd1")->size, 0x320000u);
    EXPECT_EQ(st.Window("mtd2")->offset, 0x360000u);
    EXPECT_EQ(st.Window("mtd2")->size, 0x420000u);
    EXPECT_EQ(st.Record("zImage")->size, 0x320000u);
    EXPECT_EQ(st.Record("rd.gz")->flash_base, 0xFF800000u + 0x360000u);
    const auto image = m.sim.Image();
    EXPECT_BYTES(Window(image, 0x040000, zImage.size()), zImage);
    EXPECT_BYTES(Window(image, 0x360000, rd.size()), rd);
    EXPECT_TRUE(st.violations.empty());
    EXPECT_TRUE(r.Logged("NEED RESIZE THE PARTITION"));
}

TEST(FlashMtd, ABootLoaderThatDiffersFromTheFlashIsWritten) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const std::string loader = Bytes(40, 0x20000);
    const Result r = Sandbox(MtdFixture(m.sim, {{"RedBoot.msys", loader}})).Run([] {
        return FlashAndDecide({});
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const auto image = m.sim.Image();
    EXPECT_BYTES(Window(image, 0, loader.size()), loader);
    vexo::flashsim::State st;
    ASSERT_TRUE(m.sim.ReadState(&st));
    EXPECT_EQ(st.Record("RedBoot")->data_length, loader.size());
}

TEST(FlashMtd, TheBootLoaderScriptRunsWithoutItsExitStatusMattering) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const PatchFiles patch = {{"zImage", Bytes(23, 0x20000)},
                              {"uboot_do_upd.sh", "echo \"[$*]\" >> /tmp/uboot.calls\nexit 1\n"}};
    for (const int group : {0, 1}) {
        SCOPED_TRACE(group ? "group update" : "update");
        Fixture fx = MtdFixture(m.sim, patch);
        fx.Collect("/tmp/uboot.calls");
        const Result r = Sandbox(fx).Run([group] { return FlashAndDecide({.group = group}); });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.File("/tmp/uboot.calls").content, group ? "[-g]\n" : "[]\n");
        EXPECT_FALSE(r.Logged("Skip bootloader update"));
    }
}

TEST(FlashMtd, APatchDirectoryNamedWithBlanksAndShellCharactersIsOneWord) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const std::string dir = "/volume1/upd te;touch planted";
    const std::string zImage = Bytes(22, 0x100000);
    const Result r = Sandbox(MtdFixture(m.sim, {{"zImage", zImage}}, dir)).Run([dir] {
        const int rc = FlashAndDecide({.dir = dir});
        struct stat st {};
        Sandbox::Note("planted", ::stat("/volume1/upd te;touch planted/b@ckup/mtd_zImage", &st) == 0 &&
                                         ::stat("planted", &st) != 0 && ::stat("/planted", &st) != 0
                                     ? "no" : "yes");
        return rc;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("planted"), "no");
    EXPECT_BYTES(Window(m.sim.Image(), 0x040000, zImage.size()), zImage);
}

}  // namespace

namespace {

// Blocks that no partition can give fail the plan itself: 19 before any backup is taken,
// and the flash is untouched (no erase, no write, no window or record changed), although
// the patch also carries a boot loader that differs from the flash.
// The settle of a run's outcome removes the record, which needs no room: on a full system
// partition it goes (the backups are then discardable, a later run restores nothing); where
// it can be neither removed nor rewritten, the settle fails and the record still says writing.
// A copy changed after the record vouched for it (here while the write runs) is never put
// back by the rollback decision: nothing is restored, the backups stay with the record still
// saying writing, and the run keeps its failure.
TEST(FlashStore, ARollbackNeverPutsBackACopyThatNoLongerMatchesItsRecord) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const PatchFiles patch = {{"zImage", Bytes(20, 0x1A0123)}, {"rd.bin", Bytes(30, 0x210000)}};
    ASSERT_EQ(m.sim.Control("fail mtd2 write 1 EIO 3"), 0);
    const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([] {
        gOnProgress = [](const std::string &record) {
            static bool changed = false;
            if (record != "P:60" || changed) return;
            changed = true;
            std::fstream copy(std::string(kPatchDir) + "/b@ckup/mtd_zImage",
                              std::ios::in | std::ios::out | std::ios::binary);
            copy.seekp(0x1000);
            copy.put('\x5A');
        };
        const int rc = FlashAndDecide({});
        gOnProgress = nullptr;
        Sandbox::Note("state", RecordStage());
        return rc;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    EXPECT_EQ(r.exit_code(), 20) << r.Describe();
    EXPECT_EQ(r.notes.at("rollback"), "-1");
    EXPECT_EQ(r.notes.at("state"), "stage=writing");
    EXPECT_TRUE(r.Logged("the backup of [zImage] is not whole: the backups are kept"))
        << r.Describe();
    EXPECT_FALSE(r.Logged("VEXOMTDErasePartition(")) << "nothing is put back";
    m.sim.Control("clear");
    EXPECT_BYTES(Window(m.sim.Image(), 0x40000, patch.at("zImage").size()), patch.at("zImage"));
}

TEST(FlashStore, ASettleThatCannotBeWrittenRemovesTheRecordOrFails) {
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "a read-only volume" : "a full volume");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const PatchFiles patch = {{"zImage", Bytes(20, 0x1A0123)}, {"rd.bin", Bytes(30, 0x210000)}};
        const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([readOnly] {
            const int rc = FlashAndDecide({});
            Sandbox::Note("before", RecordStage());
            if (!MoveOntoAFilesystemThatCannotBeWritten(SZ_FLASH_RECORD_DIR, readOnly)) return 98;
            Sandbox::Note("settle", std::to_string(UPDTFlashSettle()));
            Sandbox::Note("after", RecordStage());
            Sandbox::Note("removable", std::to_string(UPDTFlashBackupRemovable()));
            return rc;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_EQ(r.exit_code(), 0) << r.Describe();
        EXPECT_EQ(r.notes.at("before"), "stage=writing");
        if (readOnly) {
            EXPECT_EQ(r.notes.at("settle"), "-1");
            EXPECT_EQ(r.notes.at("after"), "stage=writing");
            EXPECT_EQ(r.notes.at("removable"), "0");
            EXPECT_TRUE(r.Logged("fail to remove the flash record")) << r.Describe();
        } else {
            EXPECT_EQ(r.notes.at("settle"), "0");
            EXPECT_EQ(r.notes.at("after"), "gone");
            EXPECT_EQ(r.notes.at("removable"), "1");
        }
    }
}

TEST(FlashMtd, ABalanceThatCannotBeMadeFailsThePlanWithTheFlashUntouched) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const PatchFiles patch = {{"RedBoot.msys", Bytes(41, 0x20000)},
                              {"zImage", Bytes(24, 0x300000 + 0x10001)},
                              {"rd.bin", Bytes(32, 0x440000)}};
    const FlashSnapshot before = Snap(m.sim);
    const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([] {
        const int rc = FlashAndDecide({});
        struct stat st {};
        Sandbox::Note("backups", ::stat("b@ckup", &st) == 0 ? "taken" : "none");
        return rc;
    });
    ASSERT_TRUE(r.ok() || r.exit_code() > 0) << r.Describe();
    EXPECT_EQ(r.exit_code(), 19) << r.Describe();
    EXPECT_EQ(r.notes.at("how"), "1");
    EXPECT_EQ(r.notes.at("backups"), "none");
    EXPECT_TRUE(r.Logged("negative balance"));
    for (const char *dev : {"mtd0", "mtd1", "mtd2", "mtd5"}) {
        EXPECT_TRUE(m.sim.Journal(dev, "MEMERASE").empty()) << dev;
        EXPECT_TRUE(m.sim.Journal(dev, "write").empty()) << dev;
    }
    const FlashSnapshot after = Snap(m.sim);
    EXPECT_TRUE(after == before) << Diff(before, after);
}

}  // namespace

namespace {

// A patch that carries the directory's own image (written last, with the records as the
// patch was built) keeps the entries of the rows written before it: each record matches
// its data afterwards, also when zImage grew and rd.gz moved.
TEST(FlashMtd, ADirectoryImageKeepsTheEntriesOfTheRowsWrittenBeforeIt) {
    struct Case {
        const char *what;
        size_t zImage;
    } cases[] = {
        {"zImage grows, rd.gz moves", 0x300000 + 0x10001},
        {"every partition keeps its place, the data lengths change", 0x100000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const auto dir = m.sim.Image();  // the directory's block, as the flash holds it
        const std::string directory(dir.begin() + 0x7F0000, dir.begin() + 0x800000);
        const std::string zImage = Bytes(25, c.zImage), rd = Bytes(33, 0x100000);
        const PatchFiles patch = {{"zImage", zImage}, {"rd.bin", rd}, {"FIS Directory", directory}};
        const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([] { return FlashAndDecide({}); });
        EXPECT_EQ(r.exit_code(), 0) << r.Describe();
        vexo::flashsim::State st;
        ASSERT_TRUE(m.sim.ReadState(&st));
        EXPECT_TRUE(st.violations.empty());
        const auto image = m.sim.Image();
        for (const auto &[name, data] : {std::pair{"zImage", zImage}, std::pair{"rd.gz", rd}}) {
            SCOPED_TRACE(name);
            const auto *rec = st.Record(name);
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->data_length, data.size());
            const uint32_t at = rec->flash_base - 0xFF800000u;
            EXPECT_BYTES(Window(image, at, data.size()), data);
        }
        EXPECT_EQ(st.Record("zImage")->size, st.Window("mtd1")->size);
        EXPECT_EQ(st.Record("rd.gz")->flash_base - 0xFF800000u, st.Window("mtd2")->offset);
    }
}

}  // namespace

namespace {

constexpr uint32_t kBase = 0xFF800000;

// Not one erase, write or request that changes a record was even tried, nor one that moves a
// window unless windows are put in step with a sound directory, and the flash is as it was.
void ExpectUntouched(const Machine &m, const FlashSnapshot &before, bool inStep = false) {
    for (int i = 0; i < 6; ++i) {
        const std::string dev = "mtd" + std::to_string(i);
        for (const char *op : {"MEMERASE", "write", "PARTSIZE", "FISENTRY"}) {
            if (inStep && std::string(op) == "PARTSIZE") continue;
            EXPECT_TRUE(m.sim.Journal(dev, op).empty()) << dev << " " << op;
        }
    }
    const FlashSnapshot after = Snap(m.sim);
    EXPECT_TRUE(after == before) << Diff(before, after);
}

// A shipped flash whose FIS directory no longer describes it, and the records the plan
// names for it.
struct BrokenDirectory {
    const char *what;
    void (*make)(FlashLayout &);
    std::vector<std::string> lines;  // the check's log lines, in order, without "name(N): "
    const char *control = nullptr;   // a simulator rule before the run
};

void Grow(FlashLayout &l, const char *name, uint32_t offset, uint32_t size) {
    l.Find(name)->offset = offset;
    l.Find(name)->size = size;
}

vexo::flashsim::FisRecord &RecordOf(FlashLayout &l, const char *name) {
    for (auto &r : l.records) {
        if (r.name == name) return r;
    }
    throw std::logic_error(std::string("no record ") + name);
}

const std::vector<BrokenDirectory> &BrokenDirectories() {
    static const std::vector<BrokenDirectory> rows = {
        {"killed while the moved rd.gz was written: zImage grown by two blocks in its window "
         "and its record, rd.gz moved in its window only",
         [](FlashLayout &l) {
             Grow(l, "zImage", 0x040000, 0x320000);
             Grow(l, "rd.gz", 0x360000, 0x420000);
             l.records = l.RecordsFromPartitions();
             RecordOf(l, "rd.gz") = {"rd.gz", kBase + 0x340000, 0, 0x440000, 0, 0x200000};
         },
         {"FIS records [zImage] (0xFF840000, size 0x00320000) and [rd.gz] (0xFFB40000, size "
          "0x00440000) overlap",
          "FIS record [rd.gz] (0xFFB40000, size 0x00440000) disagrees with the window of "
          "/dev/mtd2 (size 0x00420000)"}},
        {"the same directory after a restart: the windows cut as the records say",
         [](FlashLayout &l) {
             Grow(l, "zImage", 0x040000, 0x320000);
             l.records = l.RecordsFromPartitions();
         },
         {"FIS records [zImage] (0xFF840000, size 0x00320000) and [rd.gz] (0xFFB40000, size "
          "0x00440000) overlap"}},
        {"a record past the end of the flash",
         [](FlashLayout &l) {
             l.flash_base = 0xFF000000;
             l.records = l.RecordsFromPartitions();
             l.WithRecord({"spare", 0xFF800000, 0, 0x10000, 0, 0});
         },
         {"FIS record [spare] (0xFF800000, size 0x00010000) lies outside the flash "
          "(0xFF000000, size 0x00800000)"}},
        {"a record below the boot loader's, where the flash begins",
         [](FlashLayout &l) { l.WithRecord({"spare", 0xFF700000, 0, 0x20000, 0, 0}); },
         {"FIS record [spare] (0xFF700000, size 0x00020000) lies outside the flash "
          "(0xFF800000, size 0x00800000)"}},
        // A sound directory's windows are put where its records say; a driver that will not
        // move one leaves it to a reboot.
        {"a record smaller than its device's window, which the driver will not change",
         [](FlashLayout &l) { RecordOf(l, "vendor").size = 0x30000; },
         {"FIS record [vendor] (0xFFF80000, size 0x00030000) disagrees with the window of "
          "/dev/mtd3 (size 0x00040000)"},
         "fail mtd3 0x40084D16 1 EIO"},
        {"a second kernel record whose name differs only in case, sound in every other way: "
         "a smaller zImage leaves room for it",
         [](FlashLayout &l) {
             l.Find("zImage")->size = 0x100000;
             l.Find("zImage")->content.resize(0xC0000);
             l.Find("rd.gz")->offset = 0x140000;
             l.records = l.RecordsFromPartitions();
             l.WithRecord({"ZIMAGE", kBase + 0x580000, 0, 0x100000, 0, 0xC0000});
         },
         {"FIS records [zImage] and [ZIMAGE] name the same partition"}},
    };
    return rows;
}

// The plan refuses a directory that does not describe the flash before any backup: 19, and
// not one erase, write or request that changes a window or a record.
TEST(FlashMtd, ADirectoryThatDoesNotDescribeTheFlashFailsThePlanWithTheFlashUntouched) {
    PatchFiles patch;
    for (const auto &[name, content] : vexo::test::SampleFlashImages()) patch[name] = content;
    for (const BrokenDirectory &c : BrokenDirectories()) {
        SCOPED_TRACE(c.what);
        Machine m;
        c.make(m.layout);
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        if (c.control != nullptr) {
            ASSERT_EQ(m.sim.Control(c.control), 0);
        }
        const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([] {
            const int rc = FlashAndDecide({});
            struct stat st {};
            Sandbox::Note("backups", ::stat("b@ckup", &st) == 0 ? "taken" : "none");
            return rc;
        });
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.exit_code(), 19) << r.Describe();
        EXPECT_EQ(r.notes.at("how"), "1");
        EXPECT_EQ(r.notes.at("backups"), "none");
        std::vector<std::string> lines;
        for (const auto &l : r.log) {
            if (l.text.rfind("UPDTCheckFISDirectory(", 0) == 0) {
                lines.push_back(l.text.substr(l.text.find("): ") + 3));
            }
        }
        std::vector<std::string> want = c.lines;
        want.push_back("the FIS directory does not describe the flash: nothing is written");
        EXPECT_EQ(lines, want) << r.Describe();
        EXPECT_TRUE(r.Logged("fail to initialize patch info"));
        if (c.control != nullptr) {
            EXPECT_TRUE(r.Logged("the window of /dev/mtd3 cannot be put in step with the FIS "
                                 "entry [vendor] (0xFFF80000, size 0x00030000): only a reboot "
                                 "cuts the windows by the FIS directory again"))
                << r.Describe();
        }
        m.sim.Control("clear");
        ExpectUntouched(m, before, c.control != nullptr);
    }
}

}  // namespace

namespace {

// A record that names zImage twice, the two told apart only by case (as an earlier version
// could record it), and the first one's copy changed after it was recorded while its twin's
// is intact: the repair can say which copy belongs to the partition no more than the plan
// could, so it puts nothing back and keeps the backups.
TEST(FlashMtd, ARepairOfARecordNamingAPartitionTwicePutsNothingBack) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const FlashSnapshot before = Snap(m.sim);
    // The patch's zImage, which the record names among the new images.
    const Result r = Sandbox(MtdFixture(m.sim, {{"zImage", std::string(4096, 'z')}})).Run([] {
        UPDTRunStateInit();
        std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", kPatchDir);
        if (::chdir(kPatchDir) != 0) return 99;
        // The tables as the flash step fills them, zImage planned to be written.
        UPDTFlashStateInit();
        std::memcpy(gImageTable, grgMtdImageTable, sizeof(grgMtdImageTable));
        gImageCount = UPDT_MTD_IMAGE_COUNT;
        std::memcpy(gPartitionDevTable, grgPartitionDevTable, sizeof(grgPartitionDevTable));
        std::strcpy(gszDevMtdPartition, SZ_FIS_DIRECTORY_DEV);
        for (int i = 0; i < gImageCount; ++i) {
            gImageTable[i].fNeedUpdate = std::strcmp(gImageTable[i].szName, "zImage") == 0;
        }
        std::vector<FIS_ENTRY> list(8);
        int end = 0;
        const int bytes = static_cast<int>(list.size() * sizeof(FIS_ENTRY));
        const int n = VEXOMTDGetPartitionInfo(gszDevMtdPartition, list.data(), bytes, &end);
        const int zImage = GetIdxByName("zImage", list.data(), n);
        if (n <= 0 || zImage < 0) return 98;
        list.resize(static_cast<size_t>(n));
        FIS_ENTRY twin = list[static_cast<size_t>(zImage)];
        std::strcpy(twin.szName, "ZIMAGE");
        list.push_back(twin);
        const int count = static_cast<int>(list.size());
        if (UPDTBackupOldPartition(list.data(), count) != 0 ||
            !updt::flash::store::RecordMtd(list.data(), count) ||
            !updt::flash::store::SetStage("writing")) {
            return 97;
        }
        {
            std::fstream copy(std::string(SZ_MTD_BACKUP_DIR) + "/mtd_zImage",
                              std::ios::in | std::ios::out | std::ios::binary);
            copy.seekg(0x100);
            const int c = copy.get();
            copy.seekp(0x100);
            copy.put(static_cast<char>(~c));
            if (!copy) return 96;
        }
        // The next run.
        UPDTRunStateInit();
        std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", kPatchDir);
        Sandbox::Note("repair", std::to_string(UPDTFlashRepair()));
        struct stat st {};
        Sandbox::Note("backups", ::stat(SZ_MTD_BACKUP_DIR, &st) == 0 ? "kept" : "removed");
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("repair"), "20");
    EXPECT_EQ(r.notes.at("backups"), "kept");
    EXPECT_TRUE(r.Logged("the backup holds more than one partition named [zImage]: the backups "
                         "are kept"))
        << r.Describe();
    EXPECT_FALSE(r.Logged("the old flash is restored"));
    ExpectUntouched(m, before);
}

}  // namespace

// ---- A run killed on the MTD machine, then the next one --------------------------------------
//
// The flash step runs in a child of the scenario, which the simulator kills at a chosen
// request, erase or write, as a power cut would; the scenario then takes the next run's first
// step (the repair of the unsettled record) and its flash step, in process.

namespace {

constexpr char kAside[] = "/volume1/copies-aside";

// The flash step in a child that the simulator's kill rule (set before the scenario) stops:
// true when it was killed.
bool KilledFlashStep() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        FlashAndDecide({});
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

// The next run's repair, from the patch directory.
int NextRepair() {
    UPDTRunStateInit();
    std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", kPatchDir);
    if (::chdir(kPatchDir) != 0) return 99;
    return UPDTFlashRepair();
}

// The copies of the killed run gone (put aside), or back where they were.
bool CopiesAside(bool aside) {
    const std::string copies = std::string(kPatchDir) + "/" + SZ_MTD_BACKUP_DIR;
    return aside ? ::rename(copies.c_str(), kAside) == 0 : ::rename(kAside, copies.c_str()) == 0;
}

// The lines that name a flash partition as still old, neither, or not its old image, in
// the order logged, without the source's stem and line.
std::vector<std::string> PartitionLines(const Result &r) {
    std::vector<std::string> lines;
    for (const auto &l : r.log) {
        const size_t at = l.text.find("the flash partition [");
        if (at != std::string::npos) lines.push_back(l.text.substr(at));
    }
    return lines;
}

// A patch whose zImage needs two blocks fewer than its partition holds and whose ramdisk
// needs two more: zImage shrinks and rd.gz moves down into the blocks it gives.
PatchFiles ShrinkPatch() { return {{"zImage", Bytes(80, 0x100000)}, {"rd.bin", Bytes(81, 0x450001)}}; }
// The sample patch: a new boot loader, zImage grown by two blocks, rd.gz moved up.
PatchFiles GrowPatch() {
    PatchFiles p;
    for (const auto &[name, content] : vexo::test::SampleFlashImages()) p[name] = content;
    return p;
}

std::vector<std::pair<std::string, std::string>> OnFlash(const PatchFiles &patch) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &[file, content] : patch) {
        out.emplace_back(file == "rd.bin" ? "rd.gz" : file == "RedBoot.msys" ? "RedBoot" : file,
                         content);
    }
    return out;
}

const char kRdGzStillOld[] =
    "the flash partition [rd.gz] still holds its old image while the others hold their new "
    "ones; its copy was /volume1/upd@te/b@ckup/mtd_rd.gz";

// A run killed right after a partition-size request (its window moved or resized, nothing of
// it erased yet), then the next run in the same boot: with the copies there it puts the old
// flash back; with them gone it reads each partition where its FIS entry says, whatever
// window the kill left, and settles the whole old set, or ends with 20 whose lines name each
// partition truly, and whose way out (the copies put back, or the record removed where
// every partition holds a whole image) leads to the new set. A record removed right after
// the kill leaves a window out of step that the plan puts back in step: no refusal until a
// reboot.
TEST(FlashWindows, AKillAfterASizeRequestEndsWithAWholeSetOrATrue20) {
    enum class After { CopiesKept, CopiesGone, RecordRemoved };
    enum class WayOut { None, CopiesBack, RecordRemoved };
    struct Row {
        const char *what;
        PatchFiles patch;
        const char *kill;
        After after;
        int repair;
        std::vector<std::string> lines;  // the partition lines of a 20
        WayOut wayOut = WayOut::None;
    };
    // The plan's request that puts each window in step is a device's first; the write's is
    // its second. The grown patch writes RedBoot first.
    const Row rows[] = {
        {"shrink, after zImage's request, copies gone: the whole old set", ShrinkPatch(),
         "kill mtd1 0x40084D16 2 KILL", After::CopiesGone, 0, {}},
        {"shrink, after zImage's request, the record removed", ShrinkPatch(),
         "kill mtd1 0x40084D16 2 KILL", After::RecordRemoved, 0, {}},
        {"shrink, after rd.gz's request, copies kept", ShrinkPatch(),
         "kill mtd2 0x40084D16 2 KILL", After::CopiesKept, 0, {}},
        {"shrink, after rd.gz's request, copies gone: zImage new, rd.gz old", ShrinkPatch(),
         "kill mtd2 0x40084D16 2 KILL", After::CopiesGone, 20, {kRdGzStillOld},
         WayOut::RecordRemoved},
        {"grow, after zImage's request, copies gone: RedBoot new, the others old", GrowPatch(),
         "kill mtd1 0x40084D16 2 KILL", After::CopiesGone, 20,
         {"the flash partition [zImage] still holds its old image while the others hold their "
          "new ones; its copy was /volume1/upd@te/b@ckup/mtd_zImage",
          kRdGzStillOld},
         WayOut::RecordRemoved},
        {"grow, after rd.gz's request, copies kept", GrowPatch(), "kill mtd2 0x40084D16 2 KILL",
         After::CopiesKept, 0, {}},
        {"grow, after rd.gz's request, copies gone: rd.gz's first blocks hold zImage's tail",
         GrowPatch(), "kill mtd2 0x40084D16 2 KILL", After::CopiesGone, 20,
         {"the flash partition [rd.gz] is neither its old nor its new image; its copy was "
          "/volume1/upd@te/b@ckup/mtd_rd.gz"},
         WayOut::CopiesBack},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        ASSERT_EQ(m.sim.Control(row.kill), 0);
        const After after = row.after;
        const WayOut wayOut = row.wayOut;
        const Result r = Sandbox(MtdFixture(m.sim, row.patch)).Run([after, wayOut] {
            if (!KilledFlashStep()) return 90;
            if (after == After::CopiesGone && !CopiesAside(true)) return 91;
            if (after == After::RecordRemoved &&
                ::unlink((std::string(SZ_FLASH_RECORD_DIR) + "/record").c_str()) != 0) {
                return 92;
            }
            int repair = NextRepair();
            Sandbox::Note("repair", std::to_string(repair));
            if (repair != 0 && wayOut != WayOut::None) {
                if (wayOut == WayOut::CopiesBack) {
                    if (!CopiesAside(false)) return 93;
                } else if (::unlink((std::string(SZ_FLASH_RECORD_DIR) + "/record").c_str()) != 0) {
                    return 94;
                }
                repair = NextRepair();
                Sandbox::Note("again", std::to_string(repair));
            }
            if (repair == 0) Sandbox::Note("flash", std::to_string(FlashAndDecide({})));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_EQ(r.exit_code(), 0) << r.Describe();
        EXPECT_EQ(r.notes.at("repair"), std::to_string(row.repair)) << r.Describe();
        EXPECT_EQ(PartitionLines(r), row.lines) << r.Describe();
        EXPECT_FALSE(r.Logged("disagrees with the window")) << r.Describe();
        if (row.repair != 0) {
            EXPECT_TRUE(r.Logged("nothing is written: put the copies back where they were and "
                                 "run the update again, or remove /.vexo/flash/record on the "
                                 "system partition"))
                << r.Describe();
            EXPECT_EQ(r.notes.at("again"), "0") << r.Describe();
        }
        if (row.after == After::CopiesKept || row.wayOut == WayOut::CopiesBack) {
            EXPECT_TRUE(r.Logged("the old flash is restored from /volume1/upd@te/b@ckup"))
                << r.Describe();
        }
        if (row.after == After::CopiesGone && row.repair == 0) {
            EXPECT_TRUE(r.Logged("the flash holds the whole old set")) << r.Describe();
        }
        // Whatever the way, the run that follows writes the whole new set.
        EXPECT_EQ(r.notes.at("flash"), "0") << r.Describe();
        EXPECT_EQ(ImagesOnFlash(m.sim, OnFlash(row.patch)), "") << r.Describe();
        vexo::flashsim::State st;
        ASSERT_TRUE(m.sim.ReadState(&st));
        EXPECT_TRUE(st.violations.empty());
    }
}

}  // namespace

namespace {

constexpr char kControlInside[] = "/vexo-test/flash-control";

// The bytes of the first len bytes of image on the directory partition, the rest erased, as a
// write cut there leaves it.
bool DirectoryHolds(const std::string &image, size_t len) {
    if (VEXOMTDUnlock(SZ_FIS_DIRECTORY_DEV) != 0 || VEXOMTDErasePartition(SZ_FIS_DIRECTORY_DEV) != 0) {
        return false;
    }
    const int fd = ::open(SZ_FIS_DIRECTORY_DEV, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && (len == 0 || ::write(fd, image.data(), len) == static_cast<ssize_t>(len));
    if (fd >= 0) ::close(fd);
    return written;
}

// A patch that writes zImage and the directory partition's own image, whose entries come in
// an order of its own (the directory's first, then zImage's): the run is killed as the
// directory partition's write begins, zImage whole new, the directory erased. With the copies
// gone, the directory partition then holds each prefix of the image in turn, as a write cut
// there leaves it, under the killed run's record: the repair settles only a directory that
// holds every entry of the new one, and ends with 20 for every shorter one, however many of
// its entries are the new ones.
TEST(FlashSettle, ADirectoryCutInsideItsWriteSettlesOnlyWhole) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const std::string zImage = Bytes(82, 0x100000);
    FlashLayout image = m.layout;
    for (auto &r : image.records) {
        if (r.name == "zImage") r.data_length = static_cast<uint32_t>(zImage.size());
        if (r.name == "FIS Directory") r.data_length = 0x10000;
    }
    std::rotate(image.records.begin(), image.records.end() - 1, image.records.end());
    std::swap(image.records[1], image.records[2]);
    ASSERT_EQ(image.records[0].name, "FIS Directory");
    ASSERT_EQ(image.records[1].name, "zImage");
    const std::vector<uint8_t> built = image.BuildDirectory();
    const std::string directory(built.begin(), built.end());
    ASSERT_EQ(directory.size(), 0x10000u);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 6 * sizeof(FIS_ENTRY) + 64; len += 32) lengths.push_back(len);
    lengths.push_back(directory.size());
    ASSERT_EQ(m.sim.Control("kill mtd5 write 1 KILL block=0"), 0);
    const Result r =
        Sandbox(MtdFixture(m.sim, {{"zImage", zImage}, {"FIS Directory", directory}}))
            .Run([directory, lengths] {
                if (!KilledFlashStep() || !CopiesAside(true)) return 90;
                const std::string record = std::string(SZ_FLASH_RECORD_DIR) + "/record";
                const std::string text = vexo::test::ReadFile(record);
                std::string results;
                for (const size_t len : lengths) {
                    vexo::test::WriteFile(record, text);
                    if (!DirectoryHolds(directory, len)) return 91;
                    results += std::to_string(len) + ":" + std::to_string(NextRepair()) + " ";
                }
                Sandbox::Note("results", results);
                return 0;
            });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_EQ(r.exit_code(), 0) << r.Describe();
    std::string want;
    for (const size_t len : lengths) {
        want += std::to_string(len) + ":" + (len >= 6 * sizeof(FIS_ENTRY) ? "0" : "20") + " ";
    }
    EXPECT_EQ(r.notes.at("results"), want);
    EXPECT_TRUE(r.Logged("the FIS directory holds no entry for [rd.gz]")) << r.Describe();
    EXPECT_TRUE(r.Logged("the flash holds the whole new set")) << r.Describe();
}

// A restored partition that does not read back as its copy (here zImage, whose reads come
// back changed from then on): neither the repair after a kill nor the rollback decision after
// a failed write settles it. The repair ends with 20, the rollback keeps its failure; the
// record still says writing and the copies stay. Once zImage reads back truly, the next
// repair puts the old flash back and settles it.
constexpr char kCorrupt[] = "corrupt mtd1 0x1000 16 0";

TEST(FlashReadBack, ARestoreThatDoesNotReadBackIsNeverSettled) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "the repair after a kill inside zImage's write"
                            : "the rollback decision after zImage's write fails");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        if (killed) {
            ASSERT_EQ(m.sim.Control("kill mtd1 write 1 KILL block=20"), 0);
        }
        Fixture fx = MtdFixture(m.sim, GrowPatch());
        fx.Bind(m.sim.Path("control"), kControlInside);
        const Result r = Sandbox(fx).Run([killed] {
            if (killed) {
                if (!KilledFlashStep()) return 90;
                std::ofstream(kControlInside) << kCorrupt << "\n";
                Sandbox::Note("first", std::to_string(NextRepair()));
            } else {
                // From the first write on: zImage's own read-back fails too, three times. (Two
                // rules on one range would cancel out.)
                gOnProgress = [](const std::string &record) {
                    static bool set = false;
                    if (record != "P:60" || set) return;
                    set = true;
                    std::ofstream(kControlInside) << kCorrupt << "\n";
                };
                Sandbox::Note("first", std::to_string(FlashAndDecide({})));
                gOnProgress = nullptr;
            }
            Sandbox::Note("state", RecordStage());
            struct stat st {};
            Sandbox::Note("copies", ::stat((std::string(kPatchDir) + "/b@ckup/mtd_zImage").c_str(),
                                           &st) == 0 ? "kept" : "gone");
            std::ofstream(kControlInside) << "clear\n";
            Sandbox::Note("again", std::to_string(NextRepair()));
            Sandbox::Note("after", RecordStage());
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_EQ(r.exit_code(), 0) << r.Describe();
        EXPECT_EQ(r.notes.at("first"), "20") << r.Describe();
        if (!killed) {
            EXPECT_EQ(r.notes.at("rollback"), "-1") << r.Describe();
        }
        EXPECT_EQ(r.notes.at("state"), "stage=writing");
        EXPECT_EQ(r.notes.at("copies"), "kept");
        EXPECT_TRUE(r.Logged("the flash partition [zImage] does not read back as its old image "
                             "after the restore; its copy is /volume1/upd@te/b@ckup/mtd_zImage"))
            << r.Describe();
        EXPECT_EQ(r.notes.at("again"), "0") << r.Describe();
        EXPECT_EQ(r.notes.at("after"), "gone");
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
    }
}

}  // namespace

namespace {

// The record as an earlier version wrote it: the FIS directory before the write as "record="
// lines of flash base, size and data length, and nothing of the directory the write leaves.
std::string OlderRecord(const std::string &text) {
    std::string out;
    std::istringstream in(OlderForm(text));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("newdir=", 0) == 0) continue;
        unsigned base = 0, mem = 0, size = 0, entry = 0, len = 0, rest = 0;
        int used = 0;
        if (line.rfind("fis=", 0) == 0 &&
            std::sscanf(line.c_str() + 4, "0x%8X 0x%8X 0x%8X 0x%8X 0x%8X 0x%8X %n", &base, &mem,
                        &size, &entry, &len, &rest, &used) == 6) {
            char head[64];
            std::snprintf(head, sizeof(head), "record=0x%08X 0x%08X 0x%08X ", base, size, len);
            line = head + line.substr(4 + static_cast<size_t>(used));
        }
        out += line + "\n";
    }
    return out;
}

// A record of an earlier version, which holds the old FIS directory's names, places, sizes
// and data lengths and nothing of the new one, is still repaired or refused truly: with its
// copies it puts the old flash back; without them, a flash whose write left the directory's
// other entries alone settles as the whole new set, while one whose write put the
// directory's own image there can be proven old only, and is named as not old, never as
// neither.
TEST(FlashRecord, AnOlderRecordOfTheMtdFlashIsRepairedOrRefusedTruly) {
    const struct {
        const char *what;
        bool directoryImage;
        bool copiesGone;
        const char *repair;
        const char *line;
    } rows[] = {
        {"copies kept", false, false, "0", "the old flash is restored from /volume1/upd@te/b@ckup"},
        {"copies gone, the directory's other entries left alone", false, true, "0",
         "the flash holds the whole new set"},
        {"copies gone, the directory partition's own image written", true, true, "20",
         "the flash partition [zImage] is not its old image, and the record holds no checksum "
         "of its new one; its copy was /volume1/upd@te/b@ckup/mtd_zImage"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        PatchFiles patch = GrowPatch();
        if (row.directoryImage) {
            const auto image = m.sim.Image();
            patch["FIS Directory"] = std::string(image.begin() + 0x7F0000, image.begin() + 0x800000);
        }
        const bool gone = row.copiesGone;
        const Result r = Sandbox(MtdFixture(m.sim, patch)).Run([gone] {
            // A run that ends after its flash step leaves the record unsettled, the flash new.
            if (FlashAndDecide({}) != 0) return 90;
            const std::string record = std::string(SZ_FLASH_RECORD_DIR) + "/record";
            vexo::test::WriteFile(record, OlderRecord(vexo::test::ReadFile(record)));
            if (gone && !CopiesAside(true)) return 91;
            Sandbox::Note("repair", std::to_string(NextRepair()));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_EQ(r.exit_code(), 0) << r.Describe();
        EXPECT_EQ(r.notes.at("repair"), row.repair) << r.Describe();
        EXPECT_TRUE(r.Logged(row.line)) << r.Describe();
        EXPECT_FALSE(r.Logged("cannot be read")) << r.Describe();
        EXPECT_FALSE(r.Logged("is neither its old nor its new image")) << r.Describe();
        if (!row.copiesGone) {
            const FlashSnapshot after = Snap(m.sim);
            EXPECT_TRUE(after == before) << Diff(before, after);
        }
    }
}

// A record of an earlier version that names no staging, of a run that staged after its flash
// was written: a staging that verifies and was made after the record's last change is that
// run's, over the old flash the repair puts back, and goes with it (its archive back into the
// patch it came from); one made before the record is an update that waited for the old flash
// before the run began, and stays with it.
TEST(FlashRecord, AnOlderRecordNeverLeavesItsStagingOverTheOldFlash) {
    for (const bool later : {true, false}) {
        SCOPED_TRACE(later ? "staged after the record" : "staged before the record");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        const FlashSnapshot before = Snap(m.sim);
        const Result r = Sandbox(MtdFixture(m.sim, GrowPatch())).Run([later] {
            if (FlashAndDecide({}) != 0) return 90;
            const std::string record = std::string(SZ_FLASH_RECORD_DIR) + "/record";
            vexo::test::WriteFile(record, OlderRecord(vexo::test::ReadFile(record)));
            vexo::test::WriteFile("/volume1/VexoUpgrade.tar.gz", std::string(70000, 's'));
            vexo::test::WriteFile("/volume1/checksum.vexo",
                                  vexo::test::ChecksumLine("/volume1", "VexoUpgrade.tar.gz"));
            struct stat st {};
            if (::stat(record.c_str(), &st) != 0) return 91;
            // An hour before or after the record's last change.
            const struct timespec at[2] = {{st.st_mtim.tv_sec + (later ? 3600 : -3600), 0},
                                           {st.st_mtim.tv_sec + (later ? 3600 : -3600), 0}};
            if (::utimensat(AT_FDCWD, "/volume1/checksum.vexo", at, 0) != 0) return 92;
            Sandbox::Note("repair", std::to_string(NextRepair()));
            Sandbox::Note("verify", std::to_string(VEXOChecksumFileVerify("/volume1", 0)));
            Sandbox::Note("volume", vexo::test::Names("/volume1"));
            Sandbox::Note("patch", vexo::test::Names(kPatchDir));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_EQ(r.exit_code(), 0) << r.Describe();
        EXPECT_EQ(r.notes.at("repair"), "0") << r.Describe();
        EXPECT_TRUE(r.Logged("the old flash is restored from /volume1/upd@te/b@ckup"))
            << r.Describe();
        if (later) {
            EXPECT_NE(r.notes.at("verify"), "0");
            EXPECT_TRUE(r.Logged("the staging on /volume1 was made after the unsettled update of "
                                 "/volume1/upd@te/b@ckup began: it goes with it"))
                << r.Describe();
            EXPECT_EQ(r.notes.at("volume"), "upd@te");
            EXPECT_NE(r.notes.at("patch").find("hda1.tgz"), std::string::npos) << r.Describe();
        } else {
            EXPECT_EQ(r.notes.at("verify"), "0");
            EXPECT_EQ(r.notes.at("volume"), "VexoUpgrade.tar.gz checksum.vexo upd@te");
        }
        const FlashSnapshot after = Snap(m.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
    }
}

}  // namespace
