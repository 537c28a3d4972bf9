// What is staged beside the boot media, whatever a run did: whole update runs on the MTD,
// USB and eMMC machines where an update waits for its reboot (patch 7400 ran to its end, the
// machine never rebooted) when a newer patch (7500) runs and fails, or is killed at each
// phase of its staging; then an older patch (7000) runs, repairs and is refused. The next
// boot always finds one system: 7400's boot media with 7400's staging, or 7500's with
// 7500's; nothing of either patch is lost.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "vexo_appliance.hpp"
#include "vexo_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace updt::test;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr char kControl[] = "/vexo-test/flash-control";
constexpr char kFlashImage[] = "/vexo-test/flash-image";
constexpr char kNewer[] = "/volume1/upd@te.7500";
constexpr char kOlder[] = "/volume1/upd@te.7000";
// While this file exists, the cksum stand-in kills (or fails) its caller at its nth call for
// a path that matches the armed pattern.
constexpr char kArmed[] = "/vexo-cksum-armed";

enum class Medium { Mtd, Usb, Emmc };

const char *DeviceOf(Medium medium) {
    return medium == Medium::Usb ? SZ_BOOT_PARTITION_DEV
           : medium == Medium::Emmc ? SZ_EMMC_BOOT_DEV
                                    : nullptr;
}

// Each build's boot images: the MTD machine's flash images (same sizes in both builds), or
// the boot partition's images.
std::vector<std::pair<std::string, std::string>> FlashImagesOf(int build) {
    if (build == 7400) return vexo::test::SampleFlashImages();
    return {{"RedBoot.msys", Bytes(150, 0x22000)},
            {"zImage", Bytes(151, 0x300000 + 0x10001)},
            {"rd.bin", Bytes(152, 0x180000)}};
}
Images BootImagesOf(int build) {
    if (build == 0) return OldImages();
    const uint32_t seed = build == 7400 ? 80 : 90;
    return {{"zImage", Bytes(seed, 0x38000)}, {"rd.gz", Bytes(seed + 1, 0x48000)},
            {"vendor", Bytes(seed + 2, 0x3000)}};
}

vexo::test::PatchSpec PatchOf(Medium medium, int build) {
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    vexo::test::SetKey(patch.version, "buildnumber", std::to_string(build));
    // Too little room to decompress: the archive is moved. Each build's archive its own.
    vexo::test::SetKey(patch.version, "packageextractsize", "1000000");
    patch.archive_bytes = build == 7400 ? 256 << 10 : 320 << 10;
    if (medium == Medium::Mtd) {
        for (const auto &[name, content] : FlashImagesOf(build)) patch.files.push_back({name, content});
    } else {
        // The boot images as a patch carries them (the ramdisk as rd.bin); their checksum
        // lines join the patch's own (RamdiskLine).
        for (const auto &[name, content] : BootPatch(BootImagesOf(build))) {
            if (name != "checksum.vexo") patch.files.push_back({name, content});
        }
    }
    return patch;
}

// Inside: a boot image patch's checksum file also vouches for the ramdisk under the name it
// has on the boot partition.
void RamdiskLine(const std::string &dir) {
    std::string line = vexo::test::ChecksumLine(dir, "rd.bin");
    line.replace(line.find(" rd.bin "), 8, " rd.gz ");
    std::ofstream(dir + "/checksum.vexo", std::ios::app) << line;
}

// The machine with 7400's patch at the default place, 7500's and 7000's beside it, room for a
// recovery copy, and the cksum stand-in wrapped so that a row can stop the newer run.
std::string Build(Medium medium, Machine &m, Fixture &fx, vexo::test::Appliance &appliance) {
    vexo::test::ApplianceSpec spec;
    spec.system_mib = 160;
    spec.volume_mib = 320;
    if (medium == Medium::Emmc) spec.defaults.push_back({"support_emmc_boot", "yes"});
    std::string error;
    if (!appliance.Build(fx, spec, PatchOf(medium, 7400), &error)) return error;
    if (medium != Medium::Mtd &&
        !appliance.Devices().Block(fx,
                                   {.node = DeviceOf(medium), .fstype = "ext2", .mib = 4,
                                    .files = PartitionFiles(BootImagesOf(0))},
                                   &error)) {
        return error;
    }
    if (medium == Medium::Usb) {
        fx.Kernel("vexo_dyn_module", "1\n").Kernel("vexo_install_flag", "0\n");
        fx.syscall405 = ENOSYS;
    } else {
        vexo::test::BindFlash(fx, m.sim);
        fx.Bind(m.sim.Path("control"), kControl);
        fx.Bind(m.sim.Path("image"), kFlashImage);
        fx.syscall405 = 0;
    }
    fx.instant_sleep = true;
    fx.timeout_seconds = 300;
    const std::string program = appliance.Program();
    fx.prepare = [earlier = fx.prepare, medium, program] {
        earlier();
        vexo::test::WritePatch(kNewer, PatchOf(medium, 7500), program);
        vexo::test::WritePatch(kOlder, PatchOf(medium, 7000), program);
        if (medium != Medium::Mtd) {
            for (const char *dir : {kPatchDir, kNewer, kOlder}) RamdiskLine(dir);
        }
        if (::rename("/usr/bin/cksum", "/usr/bin/cksum.below") != 0) {
            throw std::runtime_error("cannot wrap the cksum stand-in");
        }
        vexo::test::WriteFile(
            "/usr/bin/cksum",
            std::string("#!/bin/sh\n"
                        "if [ -e ") + kArmed + " ]; then\n"
            "  read pattern nth action < " + kArmed + "\n"
            "  case \"$3\" in $pattern)\n"
            "    n=$(($(cat /vexo-cksum-count 2>/dev/null || echo 0) + 1)); echo $n > /vexo-cksum-count\n"
            "    if [ $n = $nth ]; then [ $action = kill ] && kill -9 $PPID; exit 1; fi ;;\n"
            "  esac\n"
            "fi\n"
            "exec /usr/bin/cksum.below \"$@\"\n");
        ::chmod("/usr/bin/cksum", 0755);
    };
    return "";
}

// A text that changes with any byte of the MTD flash.
std::string FlashHash() {
    std::ifstream in(kFlashImage, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return std::to_string(std::hash<std::string>{}(s.str()));
}

// Which build's images the MTD flash holds where its FIS directory (its last erase block)
// places them, as the next boot reads it: "7400", "7500", or "mixed".
std::string FlashBuild() {
    const std::string flash = vexo::test::ReadFile(kFlashImage);
    constexpr uint32_t kBase = 0xFF800000u, kDirectory = 0x7F0000;
    std::string build;
    for (const auto &[file, partition] :
         {std::pair{"RedBoot.msys", "RedBoot"}, std::pair{"zImage", "zImage"},
          std::pair{"rd.bin", "rd.gz"}}) {
        std::string holds = "mixed";
        for (size_t at = kDirectory; at + sizeof(FIS_ENTRY) <= flash.size() &&
                                     static_cast<uint8_t>(flash[at]) != 0xFF;
             at += sizeof(FIS_ENTRY)) {
            FIS_ENTRY e;
            std::memcpy(&e, flash.data() + at, sizeof(e));
            if (std::string(e.szName, strnlen(e.szName, sizeof(e.szName))) != partition) continue;
            for (const int b : {7400, 7500}) {
                for (const auto &[name, content] : FlashImagesOf(b)) {
                    if (name == file && e.ulDataLen == content.size() &&
                        flash.compare(e.ulFlashBase - kBase, content.size(), content) == 0) {
                        holds = std::to_string(b);
                    }
                }
            }
        }
        build = build.empty() || build == holds ? holds : "mixed";
    }
    return build;
}

// Inside: every name under dir with a hash of each file's content.
std::string Content(const std::string &dir) { return vexo::test::TreeContent(dir); }

// What the next boot finds, read inside: which build's boot media ("7400", "7500", "shipped"
// or "mixed") and which build's staging verifies ("7400", "7500", "none" or "other").
struct Found {
    std::string media, staged;
};

Found NextBoot(Medium medium, const std::string &flash7400, const std::string &archive7400,
               const std::string &archive7500, const std::string &shipped = "") {
    Found f;
    if (medium == Medium::Mtd) {
        f.media = !shipped.empty() && FlashHash() == shipped ? "shipped" : FlashBuild();
    } else if (ReadBack(DeviceOf(medium), BootImagesOf(0), BootImagesOf(7400)) ==
               "rd.gz=old vendor=old zImage=old verifies") {
        f.media = medium == Medium::Emmc && FlashHash() != shipped ? "shipped on the boot partition"
                                                                   : "shipped";
    } else {
        // The boot partition: 7400's images are "old", 7500's "new".
        const std::string read = ReadBack(DeviceOf(medium), BootImagesOf(7400), BootImagesOf(7500));
        f.media = read == "rd.gz=old vendor=old zImage=old verifies"   ? "7400"
                  : read == "rd.gz=new vendor=new zImage=new verifies" ? "7500"
                                                                        : read;
        // An eMMC model's MTD flash holds what the run wrote there with them.
        if (medium == Medium::Emmc && f.media == "7400" && FlashHash() != flash7400) {
            f.media = "7400 on the boot partition, another flash";
        }
    }
    if (VEXOChecksumFileVerify("/volume1", 0) != 0) {
        f.staged = "none";
    } else {
        const std::string archive = vexo::test::ReadFile("/volume1/VexoUpgrade.tar.gz");
        f.staged = archive == archive7400 ? "7400" : archive == archive7500 ? "7500" : "other";
    }
    return f;
}

struct Row {
    const char *what;
    const char *record;   // the machine's record right after the newer run
    const char *pattern;  // the cksum call of the newer run that stops it, as a shell pattern
    int nth;
    bool kill;               // killed there; else that call fails
    const char *exit;        // the newer run's exit status
    const char *media;       // what the next boot finds right after it: its boot media
    const char *staged;      // and its staging
};

void WaitingUpdateRows(Medium medium) {
    VEXO_REQUIRE_APPLIANCE();
    const Row rows[] = {
        // The commit's check of the staged archive fails once its boot media are written:
        // the run puts back 7400's media and staging itself.
        {"its commit fails", "gone", "/volume1/VexoUpgrade.tar.gz", 2, false, "26", "7400",
         "7400"},
        // Before any boot medium is written the waiting update is untouched.
        {"killed while it prepares", "stage=complete",
         "/volume1/.VexoUpgrade.new/VexoUpgrade.tar.gz", 1, true, "-1", "7400", "7400"},
        // 7500's media with 7400's staging set aside and 7500's not yet committed: the
        // window the record covers, for the next run.
        {"killed after its boot media, before its commits", "stage=writing",
         "*/patch.new/VERSION", 1, true, "-1", "7500", "none"},
        // 7500 whole, the record not yet settled: the next run undoes it whole.
        {"killed once staged", "stage=writing", "/volume1/VexoUpgrade.tar.gz", 2, true, "-1",
         "7500", "7500"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Machine m;
        if (medium != Medium::Usb) {
            VEXO_REQUIRE_FLASH(m.Start());
        }
        Fixture fx;
        vexo::test::Appliance appliance;
        ASSERT_EQ(Build(medium, m, fx, appliance), "");
        const std::string program = appliance.Program();
        const std::string name = program.substr(std::strlen(kPatchDir));
        const Result r = Sandbox(fx).Run([&] {
            const std::string archive74 = vexo::test::ReadFile(std::string(kPatchDir) + "/hda1.tgz");
            const std::string archive75 = vexo::test::ReadFile(std::string(kNewer) + "/hda1.tgz");
            Sandbox::Note("7400.exit", std::to_string(vexo::test::RunUpdater(program, {}).exit_code));
            const std::string flash74 = medium == Medium::Usb ? "" : FlashHash();
            const Found waiting = NextBoot(medium, flash74, archive74, archive75);
            Sandbox::Note("waiting", waiting.media + " " + waiting.staged);
            const std::string newer = Content(kNewer);
            const std::string older = Content(kOlder);

            vexo::test::WriteFile(kArmed, std::string(row.pattern) + " " +
                                              std::to_string(row.nth) + " " +
                                              (row.kill ? "kill" : "fail") + "\n");
            Sandbox::Note("7500.exit",
                          std::to_string(vexo::test::RunUpdater(kNewer + name, {}).exit_code));
            ::unlink(kArmed);
            // A killed run leaves a USB boot partition mounted until the next boot.
            while (MountedOnBootDir() != "") ::umount2(SZ_BOOT_PARTITION_DIR, MNT_DETACH);
            const Found after = NextBoot(medium, flash74, archive74, archive75);
            Sandbox::Note("after", after.media + " " + after.staged);
            Sandbox::Note("record", RecordStage());

            Sandbox::Note("7000.exit",
                          std::to_string(vexo::test::RunUpdater(kOlder + name, {}).exit_code));
            const Found repaired = NextBoot(medium, flash74, archive74, archive75);
            Sandbox::Note("repaired", repaired.media + " " + repaired.staged);
            Sandbox::Note("left", RecordStage());
            Sandbox::Note("volume", vexo::test::Names("/volume1"));
            // What the newer run kept of its boot media's copies stays beside its patch.
            (void)!std::system((std::string("rm -rf ") + kNewer + "/b@ckup").c_str());
            Sandbox::Note("newer", Content(kNewer) == newer ? "whole" : Content(kNewer));
            Sandbox::Note("older", Content(kOlder) == older ? "whole" : "changed");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        ASSERT_EQ(r.notes.at("7400.exit"), "0") << r.Describe();
        ASSERT_EQ(r.notes.at("waiting"), "7400 7400") << r.Describe();
        EXPECT_EQ(r.notes.at("7500.exit"), row.exit) << r.Describe();
        EXPECT_EQ(r.notes.at("after"), std::string(row.media) + " " + row.staged) << r.Describe();
        // The record names the staging from its start, and says writing once the boot media
        // may be written, until it is settled.
        EXPECT_EQ(r.notes.at("record"), row.record) << r.Describe();
        // The older patch repairs what the newer one left, then is refused for its build.
        EXPECT_EQ(r.notes.at("7000.exit"), "10") << r.Describe();
        EXPECT_EQ(r.notes.at("repaired"), "7400 7400") << r.Describe();
        EXPECT_EQ(r.notes.at("left"), "gone");
        EXPECT_EQ(r.notes.at("newer"), "whole");
        EXPECT_EQ(r.notes.at("older"), "whole");
        EXPECT_EQ(r.notes.at("volume"),
                  std::string("VexoUpgrade.tar.gz VexoUpgradeIndexdb.txz VexoUpgradePackages "
                              "checksum.vexo lost+found upd@te upd@te.7000 upd@te.7500") +
                      (medium == Medium::Mtd ? "" : " vexob@ckup"));
    }
}

TEST(WaitingUpdate, OnTheMtdFlash) { WaitingUpdateRows(Medium::Mtd); }
TEST(WaitingUpdate, OnTheUsbBootDevice) { WaitingUpdateRows(Medium::Usb); }
TEST(WaitingUpdate, OnTheEmmcModel) { WaitingUpdateRows(Medium::Emmc); }

// The same patch run again while its first run's staging waits for the reboot: the second
// run finds its own archive, packages and index already staged and keeps them as its staging.
// Killed once its boot media are written, its repair by an older patch puts back what the
// first run left, whole: nothing of the patch is lost.
TEST(WaitingUpdate, TheSamePatchAgainKeepsWhatItsFirstRunStaged) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    Fixture fx;
    vexo::test::Appliance appliance;
    ASSERT_EQ(Build(Medium::Mtd, m, fx, appliance), "");
    const std::string program = appliance.Program();
    const std::string name = program.substr(std::strlen(kPatchDir));
    const Result r = Sandbox(fx).Run([&] {
        const std::string archive = vexo::test::ReadFile(std::string(kPatchDir) + "/hda1.tgz");
        Sandbox::Note("first", std::to_string(vexo::test::RunUpdater(program, {}).exit_code));
        const std::string staged = Content("/volume1/VexoUpgradePackages") +
                                   vexo::test::ReadFile("/volume1/VexoUpgradeIndexdb.txz");
        vexo::test::WriteFile(kArmed, "*/patch.new/VERSION 1 kill\n");
        Sandbox::Note("second", std::to_string(vexo::test::RunUpdater(program, {}).exit_code));
        ::unlink(kArmed);
        Sandbox::Note("record", vexo::test::ReadFile(std::string(SZ_FLASH_RECORD_DIR) + "/record"));
        Sandbox::Note("older", std::to_string(vexo::test::RunUpdater(kOlder + name, {}).exit_code));
        Sandbox::Note("found", NextBoot(Medium::Mtd, "", archive, "").media + " " +
                                   NextBoot(Medium::Mtd, "", archive, "").staged);
        Sandbox::Note("staged", Content("/volume1/VexoUpgradePackages") +
                                            vexo::test::ReadFile("/volume1/VexoUpgradeIndexdb.txz") ==
                                        staged
                                    ? "whole"
                                    : "changed");
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    ASSERT_EQ(r.notes.at("first"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("second"), "-1") << r.Describe();
    // The second run prepared nothing: what it stages is what the first one left.
    for (const char *kept : {"stagekept=VexoUpgrade.tar.gz\n", "stagekept=checksum.vexo\n",
                             "stagekept=VexoUpgradePackages\n", "stagekept=VexoUpgradeIndexdb.txz\n"}) {
        EXPECT_NE(r.notes.at("record").find(kept), std::string::npos) << r.notes.at("record");
    }
    EXPECT_EQ(r.notes.at("record").find("stageprepared="), std::string::npos);
    EXPECT_EQ(r.notes.at("older"), "10") << r.Describe();
    EXPECT_EQ(r.notes.at("found"), "7400 7400");
    EXPECT_EQ(r.notes.at("staged"), "whole");
    EXPECT_FALSE(r.Logged(" is removed")) << r.Describe();
}

// A run staging on a second volume (-v /volume2) killed once its staging is committed, whose
// volume is not mounted when the next run repairs: the repair neither claims the staging gone
// nor leaves it over the old flash. It ends with 20 naming the volume and the record keeps
// everything; once the volume is back, the next repair puts the old flash back and the
// staging into its patch.
TEST(StagingVolume, AVolumeNotMountedAtTheRepairKeepsTheRecordUntilItIsBack) {
    VEXO_REQUIRE_APPLIANCE();
    Machine m;
    VEXO_REQUIRE_FLASH(m.Start());
    const FlashSnapshot before = Snap(m.sim);
    Fixture fx;
    vexo::test::Appliance appliance;
    ASSERT_EQ(Build(Medium::Mtd, m, fx, appliance), "");
    std::string error;
    ASSERT_TRUE(appliance.Devices().Block(
        fx, {.node = "/dev/md3", .fstype = "ext4", .mib = 64, .mount_point = "/volume2"}, &error))
        << error;
    const std::string program = appliance.Program();
    const std::string name = program.substr(std::strlen(kPatchDir));
    const Result r = Sandbox(fx).Run([&] {
        const std::string patch = Content(kPatchDir);
        vexo::test::WriteFile(kArmed, "/volume2/VexoUpgrade.tar.gz 1 kill\n");
        Sandbox::Note("killed", std::to_string(
                                    vexo::test::RunUpdater(program, {"-v", "/volume2"}).exit_code));
        ::unlink(kArmed);
        Sandbox::Note("staged", std::to_string(VEXOChecksumFileVerify("/volume2", 0)));
        if (::umount("/volume2") != 0) return 1;
        const std::string killedFlash = FlashHash();
        Sandbox::Note("unmounted", std::to_string(
                                       vexo::test::RunUpdater(kOlder + name, {}).exit_code));
        Sandbox::Note("flash", FlashHash() == killedFlash ? "as killed" : "changed");
        Sandbox::Note("record", RecordStage());
        Sandbox::Note("bare", vexo::test::Names("/volume2"));
        if (std::system("/bin/mount /dev/md3 /volume2") != 0) return 2;
        Sandbox::Note("mounted", std::to_string(
                                     vexo::test::RunUpdater(kOlder + name, {}).exit_code));
        Sandbox::Note("after", vexo::test::Names("/volume2"));
        Sandbox::Note("left", RecordStage());
        Sandbox::Note("patch", Content(kPatchDir) == patch ? "whole" : Content(kPatchDir));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("killed"), "-1") << r.Describe();
    EXPECT_EQ(r.notes.at("staged"), "0");
    EXPECT_EQ(r.notes.at("unmounted"), "20") << r.Describe();
    EXPECT_TRUE(r.Logged("the staging on /volume2 cannot be reached: the filesystem it was staged "
                         "on is not mounted there"))
        << r.Describe();
    EXPECT_EQ(r.notes.at("flash"), "as killed");
    EXPECT_EQ(r.notes.at("record"), "stage=writing");
    EXPECT_EQ(r.notes.at("bare"), "");
    EXPECT_EQ(r.notes.at("mounted"), "10") << r.Describe();
    EXPECT_EQ(r.notes.at("after"), "lost+found");
    EXPECT_EQ(r.notes.at("left"), "gone");
    // What the killed run kept of the flash stays beside its patch; the rest is back.
    std::string patchAfter = r.notes.at("patch");
    EXPECT_TRUE(patchAfter == "whole" || patchAfter.find("b@ckup") != std::string::npos)
        << patchAfter;
    EXPECT_NE(patchAfter.find("hda1.tgz"), std::string::npos) << patchAfter;
    m.sim.Control("clear");
    const FlashSnapshot after = Snap(m.sim);
    EXPECT_TRUE(after == before) << Diff(before, after);
}

// ---- A settle whose removal of the record does not reach the disk ---------------------------

// The sync of the record's directory after the record's removal, the last sync of that
// directory in a run, fails with EIO or ENOSPC: the removal may not be on disk, so the staging
// may not stay on its own. The record is written again and the run undoes itself through
// it, boot media and staging alike: it ends with 20, and the next boot finds the shipped boot
// media with nothing staged, the patch as it was.
TEST(FailedSettle, TheRunIsUndoneThroughItsRecord) {
    VEXO_REQUIRE_APPLIANCE();
    // The record's directory is synced once each time the record is written: when the run
    // names its staging, for each medium's backup and its writing stage, and at the settle.
    const struct {
        Medium medium;
        int settle;
    } media[] = {{Medium::Mtd, 4}, {Medium::Usb, 3}, {Medium::Emmc, 5}};
    for (const auto &[medium, settle] : media) {
        for (const int err : {EIO, ENOSPC, 0}) {
            SCOPED_TRACE(std::string(medium == Medium::Mtd    ? "MTD"
                                     : medium == Medium::Usb  ? "USB"
                                                              : "eMMC") +
                         (err == 0 ? ", no sync after the settle's" : ", " + std::to_string(err)));
            Machine m;
            if (medium != Medium::Usb) {
                VEXO_REQUIRE_FLASH(m.Start());
            }
            Fixture fx;
            vexo::test::Appliance appliance;
            ASSERT_EQ(Build(medium, m, fx, appliance), "");
            const std::string program = appliance.Program();
            const vexo::test::ApplianceDevices &devices = appliance.Devices();
            const Result r = Sandbox(fx).Run([&] {
                const std::string shipped = medium == Medium::Usb ? "" : FlashHash();
                const std::string patch = Content(kPatchDir);
                const std::string archive = vexo::test::ReadFile(std::string(kPatchDir) + "/hda1.tgz");
                // Without a failure the settle's sync is the last one: nothing follows it.
                const vexo::test::CutOutcome cut = vexo::test::RunUntilCut(
                    devices, program, {},
                    {vexo::test::SyncCalls(), SZ_FLASH_RECORD_DIR, settle + (err == 0 ? 1 : 0),
                     {}, err == 0 ? EIO : err});
                if (!cut.unavailable.empty()) {
                    Sandbox::Note("unavailable", cut.unavailable);
                    return 0;
                }
                Sandbox::Note("failed", cut.failed ? "yes" : "no");
                Sandbox::Note("exit", std::to_string(cut.exit_code));
                Sandbox::Note("last", vexo::test::ReadProgress());
                while (MountedOnBootDir() != "") ::umount2(SZ_BOOT_PARTITION_DIR, MNT_DETACH);
                // The flash of the eMMC model is read against the shipped one only.
                const Found f = NextBoot(medium, medium == Medium::Usb ? "" : FlashHash(),
                                         archive, "", shipped);
                Sandbox::Note("found", f.media + " " + f.staged);
                Sandbox::Note("record", RecordStage());
                Sandbox::Note("patch", Content(kPatchDir) == patch ? "whole" : Content(kPatchDir));
                return 0;
            });
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
            ASSERT_TRUE(r.ok()) << r.Describe();
            if (r.notes.count("unavailable") != 0) GTEST_SKIP() << r.notes.at("unavailable");
            if (err == 0) {
                EXPECT_EQ(r.notes.at("failed"), "no") << r.Describe();
                EXPECT_EQ(r.notes.at("exit"), "0") << r.Describe();
                EXPECT_EQ(r.notes.at("found"), "7400 7400") << r.Describe();
                continue;
            }
            EXPECT_EQ(r.notes.at("failed"), "yes") << r.Describe();
            EXPECT_EQ(r.notes.at("exit"), "20") << r.Describe();
            EXPECT_EQ(r.notes.at("last"), "C:-20");
            EXPECT_TRUE(r.Logged("/.vexo/flash/record on the system partition /dev/md0 cannot "
                                 "be settled: the update is undone"))
                << r.Describe();
            EXPECT_EQ(r.notes.at("found"), "shipped none") << r.Describe();
            EXPECT_EQ(r.notes.at("record"), "gone");
            EXPECT_EQ(r.notes.at("patch"), "whole");
        }
    }
}

}  // namespace
