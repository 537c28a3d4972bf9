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
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "vexo_appliance.hpp"
#include "vexo_test_support.hpp"

namespace {

using namespace updt::test;
using vexo::test::Appliance;
using vexo::test::BootMedium;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr char kNewer[] = "/volume1/upd@te.7500";
constexpr char kOlder[] = "/volume1/upd@te.7000";
// While this file exists, the cksum stand-in kills (or fails) its caller at its nth call for
// a path that matches the armed pattern.
constexpr char kArmed[] = "/vexo-cksum-armed";

// Each build's patch, of its own generation of boot images and its own archive; its archive
// moved (too little room to decompress).
vexo::test::PatchSpec PatchOf(BootMedium medium, int build) {
    const int generation = build == 7400 ? 1 : build == 7500 ? 2 : 3;
    vexo::test::PatchSpec patch = vexo::test::FlashPatch(medium, generation);
    vexo::test::SetKey(patch.version, "buildnumber", std::to_string(build));
    vexo::test::SetKey(patch.version, "packageextractsize", "1000000");
    patch.archive_bytes = (256 + 32 * generation) << 10;
    return patch;
}

// The machine with 7400's patch at the default place, 7500's and 7000's beside it, room for a
// recovery copy, and the cksum stand-in wrapped so that a row can stop the newer run. "" when
// built, else why not.
std::string Build(BootMedium medium, Fixture &fx, Appliance &appliance) {
    vexo::test::ApplianceSpec spec;
    spec.medium = medium;
    spec.system_mib = 160;
    spec.volume_mib = 320;
    std::string error;
    if (!appliance.Build(fx, spec, PatchOf(medium, 7400), &error)) return error;
    fx.instant_sleep = true;
    fx.timeout_seconds = 300;
    const std::string program = appliance.Program();
    fx.prepare = [earlier = fx.prepare, medium, program] {
        earlier();
        vexo::test::WritePatch(kNewer, PatchOf(medium, 7500), program);
        vexo::test::WritePatch(kOlder, PatchOf(medium, 7000), program);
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

// Skips where whole runs on the medium cannot be made here, saying why.
#define REQUIRE_MACHINE(medium)                                                     \
    do {                                                                            \
        const std::string why_ = Appliance::Unavailable(medium);                    \
        if (!why_.empty()) GTEST_SKIP() << vexo::test::MediumName(medium) << ": " << why_; \
    } while (0)

// Inside: every name under dir with a hash of each file's content.
std::string Content(const std::string &dir) { return vexo::test::TreeContent(dir); }

// What the next boot finds, read inside: which build's boot media ("7400", "7500",
// "shipped", or what each medium holds) and which build's staging verifies ("7400",
// "7500", "none" or "other").
struct Found {
    std::string media, staged;
};

Found NextBoot(const Appliance &appliance, BootMedium medium, const std::string &archive7400,
               const std::string &archive7500) {
    // A killed run leaves a USB boot partition mounted until the next boot.
    while (MountedOnBootDir() != "") ::umount2(SZ_BOOT_PARTITION_DIR, MNT_DETACH);
    Found f;
    f.media = appliance.MediaHeld({vexo::test::ShippedSet(medium), vexo::test::PatchSet(medium, 1),
                                   vexo::test::PatchSet(medium, 2)});
    f.media = f.media == "patch 1" ? "7400" : f.media == "patch 2" ? "7500" : f.media;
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

void WaitingUpdateRows(BootMedium medium) {
    REQUIRE_MACHINE(medium);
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
    // The cross build's runs are emulated (the armv7 system tier): there each kill runs on
    // one medium (the failed commit on none).
    constexpr bool kCrossBuilt = sizeof(VEXO_EMULATOR) > 1;
    const BootMedium cycle[] = {BootMedium::None, BootMedium::Usb, BootMedium::Emmc,
                                BootMedium::Mtd};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        if (kCrossBuilt && cycle[i] != medium) continue;
        SCOPED_TRACE(row.what);
        Fixture fx;
        Appliance appliance;
        ASSERT_EQ(Build(medium, fx, appliance), "");
        const std::string program = appliance.Program();
        const std::string name = program.substr(std::strlen(kPatchDir));
        const Result r = Sandbox(fx).Run([&] {
            const std::string archive74 = vexo::test::ReadFile(std::string(kPatchDir) + "/hda1.tgz");
            const std::string archive75 = vexo::test::ReadFile(std::string(kNewer) + "/hda1.tgz");
            Sandbox::Note("7400.exit", std::to_string(vexo::test::RunUpdater(program, {}).exit_code));
            const Found waiting = NextBoot(appliance, medium, archive74, archive75);
            Sandbox::Note("waiting", waiting.media + " " + waiting.staged);
            const std::string newer = Content(kNewer);
            const std::string older = Content(kOlder);

            vexo::test::WriteFile(kArmed, std::string(row.pattern) + " " +
                                              std::to_string(row.nth) + " " +
                                              (row.kill ? "kill" : "fail") + "\n");
            Sandbox::Note("7500.exit",
                          std::to_string(vexo::test::RunUpdater(kNewer + name, {}).exit_code));
            ::unlink(kArmed);
            const Found after = NextBoot(appliance, medium, archive74, archive75);
            Sandbox::Note("after", after.media + " " + after.staged);
            Sandbox::Note("record", RecordStage());

            Sandbox::Note("7000.exit",
                          std::to_string(vexo::test::RunUpdater(kOlder + name, {}).exit_code));
            const Found repaired = NextBoot(appliance, medium, archive74, archive75);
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
                      (medium == BootMedium::Mtd ? "" : " vexob@ckup"));
    }
}

TEST(WaitingUpdate, OnTheMtdFlash) { WaitingUpdateRows(BootMedium::Mtd); }
TEST(WaitingUpdate, OnTheUsbBootDevice) { WaitingUpdateRows(BootMedium::Usb); }
TEST(WaitingUpdate, OnTheEmmcModel) { WaitingUpdateRows(BootMedium::Emmc); }

// The same patch run again while its first run's staging waits for the reboot: the second
// run finds its own archive, packages and index already staged and keeps them as its staging.
// Killed once its boot media are written, its repair by an older patch puts back what the
// first run left, whole: nothing of the patch is lost.
TEST(WaitingUpdate, TheSamePatchAgainKeepsWhatItsFirstRunStaged) {
    REQUIRE_MACHINE(BootMedium::Mtd);
    Fixture fx;
    Appliance appliance;
    ASSERT_EQ(Build(BootMedium::Mtd, fx, appliance), "");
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
        const Found found = NextBoot(appliance, BootMedium::Mtd, archive, "");
        Sandbox::Note("found", found.media + " " + found.staged);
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
    REQUIRE_MACHINE(BootMedium::Mtd);
    Fixture fx;
    Appliance appliance;
    ASSERT_EQ(Build(BootMedium::Mtd, fx, appliance), "");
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
        const std::string killed = appliance.MediaHeld({vexo::test::PatchSet(BootMedium::Mtd, 1)});
        Sandbox::Note("unmounted", std::to_string(
                                       vexo::test::RunUpdater(kOlder + name, {}).exit_code));
        Sandbox::Note("flash", appliance.MediaHeld({vexo::test::PatchSet(BootMedium::Mtd, 1)}) ==
                                       killed ? "as killed" : "changed");
        Sandbox::Note("record", RecordStage());
        Sandbox::Note("bare", vexo::test::Names("/volume2"));
        if (std::system("/bin/mount /dev/md3 /volume2") != 0) return 2;
        Sandbox::Note("mounted", std::to_string(
                                     vexo::test::RunUpdater(kOlder + name, {}).exit_code));
        Sandbox::Note("after", vexo::test::Names("/volume2"));
        Sandbox::Note("left", RecordStage());
        Sandbox::Note("patch", Content(kPatchDir) == patch ? "whole" : Content(kPatchDir));
        Sandbox::Note("media", appliance.MediaHeld({vexo::test::ShippedSet(BootMedium::Mtd)}));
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
    EXPECT_EQ(r.notes.at("media"), "shipped");
}

// ---- A settle whose removal of the record does not reach the disk ---------------------------

// The sync of the record's directory after the record's removal, the last sync of that
// directory in a run, fails with EIO or ENOSPC: the removal may not be on disk, so the staging
// may not stay on its own. The record is written again and the run undoes itself through
// it, boot media and staging alike: it ends with 20, and the next boot finds the shipped boot
// media with nothing staged, the patch as it was.
TEST(FailedSettle, TheRunIsUndoneThroughItsRecord) {
    // The record's directory is synced once each time the record is written: when the run
    // names its staging, for each medium's backup and its writing stage, and at the settle.
    const struct {
        BootMedium medium;
        int settle;
    } media[] = {{BootMedium::Mtd, 4}, {BootMedium::Usb, 3}, {BootMedium::Emmc, 5}};
    // The cross build's runs are emulated (the armv7 system tier): there one failure on each
    // medium, EIO and ENOSPC in turn.
    constexpr bool kCrossBuilt = sizeof(VEXO_EMULATOR) > 1;
    int turn = 0;
    for (const auto &[medium, settle] : media) {
        REQUIRE_MACHINE(medium);
        const std::vector<int> errs =
            kCrossBuilt ? std::vector<int>{turn++ % 2 == 0 ? EIO : ENOSPC} : std::vector<int>{EIO, ENOSPC, 0};
        for (const int err : errs) {
            SCOPED_TRACE(std::string(vexo::test::MediumName(medium)) +
                         (err == 0 ? ", no sync after the settle's" : ", " + std::to_string(err)));
            Fixture fx;
            Appliance appliance;
            ASSERT_EQ(Build(medium, fx, appliance), "");
            const std::string program = appliance.Program();
            const vexo::test::ApplianceDevices &devices = appliance.Devices();
            const Result r = Sandbox(fx).Run([&] {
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
                const Found f = NextBoot(appliance, medium, archive, "");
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
