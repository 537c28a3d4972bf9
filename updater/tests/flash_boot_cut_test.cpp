// The boot partition table: a whole update run on the USB and on the eMMC machine, the power
// cut at a call of the image install on the ext2 boot partition (the kit's power-cut model:
// the disks copied as they stand, nothing synced, then booted), and the next run of the same
// patch. ext2 has no journal: a cut there can leave its bitmaps behind its files. The next
// run ends with one whole set that verifies, or with 20 and the partition and the copies as
// the cut left them; it never writes into a partition its checker cannot make clean.
//
// The ctest run takes a sample of the rows (fewer in the armv7 system tier, where every run
// is emulated); VEXO_BOOT_CUT_TABLE=all runs every one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "vexo_appliance.hpp"
#include "vexo_owners.hpp"
#include "vexo_test_support.hpp"

namespace {

using namespace updt::test;
using vexo::test::CutAt;
using vexo::test::Result;
using vexo::test::Sandbox;

enum class Medium { Usb, Emmc };

const char *DeviceOf(Medium medium) {
    return medium == Medium::Usb ? SZ_BOOT_PARTITION_DEV : SZ_EMMC_BOOT_DEV;
}

// The whole-run machine: the appliance with the boot images' patch, the ext2 boot partition
// holding the old images (4 MiB, as the appliance's), and on the eMMC model the MTD
// simulator m (started). "" when built, or what failed.
std::string BuildMachine(Medium medium, const Machine &m, Fixture &fx,
                         vexo::test::Appliance &appliance) {
    const bool usb = medium == Medium::Usb;
    vexo::test::ApplianceSpec spec;
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    patch.checksum = false;  // the boot images' own: the ramdisk's line names rd.gz
    for (const auto &[name, content] : BootPatch(NewImages())) patch.files.push_back({name, content});
    if (!usb) spec.defaults.push_back({"support_emmc_boot", "yes"});
    std::string error;
    if (!appliance.Build(fx, spec, patch, &error) ||
        !appliance.Devices().Block(
            fx, {.node = DeviceOf(medium), .fstype = "ext2", .mib = 4, .files = PartitionFiles(OldImages())},
            &error)) {
        return error.empty() ? "the machine was not built" : error;
    }
    // The patch as fetched a while ago: on its disk before the run.
    fx.prepare = [laid = fx.prepare] {
        laid();
        const vexo::UniqueFd dir(::open(vexo::test::kPatchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::syncfs(dir.get()) != 0) throw std::runtime_error("syncfs of the patch");
    };
    if (usb) {
        fx.Kernel("vexo_dyn_module", "1\n").Kernel("vexo_install_flag", "0\n");
        fx.syscall405 = ENOSYS;
    } else {
        vexo::test::BindFlash(fx, m.sim);
        fx.syscall405 = 0;
    }
    fx.instant_sleep = true;  // the USB device's settling waits
    fx.timeout_seconds = 300;
    return "";
}

// Inside: whether e2fsck, changing nothing, finds the boot partition sound.
std::string Soundness(Medium medium) {
    return std::system((std::string("/sbin/e2fsck -fn ") + DeviceOf(medium) + " >/dev/null 2>&1")
                           .c_str()) == 0
               ? "sound"
               : "faulty";
}

// Inside: the boot images' copies on the volume, byte for byte, and the machine's record.
std::string Copies() {
    std::string out;
    for (const char *name : {"zImage", "rd.gz", "vendor", "checksum.vexo"}) {
        out += std::string(name) + ":" +
               std::to_string(std::hash<std::string>{}(
                   vexo::test::ReadFile(std::string("/volume1/vexob@ckup/") + name))) +
               " ";
    }
    return out + "record:" + RecordStage();
}

// Inside: debugfs's answer to a request on the unmounted partition.
std::string Debugfs(Medium medium, const std::string &request) {
    FILE *p = ::popen(("debugfs -R '" + request + "' " + DeviceOf(medium) + " 2>/dev/null").c_str(), "r");
    char out[64] = {};
    const bool read = p != nullptr && std::fgets(out, sizeof(out), p) != nullptr;
    if (p != nullptr) ::pclose(p);
    out[std::strcspn(out, "\n")] = '\0';
    return read ? out : "";
}

bool DebugfsWrites(Medium medium, const std::string &request) {
    return std::system(("debugfs -w -R '" + request + "' " + DeviceOf(medium) + " >/dev/null 2>&1")
                           .c_str()) == 0;
}

// What is done to the partition once it is booted.
enum class Spoil {
    kNone,
    // The bitmap says free what zImage holds, as a cut that wrote zImage but not the bitmap
    // leaves it (a real cut leaves it so, or not, as the kernel's writeback of the time
    // had it): the checker puts the bitmap right.
    kStaleBitmap,
    // A block of zImage claimed by rd.gz too, as a write into stale bitmaps leaves it: the
    // checker gives each file a block of its own.
    kClaimedTwice,
    // The superblock's block count far beyond the device, its magic intact: no checker can
    // make that clean.
    kCorrupt,
};

bool SpoilPartition(Medium medium, Spoil spoil) {
    const std::string block = Debugfs(medium, "bmap zImage 0");
    switch (spoil) {
    case Spoil::kNone:
        return true;
    case Spoil::kStaleBitmap:
        return !block.empty() && DebugfsWrites(medium, "freeb " + block + " 32");
    case Spoil::kClaimedTwice:
        return !block.empty() && DebugfsWrites(medium, "sif rd.gz block[1] " + block);
    case Spoil::kCorrupt: {
        std::fstream device(DeviceOf(medium), std::ios::in | std::ios::out | std::ios::binary);
        device.seekp(1024 + 4);
        return static_cast<bool>(device.write("\xff\xff\xff\x7f", 4).flush());
    }
    }
    return false;
}

struct Row {
    std::string what;
    CutAt at;  // no calls: no cut, the run starts on the machine as built
    // In the ctest run: 0 no (the whole table only), 1 in the native builds, 2 in the armv7
    // system tier too, where every run is emulated.
    int sample = 0;
    Spoil spoil = Spoil::kNone;
};

// A call on the boot partition's new files: "<name>.XXXXXX", beside the images.
constexpr char kNewFile[] = "/tmp/bootmnt/*.??????";

// Every state-changing call of the install, in its order: for each of zImage, rd.gz,
// vendor and the checksum file its new file's create and sync, the rename over the old file
// and the directory's sync; then the sync that ends it.
std::vector<Row> Rows() {
    std::vector<Row> rows;
    const char *names[] = {"zImage", "rd.gz", "vendor", "checksum.vexo"};
    for (int i = 0; i < 4; ++i) {
        const std::string name = names[i];
        rows.push_back({"at the create of " + name + "'s new file",
                        {vexo::test::OpenCalls(), kNewFile, i + 1}});
        rows.push_back({"at the sync of " + name + "'s new file",
                        {vexo::test::SyncCalls(), kNewFile, i + 1}});
        rows.push_back({"at the rename onto " + name,
                        {vexo::test::RenameCalls(), "/tmp/bootmnt/*", i + 1}, i == 1 ? 1 : 0});
        rows.push_back({"at the directory's sync after " + name,
                        {vexo::test::SyncCalls(), "/tmp/bootmnt", i + 1}});
    }
    rows.push_back({"at the sync that ends the install", {vexo::test::ExecCalls(), "/bin/sync", 1}, 2});
    // Stale bitmaps the checker puts right: the repair of a cut run, and a run that finds
    // no earlier update, then write into a sound partition.
    // (Before that directory sync both of zImage's files have their names: nothing else is
    // left for the checker to refuse.)
    rows.push_back({"at the directory's sync after zImage, the bitmap stale",
                    {vexo::test::SyncCalls(), "/tmp/bootmnt", 1}, 1, Spoil::kStaleBitmap});
    rows.push_back({"no cut, the bitmap stale", {}, 1, Spoil::kStaleBitmap});
    // A block claimed twice the checker gives to each file: the repair of a cut run writes
    // the old images back whole.
    rows.push_back({"at the rename onto rd.gz, then a block claimed twice",
                    {vexo::test::RenameCalls(), "/tmp/bootmnt/*", 2}, 1, Spoil::kClaimedTwice});
    // A partition its checker cannot make clean: the repair of a cut run, and a run that
    // finds no earlier update, write nothing.
    rows.push_back({"at the rename onto rd.gz, then a corrupt superblock",
                    {vexo::test::RenameCalls(), "/tmp/bootmnt/*", 2}, 1, Spoil::kCorrupt});
    rows.push_back({"no cut, a corrupt superblock", {}, 2, Spoil::kCorrupt});
    return rows;
}

bool InThisRun(const Row &row) {
    const char *all = std::getenv("VEXO_BOOT_CUT_TABLE");
    if (all != nullptr && std::strcmp(all, "all") == 0) return true;
    // The cross build's programs run in the armv7 system tier (qemu-user cannot stop a run
    // at a call).
    constexpr bool kCrossBuilt = sizeof(VEXO_EMULATOR) > 1;
    return row.sample >= (kCrossBuilt ? 2 : 1);
}

void CutThenRunAgain(Medium medium) {
    VEXO_REQUIRE_APPLIANCE();
    for (const Row &row : Rows()) {
        if (!InThisRun(row)) continue;
        SCOPED_TRACE(row.what);
        Machine m;
        if (medium == Medium::Emmc) {
            VEXO_REQUIRE_FLASH(m.Start());
        }
        Fixture fx;
        vexo::test::Appliance appliance;
        ASSERT_EQ(BuildMachine(medium, m, fx, appliance), "");
        const Result r = Sandbox(fx).Run([&] {
            if (!row.at.calls.empty()) {
                const auto cut =
                    vexo::test::RunUntilCut(appliance.Devices(), appliance.Program(), {}, row.at);
                if (!cut.unavailable.empty()) {
                    Sandbox::Note("unavailable", cut.unavailable);
                    return 0;
                }
                Sandbox::Note("cut", cut.cut ? cut.call : "none, the run ended with " +
                                                              std::to_string(cut.exit_code));
                std::string error;
                if (!cut.cut || !cut.error.empty() ||
                    !vexo::test::BootCopies(appliance.Devices(), &error)) {
                    Sandbox::Note("boot", cut.error + error);
                    return 0;
                }
            }
            if (!SpoilPartition(medium, row.spoil)) return 1;
            Sandbox::Note("booted", Soundness(medium));
            Sandbox::Note("booted.images", ReadBack(DeviceOf(medium), OldImages(), NewImages()));
            Sandbox::Note("booted.copies", Copies());
            Sandbox::Note("next", std::to_string(vexo::test::RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("next.images", ReadBack(DeviceOf(medium), OldImages(), NewImages()));
            Sandbox::Note("next.copies", Copies());
            Sandbox::Note("next.sound", Soundness(medium));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        if (r.notes.count("unavailable") != 0) GTEST_SKIP() << r.notes.at("unavailable");
        ASSERT_EQ(r.notes.count("booted"), 1u) << r.Describe();
        const std::string next = r.notes.at("next");
        if (row.spoil != Spoil::kNone) {
            EXPECT_EQ(r.notes.at("booted"), "faulty");
            EXPECT_EQ(next, row.spoil == Spoil::kCorrupt ? "20" : "0") << r.Describe();
        }
        if (next == "0") {
            EXPECT_EQ(r.notes.at("next.images"), "rd.gz=new vendor=new zImage=new verifies")
                << r.Describe();
            EXPECT_EQ(r.notes.at("next.sound"), "sound");
            if (medium == Medium::Emmc) {
                const Images news = NewImages();
                EXPECT_EQ(ImagesOnFlash(m.sim, {news.begin(), news.end()}), "");
            }
        } else {
            // Nothing written: the partition as the cut left it, the copies and the record kept.
            EXPECT_EQ(next, "20") << r.Describe();
            EXPECT_EQ(r.notes.at("next.images"), r.notes.at("booted.images"));
            EXPECT_EQ(r.notes.at("next.copies"), r.notes.at("booted.copies"));
            if (!row.at.calls.empty()) {
                EXPECT_NE(r.notes.at("next.copies").find("record:stage=writing"), std::string::npos);
            }
            EXPECT_TRUE(r.Logged(std::string("the boot partition ") + DeviceOf(medium) +
                                 " cannot be made clean: nothing is written to it"))
                << r.Describe();
        }
        // What each cut left and how the next run ended, with the checker's words where it
        // refused: the long table's report.
        std::printf("%s: %s, next run %s, %s\n", row.what.c_str(), r.notes.at("booted").c_str(),
                    next.c_str(), r.notes.at("next.images").c_str());
        for (const std::string &line : r.Lines(LOG_ERR)) {
            if (next != "0" && line.rfind("boot_dev_check", 0) == 0) std::printf("  %s\n", line.c_str());
        }
    }
}

TEST(FlashBootCut, UsbACutInTheInstallThenTheNextRun) { CutThenRunAgain(Medium::Usb); }
TEST(FlashBootCut, EmmcACutInTheInstallThenTheNextRun) { CutThenRunAgain(Medium::Emmc); }

// A killed run leaves the eMMC partition mounted on the mount point. The next run unmounts
// it before the check (a mounted filesystem is never checked, nor written unchecked): a
// clean one is then written as usual; one its checker cannot make clean (here one mounted
// elsewhere as well) is not written.
TEST(FlashBootCut, EmmcAMountAKilledRunLeftGoesBeforeTheCheck) {
    VEXO_REQUIRE_APPLIANCE();
    for (const bool spoilt : {false, true}) {
        SCOPED_TRACE(spoilt ? "mounted elsewhere as well" : "clean");
        Machine m;
        VEXO_REQUIRE_FLASH(m.Start());
        Fixture fx;
        vexo::test::Appliance appliance;
        ASSERT_EQ(BuildMachine(Medium::Emmc, m, fx, appliance), "");
        const Result r = Sandbox(fx).Run([&] {
            Sandbox::Note("before", ReadBack(SZ_EMMC_BOOT_DEV, OldImages(), NewImages()));
            if (::mkdir(SZ_BOOT_PARTITION_DIR, 0755) != 0 ||
                ::mount(SZ_EMMC_BOOT_DEV, SZ_BOOT_PARTITION_DIR, "ext2", 0, nullptr) != 0) {
                return 1;
            }
            // Mounted elsewhere too: the checker never checks a mounted filesystem.
            if (spoilt && (::mkdir("/mnt/elsewhere", 0755) != 0 ||
                           ::mount(SZ_EMMC_BOOT_DEV, "/mnt/elsewhere", "ext2", 0, nullptr) != 0)) {
                return 2;
            }
            Sandbox::Note("exit", std::to_string(vexo::test::RunUpdater(appliance.Program(), {}).exit_code));
            Sandbox::Note("mounted", MountedOnBootDir());
            if (spoilt) ::umount("/mnt/elsewhere");
            Sandbox::Note("after", ReadBack(SZ_EMMC_BOOT_DEV, OldImages(), NewImages()));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_TRUE(r.Logged("root [/dev/sda4] is already mounted on [/tmp/bootmnt]"));
        EXPECT_TRUE(r.Logged("[/sbin/e2fsck -f -y]")) << r.Describe();
        EXPECT_EQ(r.notes.at("mounted"), "");
        if (spoilt) {
            EXPECT_EQ(r.notes.at("exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("after"), r.notes.at("before"));
            EXPECT_TRUE(r.Logged("the boot partition /dev/sda4 cannot be made clean: nothing is "
                                 "written to it"));
        } else {
            EXPECT_EQ(r.notes.at("exit"), "0") << r.Describe();
            EXPECT_EQ(r.notes.at("after"), "rd.gz=new vendor=new zImage=new verifies");
        }
    }
}

// The rollback decision after a failed MTD write on the eMMC model, the flash step in
// process: the eMMC partition, written and unmounted, has its superblock spoilt before the
// rollback comes to it. Its restore writes nothing there and keeps the record and the
// copies; the flash is put back.
TEST(FlashBootCut, ARollbackNeverRestoresIntoAPartitionItsCheckerCannotMakeClean) {
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const std::string skip = vexo::test::ApplianceDevices::BlockUnavailable();
    if (!skip.empty()) GTEST_SKIP() << "loop devices: " << skip;
    Fixture fx = MtdFixture(m.sim, BootPatch(NewImages()));
    vexo::test::ApplianceDevices dev;
    std::string error;
    ASSERT_TRUE(dev.Block(fx,
                          {.node = SZ_EMMC_BOOT_DEV, .fstype = "ext2", .mib = 4,
                           .files = PartitionFiles(OldImages())},
                          &error))
        << error;
    const FlashSnapshot before = Snap(m.sim);
    ASSERT_EQ(m.sim.Control("fail mtd1 write 1 EIO 3"), 0);
    const Result r = Sandbox(fx).Run([] {
        // The MTD plan's first record: the eMMC partition is written and unmounted.
        gOnProgress = [](const std::string &record) {
            if (record == "P:60") {
                Sandbox::Note("spoilt", SpoilPartition(Medium::Emmc, Spoil::kCorrupt) ? "yes" : "no");
            }
        };
        const int rc = FlashAndDecide({.emmc = 1});
        gOnProgress = nullptr;
        Sandbox::Note("record", RecordStage());
        Sandbox::Note("after", ReadBack(SZ_EMMC_BOOT_DEV, OldImages(), NewImages()));
        return rc;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    EXPECT_EQ(r.exit_code(), 20) << r.Describe();
    EXPECT_EQ(r.notes.at("spoilt"), "yes");
    EXPECT_EQ(r.notes.at("rollback"), "-1");
    EXPECT_EQ(r.notes.at("record"), "stage=writing");
    // The partition as the spoiling left it: nothing restored over it.
    EXPECT_EQ(r.notes.at("after"), "unmountable");
    EXPECT_TRUE(r.Logged("the boot partition /dev/sda4 cannot be made clean: nothing is written to it"));
    EXPECT_FALSE(r.Logged("Restoring [zImage]"));
    m.sim.Control("clear");
    const FlashSnapshot after = Snap(m.sim);
    EXPECT_TRUE(after == before) << Diff(before, after);
}

}  // namespace
