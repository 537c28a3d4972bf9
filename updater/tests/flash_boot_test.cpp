// The flash step on the USB machine (a loop ext2 boot partition at /dev/vexoboot2, the
// kernel's USB-boot answer, the boot-device semaphore) and on the eMMC machine (a loop ext2
// partition at /dev/sda4 that the run mounts itself, then the MTD simulator).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

using namespace updt::test;
using vexo::test::ApplianceDevices;
using vexo::test::FileSpec;
using vexo::test::Result;
using vexo::test::Sandbox;

// One line of the checksum file for content under name, as the patch's builder writes it:
// the cksum words of the bytes, the sample offset plus the size, the sample sum.
std::string ChecksumLine(const std::string &name, const std::string &content, bool broken = false) {
    vexo::test::ScratchDir dir;
    const std::string path = dir / "f";
    vexo::test::WriteFile(path, content);
    FILE *p = ::popen(("cksum " + path).c_str(), "r");
    char crc[32] = {}, size[32] = {};
    if (p == nullptr || std::fscanf(p, "%31s %31s", crc, size) != 2) {
        if (p) ::pclose(p);
        return "";
    }
    ::pclose(p);
    int offset = -1, sum = 0, bytes = 0;
    if (VEXOChecksumSample(path.c_str(), &offset, &sum, &bytes) != 0) return "";
    const std::string checksum = broken ? "1" : crc;
    return checksum + " " + size + " " + name + " " + std::to_string(offset + bytes) + " " +
           std::to_string(sum) + "\n";
}

// Boot images by their names on the boot partition.
using Images = std::map<std::string, std::string>;

Images OldImages() {
    return {{"zImage", Bytes(60, 0x30000)}, {"rd.gz", Bytes(61, 0x50000)},
            {"vendor", Bytes(62, 0x2000)}};
}
Images NewImages() {
    return {{"zImage", Bytes(70, 0x38000)}, {"rd.gz", Bytes(71, 0x48000)},
            {"vendor", Bytes(72, 0x3000)}};
}

std::string ChecksumFile(const Images &images, const std::string &brokenName = "") {
    std::string out;
    for (const auto &[name, content] : images) out += ChecksumLine(name, content, name == brokenName);
    return out;
}

// The boot partition's files as a fixture lays them.
std::vector<FileSpec> PartitionFiles(const Images &images) {
    std::vector<FileSpec> files;
    for (const auto &[name, content] : images) files.push_back({name, content});
    files.push_back({"checksum.vexo", ChecksumFile(images)});
    return files;
}

// The patch of boot images: the ramdisk is the file rd.bin, its checksum line names rd.gz.
PatchFiles BootPatch(const Images &images, const std::string &brokenName = "") {
    PatchFiles p;
    for (const auto &[name, content] : images) p[name == "rd.gz" ? "rd.bin" : name] = content;
    p["checksum.vexo"] = ChecksumFile(images, brokenName);
    return p;
}

// What the boot partition holds after the run, read by the scenario: "name=new|old|gone|other"
// for each image, and whether its checksum file verifies.
std::string ReadBack(const char *device, const Images &olds, const Images &news) {
    ::mkdir("/tmp/after", 0755);
    if (::mount(device, "/tmp/after", "ext2", MS_RDONLY, nullptr) != 0) return "unmountable";
    std::string out;
    for (const auto &[name, old] : olds) {
        std::ifstream in("/tmp/after/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string now = s.str();
        out += name + "=" +
               (!in ? "gone" : now == news.at(name) ? "new" : now == old ? "old" : "other") + " ";
    }
    out += VEXOBootVerifyPatch("/tmp/after") == 0 ? "verifies" : "fails";
    ::umount("/tmp/after");
    return out;
}

struct BootMachine {
    Fixture fx;
    ApplianceDevices dev;
    std::string skip, error;

    // The boot partition at node, holding the old images when it is ext2.
    const BootMachine &Partition(const char *node, const std::string &fstype, unsigned mib) {
        if (!dev.Block(fx,
                       {.node = node, .fstype = fstype, .mib = mib,
                        .files = fstype == "ext2" ? PartitionFiles(OldImages())
                                                  : std::vector<FileSpec>{}},
                       &error) &&
            error.empty()) {
            error = "the boot partition was not made";
        }
        return *this;
    }
};

// USB machine: the boot partition at /dev/vexoboot2 with the old images.
const BootMachine &UsbMachine(BootMachine *m, const PatchFiles &patch,
                              const std::string &fstype = "ext2", unsigned mib = 4) {
    m->skip = Sandbox::Unavailable();
    if (m->skip.empty()) m->skip = ApplianceDevices::BlockUnavailable();
    if (!m->skip.empty()) return *m;
    m->fx.Kernel("vexo_dyn_module", "1\n").Kernel("vexo_install_flag", "0\n");
    m->fx.instant_sleep = true;  // the five-second settling waits
    VersionRecords(m->fx);
    vexo::test::StandInCksum(m->fx);
    m->fx.syscall405 = ENOSYS;
    m->fx.Dir(kPatchDir);
    for (const auto &[name, content] : patch) m->fx.File(std::string(kPatchDir) + "/" + name, content);
    return m->Partition(SZ_BOOT_PARTITION_DEV, fstype, mib);
}

int UsbRun(const RunOptions &o) {
    const int rc = FlashAndDecide(o);
    Sandbox::Note("after", ReadBack(SZ_BOOT_PARTITION_DEV, OldImages(), NewImages()));
    return rc;
}

TEST(FlashUsb, InstallsTheImagesUnderTheirPartitionNamesAndVerifiesThem) {
    BootMachine m;
    VEXO_REQUIRE_FLASH(UsbMachine(&m, BootPatch(NewImages())));
    const Result r = Sandbox(m.fx).Run([] { return UsbRun({.usb = 1}); });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("after"), "rd.gz=new vendor=new zImage=new verifies");
    EXPECT_EQ(r.notes.at("progress"), "A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 P:100 ");
    EXPECT_TRUE(r.Logged("Skip bootloader update, no uboot_do_upd.sh exists"));
}

TEST(FlashUsb, ASmallUpdateInstallsOnceAndNeitherVerifiesNorRewritesTheChecksumFile) {
    BootMachine m;
    VEXO_REQUIRE_FLASH(UsbMachine(&m, BootPatch(NewImages(), "zImage")));
    const Result r = Sandbox(m.fx).Run([] { return UsbRun({.usb = 1, .small = 1}); });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The old checksum file stays, so the new images no longer verify against it.
    EXPECT_EQ(r.notes.at("after"), "rd.gz=new vendor=new zImage=new fails");
    EXPECT_FALSE(r.Logged("failed to verify images"));
    EXPECT_FALSE(r.Logged("checksum generated by"));
}

TEST(FlashUsb, FiveFailedVerificationsPutTheOldImagesBackBeforeTheUnmount) {
    BootMachine m;
    VEXO_REQUIRE_FLASH(UsbMachine(&m, BootPatch(NewImages(), "zImage")));
    const Result r = Sandbox(m.fx).Run([] { return UsbRun({.usb = 1}); });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    EXPECT_EQ(r.exit_code(), 21) << r.Describe();
    EXPECT_EQ(r.notes.at("how"), std::to_string(UPDT_FLASH_ROLLBACK));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(r.Logged("failed to verify images, retry " + std::to_string(i)));
    }
    EXPECT_FALSE(r.Logged("failed to verify images, retry 5"));
    EXPECT_EQ(r.notes.at("after"), "rd.gz=old vendor=old zImage=old verifies");
}

TEST(FlashUsb, FailuresBeforeAndDuringTheInstallLeaveTheOldImages) {
    struct Case {
        const char *what;
        std::string fstype;
        unsigned mib;
        Images images;  // the patch's
        int group;
        int result;
        std::string after;
        std::string blocked = "";  // a backup copy that cannot be written
    };
    Images huge = NewImages();
    huge["zImage"] = Bytes(73, 0x300000);  // does not fit the partition beside the others
    const Case cases[] = {
        {"a boot partition that cannot be mounted", "none", 4, NewImages(), 0, 21, "unmountable"},
        {"a full boot partition: the install fails, the old images come back", "ext2", 1, huge, 0,
         16, "rd.gz=old vendor=old zImage=old verifies"},
        {"a group update takes no backup and stops at the first failed verification", "ext2",
         4, NewImages(), 1, 21, ""},
        {"a required image that cannot be backed up stops the run before the install", "ext2",
         4, NewImages(), 0, 15, "rd.gz=old vendor=old zImage=old verifies", "zImage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BootMachine m;
        const std::string broken = c.group ? "zImage" : "";
        VEXO_REQUIRE_FLASH(UsbMachine(&m, BootPatch(c.images, broken), c.fstype, c.mib));
        if (!c.blocked.empty()) {
            // A directory that cp cannot overwrite, where the backup copy must go.
            m.fx.File("/volume1/vexob@ckup/" + c.blocked + "/" + c.blocked + "/x", "x");
        }
        const int group = c.group;
        const Result r = Sandbox(m.fx).Run([group] { return UsbRun({.usb = 1, .group = group}); });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        EXPECT_EQ(r.exit_code(), c.result) << r.Describe();
        EXPECT_EQ(r.notes.at("how"), std::to_string(UPDT_FLASH_EXIT));
        if (!c.after.empty()) {
            EXPECT_EQ(r.notes.at("after"), c.after);
        }
        if (c.group) {
            EXPECT_TRUE(r.Logged("failed to verify images, retry 0"));
            EXPECT_FALSE(r.Logged("failed to verify images, retry 1"));
        }
    }
}

// ---- eMMC machine --------------------------------------------------------------------------

const BootMachine &EmmcMachine(BootMachine *m, Machine *flash, const PatchFiles &patch,
                               const std::string &fstype = "ext2") {
    if (!flash->Start().ready()) {
        m->skip = flash->skip;
        m->error = flash->error;
        return *m;
    }
    m->skip = ApplianceDevices::BlockUnavailable();
    if (!m->skip.empty()) return *m;
    m->fx = MtdFixture(flash->sim, patch);
    return m->Partition(SZ_EMMC_BOOT_DEV, fstype, 4);
}

int EmmcRun(const RunOptions &o) {
    const int rc = FlashAndDecide(o);
    Sandbox::Note("after", ReadBack(SZ_EMMC_BOOT_DEV, OldImages(), NewImages()));
    return rc;
}

TEST(FlashEmmc, WritesTheEmmcImagesThenTheMtdFlash) {
    Machine flash;
    BootMachine m;
    PatchFiles patch = BootPatch(NewImages());
    const std::string zImage = patch.at("zImage");
    VEXO_REQUIRE_FLASH(EmmcMachine(&m, &flash, patch));
    const Result r = Sandbox(m.fx).Run([] { return EmmcRun({.emmc = 1}); });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("after"), "rd.gz=new vendor=new zImage=new verifies");
    const std::string &progress = r.notes.at("progress");
    EXPECT_EQ(progress.rfind("A:10 P:0 P:10 P:20 P:30 P:40 P:50 P:60 P:70 ", 0), 0u) << progress;
    EXPECT_NE(progress.find("P:80 "), std::string::npos) << progress;
    EXPECT_TRUE(progress.ends_with("P:100 ")) << progress;
    const auto image = flash.sim.Image();
    EXPECT_TRUE(std::string(image.begin() + 0x40000, image.begin() + 0x40000 + zImage.size()) ==
                zImage);
}

TEST(FlashEmmc, AFailedMtdWriteRestoresTheEmmcImagesAndTheFlash) {
    Machine flash;
    BootMachine m;
    VEXO_REQUIRE_FLASH(EmmcMachine(&m, &flash, BootPatch(NewImages())));
    const FlashSnapshot before = Snap(flash.sim);
    ASSERT_EQ(flash.sim.Control("fail mtd1 write 1 EIO 3"), 0);
    const Result r = Sandbox(m.fx).Run([] { return EmmcRun({.emmc = 1}); });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    EXPECT_EQ(r.exit_code(), 20) << r.Describe();
    EXPECT_EQ(r.notes.at("rollback"), "0");
    EXPECT_EQ(r.notes.at("after"), "rd.gz=old vendor=old zImage=old verifies");
    flash.sim.Control("clear");
    const FlashSnapshot after = Snap(flash.sim);
    EXPECT_TRUE(after == before) << Diff(before, after);
}

// An MTD path that ends before its write puts the old eMMC images back (not in a group
// update, which keeps no backups): never new eMMC images beside the old flash.
TEST(FlashEmmc, AnEarlyMtdExitRestoresTheEmmcImages) {
    struct Case {
        const char *what;
        const char *fault;
        int group;
        int result;
        const char *after;
    } cases[] = {
        {"the FIS directory cannot be read", "fail mtd5 read 1 EIO", 0, 18,
         "rd.gz=old vendor=old zImage=old verifies"},
        {"the plan fails", "fail mtd5 0x80204D01 1 EIO", 0, 19,
         "rd.gz=old vendor=old zImage=old verifies"},
        {"the MTD backup fails", "fail mtd1 read 1 EIO", 0, 15,
         "rd.gz=old vendor=old zImage=old verifies"},
        {"a group update keeps what it wrote", "fail mtd5 read 1 EIO", 1, 18,
         "rd.gz=new vendor=new zImage=new verifies"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Machine flash;
        BootMachine m;
        VEXO_REQUIRE_FLASH(EmmcMachine(&m, &flash, BootPatch(NewImages())));
        const FlashSnapshot before = Snap(flash.sim);
        ASSERT_EQ(flash.sim.Control(c.fault), 0);
        const int group = c.group;
        const Result r = Sandbox(m.fx).Run([group] { return EmmcRun({.emmc = 1, .group = group}); });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        EXPECT_EQ(r.exit_code(), c.result) << r.Describe();
        EXPECT_EQ(r.notes.at("how"), std::to_string(UPDT_FLASH_EXIT));
        EXPECT_EQ(r.notes.at("after"), c.after);
        flash.sim.Control("clear");
        const FlashSnapshot after = Snap(flash.sim);
        EXPECT_TRUE(after == before) << Diff(before, after);
    }
}

TEST(FlashEmmc, APartitionThatCannotBeMountedFailsBeforeAnythingIsWritten) {
    Machine flash;
    BootMachine m;
    VEXO_REQUIRE_FLASH(EmmcMachine(&m, &flash, BootPatch(NewImages()), "none"));
    const FlashSnapshot before = Snap(flash.sim);
    const Result r = Sandbox(m.fx).Run([] {
        const int rc = FlashAndDecide({.emmc = 1});
        // Nothing was written into the bare mount point either.
        struct stat st {};
        Sandbox::Note("bare", ::stat("/tmp/bootmnt/zImage", &st) == 0 ? "written" : "empty");
        return rc;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    EXPECT_EQ(r.exit_code(), 21) << r.Describe();
    EXPECT_EQ(r.notes.at("bare"), "empty");
    EXPECT_TRUE(r.Logged("Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"));
    EXPECT_TRUE(Snap(flash.sim) == before);
}

TEST(FlashEmmc, ARestoreNeverPutsBackAStaleCopyFromAnEarlierRun) {
    Machine flash;
    BootMachine m;
    Images huge = NewImages();
    huge["zImage"] = Bytes(74, 0x3E0000);  // more than the partition holds
    VEXO_REQUIRE_FLASH(EmmcMachine(&m, &flash, BootPatch(huge)));
    // An earlier run's backup, older than what the partition holds now.
    const std::string stale = Bytes(99, 0x1000);
    m.fx.File("/volume1/vexob@ckup/zImage", stale);
    const Result r = Sandbox(m.fx).Run([stale] {
        const int rc = FlashAndDecide({.emmc = 1, .group = 1});
        ::mkdir("/tmp/after", 0755);
        ::mount(SZ_EMMC_BOOT_DEV, "/tmp/after", "ext2", MS_RDONLY, nullptr);
        std::ifstream in("/tmp/after/zImage", std::ios::binary);
        std::stringstream now;
        now << in.rdbuf();
        Sandbox::Note("zImage", now.str() == stale ? "stale" : "as the install left it");
        return rc;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    EXPECT_EQ(r.exit_code(), 16) << r.Describe();
    // The group update backed nothing up, so the failed install's restore leaves the
    // partition as the install left it.
    EXPECT_EQ(r.notes.at("zImage"), "as the install left it");
    EXPECT_TRUE(r.Logged("No backup of [zImage] from this run, left as it is"));
}

// ---- A busy boot partition -------------------------------------------------------------

// A process whose working directory is the mounted boot partition, started when the n-th
// progress record equal to gBusyAt is written.
std::string gBusyAt;
int gBusyNth = 0;
pid_t gHolder = -1;

void StartHolder(const std::string &record) {
    if (record != gBusyAt || --gBusyNth != 0) return;
    int ready[2];
    if (::pipe(ready) != 0) return;
    gHolder = ::fork();
    if (gHolder == 0) {
        if (::chdir(SZ_BOOT_MOUNT_DIR) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    // The run goes on once the holder is in the partition.
    ::close(ready[1]);
    char x;
    (void)!::read(ready[0], &x, 1);
    ::close(ready[0]);
}

// Whatever is mounted on the boot mount point after the run ("" for nothing).
std::string MountedOnBootDir() {
    std::ifstream mounts("/proc/mounts");
    for (std::string dev, dir, rest; mounts >> dev >> dir && std::getline(mounts, rest);) {
        if (dir == SZ_BOOT_MOUNT_DIR) return dev;
    }
    return "";
}

// Every unmount of the USB and eMMC paths meets a busy process: the run never waits on its
// own lock and ends, the partition holds one whole verified set, the boot-device lock and
// the install-flag count are back, and nothing stays mounted on the mount point.
TEST(FlashBusy, ABusyBootPartitionNeverHangsTheRunNorKeepsTheLock) {
    struct Case {
        const char *what;
        int usb;
        const char *at;
        int nth;
        bool broken;  // the new images never verify
        int result;
        const char *after;
    } cases[] = {
        {"USB: the settle unmount", 1, "P:60", 1, false, 0,
         "rd.gz=new vendor=new zImage=new verifies"},
        {"USB: the retry's unmount after a failed verification", 1, "P:60", 2, true, 21,
         "rd.gz=old vendor=old zImage=old verifies"},
        {"USB: the final unmount", 1, "P:70", 1, false, 0,
         "rd.gz=new vendor=new zImage=new verifies"},
        {"eMMC: the unmount before the MTD flash", 0, "P:50", 1, false, 0,
         "rd.gz=new vendor=new zImage=new verifies"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Machine flash;
        BootMachine m;
        const PatchFiles patch = BootPatch(NewImages(), c.broken ? "zImage" : "");
        VEXO_REQUIRE_FLASH(c.usb ? UsbMachine(&m, patch) : EmmcMachine(&m, &flash, patch));
        m.fx.instant_sleep = true;
        m.fx.timeout_seconds = 60;
        const std::string at = c.at;
        const int nth = c.nth, usb = c.usb;
        const Result r = Sandbox(m.fx).Run([at, nth, usb] {
            gBusyAt = at;
            gBusyNth = nth;
            gOnProgress = StartHolder;
            const int rc = FlashAndDecide({.usb = usb, .emmc = usb ? 0 : 1});
            gOnProgress = nullptr;
            Sandbox::Note("held", gHolder > 0 ? "yes" : "no");
            Sandbox::Note("mounted", MountedOnBootDir());
            if (gHolder > 0) {
                ::kill(gHolder, SIGKILL);
                ::waitpid(gHolder, nullptr, 0);
            }
            int semId = -1;
            Sandbox::Note("lock", VEXOBootSemGet(&semId) ? std::to_string(::semctl(semId, 0, GETVAL))
                                                         : "none");
            std::ifstream flag("/proc/sys/kernel/vexo_install_flag");
            std::string count;
            flag >> count;
            Sandbox::Note("flag", count);
            Sandbox::Note("after", ReadBack(usb ? SZ_BOOT_PARTITION_DEV : SZ_EMMC_BOOT_DEV,
                                            OldImages(), NewImages()));
            return rc;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        EXPECT_EQ(r.exit_code(), c.result) << r.Describe();
        EXPECT_EQ(r.notes.at("held"), "yes");
        EXPECT_EQ(r.notes.at("mounted"), "");
        EXPECT_EQ(r.notes.at("after"), c.after);
        EXPECT_TRUE(r.Logged("detached lazily")) << r.Describe();
        if (c.usb) {
            EXPECT_EQ(r.notes.at("lock"), "1");
            EXPECT_EQ(r.notes.at("flag"), "0");
        }
    }
}

}  // namespace

namespace {

// ---- A whole run on the USB machine ----------------------------------------------------------

// A busy final unmount is detached lazily: the run succeeds with the new, verified images,
// and gives the lock and the install-flag count back.
TEST(FlashUsbRun, ABusyFinalUnmountIsDetachedAndTheRunSucceeds) {
    VEXO_REQUIRE_APPLIANCE();
    Fixture fx;
    vexo::test::Appliance appliance;
    vexo::test::PatchSpec patch;
    patch.noflash = false;
    // The boot images' own checksum file: the ramdisk's line names it rd.gz.
    patch.checksum = false;
    for (const auto &[name, content] : BootPatch(NewImages())) patch.files.push_back({name, content});
    std::string error;
    ASSERT_TRUE(appliance.Build(fx, {}, patch, &error)) << error;
    ASSERT_TRUE(appliance.Devices().Block(fx,
                                          {.node = SZ_BOOT_PARTITION_DEV, .fstype = "ext2",
                                           .mib = 4, .files = PartitionFiles(OldImages())},
                                          &error))
        << error;
    fx.Kernel("vexo_dyn_module", "1\n").Kernel("vexo_install_flag", "0\n");
    fx.instant_sleep = true;
    fx.syscall405 = ENOSYS;
    // The verification's first cksum of a boot image leaves a process behind whose working
    // directory is the boot partition: the final unmount then finds it busy.
    fx.prepare = [laid = fx.prepare] {
        laid();
        if (::rename("/usr/bin/cksum", "/usr/bin/cksum.standin") != 0) {
            throw std::runtime_error("cannot move the cksum stand-in");
        }
        vexo::test::WriteFile(
            "/usr/bin/cksum",
            "#!/bin/sh\n"
            "for a; do case \"$a\" in /tmp/bootmnt/*)\n"
            "  if mkfifo /tmp/holder.fifo 2>/dev/null; then\n"
            "    (cd /tmp/bootmnt && exec cat /tmp/holder.fifo) </dev/null >/dev/null 2>&1 &\n"
            "  fi;;\n"
            "esac; done\n"
            "exec /usr/bin/cksum.standin \"$@\"\n");
        ::chmod("/usr/bin/cksum", 0755);
    };
    const std::string program = appliance.Program();
    const Result r = Sandbox(fx).Run([program] {
        const auto run = vexo::test::RunUpdater(program, {});
        Sandbox::Note("last", vexo::test::ReadProgress());
        std::ifstream log("/var/log/vexoupdate.log");
        std::stringstream text;
        text << log.rdbuf();
        Sandbox::Note("congratulations",
                      text.str().find("Congratulations") == std::string::npos ? "no" : "yes");
        struct stat st {};
        Sandbox::Note("staged", ::stat("/volume1/VexoUpgrade.tar", &st) == 0 ? "yes" : "no");
        std::ifstream flag("/proc/sys/kernel/vexo_install_flag");
        std::string count;
        flag >> count;
        Sandbox::Note("flag", count);
        Sandbox::Note("mounted", MountedOnBootDir());
        return run.exit_code;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    EXPECT_EQ(r.exit_code(), 0) << r.Describe();
    EXPECT_TRUE(r.Logged("boot partition busy, detached lazily")) << r.Describe();
    EXPECT_FALSE(r.Logged("fail to lock boot partition"));
    EXPECT_EQ(r.notes.at("last"), "R:0");
    EXPECT_EQ(r.notes.at("congratulations"), "yes");
    EXPECT_EQ(r.notes.at("staged"), "yes");
    EXPECT_EQ(r.notes.at("flag"), "0");
    EXPECT_EQ(r.notes.at("mounted"), "");
}

}  // namespace

namespace {

// ---- The backup store across runs ------------------------------------------------------------

constexpr char kControl[] = "/vexo-test/flash-control";

// A run after one that never ended: the repair the update run makes at its start, then
// (after afterRepair) the flash step. Notes the repair's result.
int RepairThenFlash(const RunOptions &o, const std::function<void()> &afterRepair) {
    UPDTRunStateInit();
    std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", o.dir.c_str());
    if (::chdir(o.dir.c_str()) != 0) return 99;
    gUpdt.supportEmmcBoot = o.emmc;
    gUpdt.opt.isUsbBoot = o.usb;
    const int repair = UPDTFlashRepair();
    Sandbox::Note("repair", std::to_string(repair));
    afterRepair();
    return repair != 0 ? UPDT_ERR_INTERMEDIATE : FlashAndDecide(o);
}

// The first run in a child of its own, which the simulator's kill rule ends; "killed" or how
// it ended.
std::string RunToBeKilled(const RunOptions &o) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(FlashAndDecide(o));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "not run";
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
               ? "killed"
               : "ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// On the eMMC model the boot images' backup belongs to the unsettled state: a run killed in
// the MTD write, or after the eMMC install and verification, leaves its record saying
// writing; the next run puts the old eMMC images back before its own backup, so a rerun
// whose MTD write fails leaves both media old, and a clean one both new.
TEST(FlashEmmc, AKilledRunIsUndoneOnBothMediaBeforeTheNextOne) {
    struct Point {
        const char *what;
        const char *kill;
    } points[] = {
        {"inside the MTD write of zImage", "kill mtd1 write 1 KILL block=1"},
        {"after the eMMC install and verification, at the FIS directory's read",
         "kill mtd5 read 1 KILL"},
    };
    for (const Point &p : points) {
        for (const bool failing : {false, true}) {
            SCOPED_TRACE(std::string(p.what) + (failing ? ", a failing rerun" : ", a clean rerun"));
            Machine flash;
            BootMachine m;
            PatchFiles patch = BootPatch(NewImages());
            const std::string zImage = patch.at("zImage");
            VEXO_REQUIRE_FLASH(EmmcMachine(&m, &flash, patch));
            m.fx.Bind(flash.sim.Path("control"), kControl);
            const FlashSnapshot before = Snap(flash.sim);
            ASSERT_EQ(flash.sim.Control(p.kill), 0);
            const Result r = Sandbox(m.fx).Run([failing] {
                Sandbox::Note("first", RunToBeKilled({.emmc = 1}));
                std::ofstream(kControl) << "clear\n";
                const int rc = RepairThenFlash({.emmc = 1}, [failing] {
                    if (failing) std::ofstream(kControl) << "fail mtd1 write 1 EIO 3\n";
                });
                Sandbox::Note("after", ReadBack(SZ_EMMC_BOOT_DEV, OldImages(), NewImages()));
                return rc;
            });
            VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
            EXPECT_EQ(r.notes.at("first"), "killed") << r.Describe();
            EXPECT_EQ(r.notes.at("repair"), "0") << r.Describe();
            EXPECT_TRUE(r.Logged("an earlier flash update never settled")) << r.Describe();
            flash.sim.Control("clear");
            if (failing) {
                EXPECT_EQ(r.exit_code(), 20) << r.Describe();
                EXPECT_EQ(r.notes.at("after"), "rd.gz=old vendor=old zImage=old verifies");
                const FlashSnapshot after = Snap(flash.sim);
                EXPECT_TRUE(after == before) << Diff(before, after);
            } else {
                EXPECT_EQ(r.exit_code(), 0) << r.Describe();
                EXPECT_EQ(r.notes.at("after"), "rd.gz=new vendor=new zImage=new verifies");
                const auto image = flash.sim.Image();
                EXPECT_TRUE(std::string(image.begin() + 0x40000,
                                        image.begin() + 0x40000 + zImage.size()) == zImage);
            }
        }
    }
}

// A USB flash step whose outcome was never settled (the step ends before the run's success
// settles it): the next run's repair puts the old USB boot images back from the backup.
TEST(FlashUsb, AnUnsettledRecordPutsTheOldImagesBackFirst) {
    BootMachine m;
    VEXO_REQUIRE_FLASH(UsbMachine(&m, BootPatch(NewImages())));
    const Result r = Sandbox(m.fx).Run([] {
        const int first = FlashAndDecide({.usb = 1});
        Sandbox::Note("first", std::to_string(first));
        Sandbox::Note("written", ReadBack(SZ_BOOT_PARTITION_DEV, OldImages(), NewImages()));
        UPDTRunStateInit();
        std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", kPatchDir);
        gUpdt.opt.isUsbBoot = 1;
        Sandbox::Note("repair", std::to_string(UPDTFlashRepair()));
        Sandbox::Note("after", ReadBack(SZ_BOOT_PARTITION_DEV, OldImages(), NewImages()));
        Sandbox::Note("again", std::to_string(UPDTFlashRepair()));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_EQ(r.notes.at("first"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("written"), "rd.gz=new vendor=new zImage=new verifies");
    EXPECT_EQ(r.notes.at("repair"), "0") << r.Describe();
    EXPECT_EQ(r.notes.at("after"), "rd.gz=old vendor=old zImage=old verifies");
    EXPECT_TRUE(r.Logged("the old flash is restored from")) << r.Describe();
    // Settled by the repair: nothing to do the second time.
    EXPECT_EQ(r.notes.at("again"), "0");
}

// The rollback decision after a later step of the run failed (a post-action): the USB
// medium has no MTD flash to roll back, which it logs as the MTD rollback's failure without
// asking for one, and puts back the images the run left unsettled.
TEST(FlashUsb, TheRollbackDecisionPutsTheOldImagesBackWithoutAnMtdRollback) {
    BootMachine m;
    VEXO_REQUIRE_FLASH(UsbMachine(&m, BootPatch(NewImages())));
    const Result r = Sandbox(m.fx).Run([] {
        const int first = FlashAndDecide({.usb = 1});
        Sandbox::Note("written", ReadBack(SZ_BOOT_PARTITION_DEV, OldImages(), NewImages()));
        UPDT_RUN run{};
        UPDTFlashRollBack(&run);
        Sandbox::Note("after", ReadBack(SZ_BOOT_PARTITION_DEV, OldImages(), NewImages()));
        Sandbox::Note("removable", std::to_string(UPDTFlashBackupRemovable()));
        return first;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_EQ(r.exit_code(), 0) << r.Describe();
    EXPECT_EQ(r.notes.at("written"), "rd.gz=new vendor=new zImage=new verifies");
    EXPECT_EQ(r.notes.at("after"), "rd.gz=old vendor=old zImage=old verifies");
    EXPECT_TRUE(r.Logged("UPDTRollBack() fail"));
    EXPECT_FALSE(r.Logged("parameter error")) << r.Describe();
    // Undone and settled: the next run has nothing to repair.
    EXPECT_EQ(r.notes.at("removable"), "1");
}

// The boot images' backup directory is made by the run or must be root's own directory: a
// plant at its name (another user's directory, a link to root's directory) fails the backup
// with 15 before anything is written, and is left as it is.
TEST(FlashBootBackup, APlantAtTheBackupDirectoryIsRefused) {
    struct Case {
        const char *what;
        int usb;
        bool link;
    } cases[] = {
        {"USB: another user's directory", 1, false},
        {"USB: a link to a directory of root's", 1, true},
        {"eMMC: another user's directory", 0, false},
        {"eMMC: a link to a directory of root's", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Machine flash;
        BootMachine m;
        const PatchFiles patch = BootPatch(NewImages());
        VEXO_REQUIRE_FLASH(c.usb ? UsbMachine(&m, patch) : EmmcMachine(&m, &flash, patch));
        const std::string dir = std::string("/volume1/") + SZ_BOOT_BACKUP_DIR;
        if (c.link) {
            m.fx.Dir("/volume1/elsewhere", 0700).Link(dir, "/volume1/elsewhere");
        } else {
            m.fx.Dir(dir, 0777, 65534, 65534);
        }
        FlashSnapshot before;
        if (!c.usb) before = Snap(flash.sim);
        const int usb = c.usb;
        const std::string seen = c.link ? "/volume1/elsewhere" : dir;
        const Result r = Sandbox(m.fx).Run([usb, seen] {
            const int rc = FlashAndDecide({.usb = usb, .emmc = usb ? 0 : 1});
            Sandbox::Note("after", ReadBack(usb ? SZ_BOOT_PARTITION_DEV : SZ_EMMC_BOOT_DEV,
                                            OldImages(), NewImages()));
            struct stat st {};
            Sandbox::Note("plant", ::stat((seen + "/zImage").c_str(), &st) == 0 ? "written"
                                                                                  : "empty");
            return rc;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        EXPECT_EQ(r.exit_code(), 15) << r.Describe();
        EXPECT_EQ(r.notes.at("after"), "rd.gz=old vendor=old zImage=old verifies");
        EXPECT_EQ(r.notes.at("plant"), "empty");
        EXPECT_TRUE(r.Logged("is not a directory of root's own: refused")) << r.Describe();
        if (!c.usb) {
            flash.sim.Control("clear");
            EXPECT_TRUE(Snap(flash.sim) == before);
        }
    }
}

}  // namespace
