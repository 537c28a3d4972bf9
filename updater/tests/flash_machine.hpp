// The three machine kinds of the flash step as sandbox fixtures: the MTD machine (the flash
// simulator on /dev/mtd0 to /dev/mtd5 with a FIS directory), the USB machine (a loop ext2
// boot partition at /dev/vexoboot2 and the kernel's USB-boot answer) and the eMMC machine
// (a loop ext2 partition at /dev/sda4 and the MTD simulator), with a patch directory and a
// snapshot of everything a run may change.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "flashsim_fixture.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_appliance.hpp"
#include "vexo_flash_images.hpp"
#include "vexo_sandbox_devices.hpp"
#include "flash/updater_flash.h"
#include "updater_internal.h"
#include "vexo_test_support.hpp"
#include "vexodev.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace updt::test {

using vexo::flashsim::FlashLayout;
using vexo::flashsim::Simulator;
using vexo::test::Fixture;

inline constexpr char kPatchDir[] = "/volume1/upd@te";
inline constexpr uint32_t kErase = 0x10000;

using vexo::test::ShippedFlash;

inline std::string Bytes(uint32_t seed, size_t n) { return vexo::test::PatternBytes(seed, n); }

// A patch directory's files by name.
using PatchFiles = std::map<std::string, std::string>;

// Everything of the flash a run may change: the bytes, the windows, the FIS records.
struct FlashSnapshot {
    std::vector<uint8_t> image;
    std::string windows;
    std::string records;
    bool operator==(const FlashSnapshot &) const = default;
};

inline FlashSnapshot Snap(const Simulator &sim) {
    FlashSnapshot s;
    s.image = sim.Image();
    vexo::flashsim::State st;
    if (sim.ReadState(&st)) {
        for (const auto &w : st.windows) {
            s.windows += w.name + " " + std::to_string(w.offset) + " " + std::to_string(w.size) +
                         "\n";
        }
        for (const auto &r : st.records) {
            s.records += r.name + " " + std::to_string(r.flash_base) + " " +
                         std::to_string(r.size) + " " + std::to_string(r.data_length) + "\n";
        }
    }
    return s;
}

// What differs between two snapshots, for assertion messages.
inline std::string Diff(const FlashSnapshot &a, const FlashSnapshot &b) {
    std::string out;
    if (a.windows != b.windows) out += "windows:\n" + a.windows + "->\n" + b.windows;
    if (a.records != b.records) out += "records:\n" + a.records + "->\n" + b.records;
    if (a.image != b.image) {
        size_t first = 0;
        while (first < a.image.size() && first < b.image.size() && a.image[first] == b.image[first]) {
            ++first;
        }
        out += "image differs from offset " + std::to_string(first) + "\n";
    }
    return out;
}

// Each image (partition name, bytes) lies whole where its FIS record says, with its data
// length, and the partition's window shows it there: "" or each one that is not so.
inline std::string ImagesOnFlash(const Simulator &sim,
                                 const std::vector<std::pair<std::string, std::string>> &images) {
    vexo::flashsim::State st;
    if (!sim.ReadState(&st)) return "no state";
    const std::vector<uint8_t> image = sim.Image();
    const auto partitions = FlashLayout::Standard().partitions;
    std::string out;
    for (const auto &[name, content] : images) {
        size_t index = 0;
        while (index < partitions.size() && partitions[index].name != name) ++index;
        const auto *r = st.Record(name);
        const auto *w = st.Window("mtd" + std::to_string(index));
        const uint64_t at = r == nullptr ? 0 : uint64_t{r->flash_base} - st.flash_base;
        if (r == nullptr || w == nullptr || r->data_length != content.size() || w->offset != at ||
            w->size != r->size || at + content.size() > image.size() ||
            std::string(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + content.size())) !=
                content) {
            out += name + " is not the patch's; ";
        }
    }
    return out;
}

// Every progress record of a scenario, in order ("A:10 P:0 ..."): the test programs wrap
// the writer (linked with --wrap=UPDTSetProgress).
inline std::string gProgress;
// Called with each progress record ("P:60") after it is noted, when set.
inline void (*gOnProgress)(const std::string &record) = nullptr;

// A flash simulator for one test, started by VEXO_REQUIRE_FLASH(m.Start()); skips where
// sandboxes, FUSE or device requests are not available.
struct Machine : vexo::flashsim::TestFlash {
    FlashLayout layout = ShippedFlash();

    const TestFlash &Start() {
        TestFlash::Start(layout);
        return *this;
    }
};

struct RunOptions {
    int usb = 0;
    int emmc = 0;
    int group = 0;
    int small = 0;
    std::string dir = kPatchDir;  // the patch directory
};

// The flash step and, after a failure that needs it, the rollback decision: the engine's
// own, as the update run takes them (a run that ends after a successful step leaves the
// record unsettled, as one killed there would). Notes: how the step ended, its letter, the
// rollback's result, the progress.
inline int FlashAndDecide(const RunOptions &o) {
    UPDTRunStateInit();
    std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", o.dir.c_str());
    if (::chdir(o.dir.c_str()) != 0) return 99;
    gUpdt.isGroupUpdate = o.group;
    gUpdt.supportEmmcBoot = o.emmc;
    gUpdt.opt.isUsbBoot = o.usb;
    gUpdt.opt.isSmallUpdate = o.small;
    gProgress.clear();
    UPDT_RUN run{};
    const int how = UPDTFlashStep(&run);
    vexo::test::Sandbox::Note("how", std::to_string(how));
    vexo::test::Sandbox::Note("letter", std::string(1, run.letter));
    if (how == UPDT_FLASH_ROLLBACK) {
        updt::RollbackDecision(&run);
        if (!gUpdt.isGroupUpdate) {
            vexo::test::Sandbox::Note("rollback", run.isBackupKept ? "-1" : "0");
        }
    }
    vexo::test::Sandbox::Note("progress", gProgress);
    std::free(run.pFis);
    return run.result;
}

// A backup directory moved onto a small filesystem of its own (its files copied along),
// which is then full, or read-only: a record there can no longer be written. False when
// the move failed.
inline bool MoveOntoAFilesystemThatCannotBeWritten(const std::string &dir, bool readOnly) {
    const std::string keep = dir + ".moved";
    if (std::system(("cp -a '" + dir + "' '" + keep + "'").c_str()) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0 ||
        std::system(("cp -a '" + keep + "'/. '" + dir + "'").c_str()) != 0) {
        return false;
    }
    if (readOnly) {
        return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    std::ofstream filler(dir + "/filler", std::ios::binary);
    const std::string block(65536, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    return true;
}

// The stage line of the machine's flash record (in the running system), or "gone".
inline std::string RecordStage() {
    std::ifstream state(std::string(SZ_FLASH_RECORD_DIR) + "/record");
    if (!state) return "gone";
    std::string line;
    while (std::getline(state, line) && line.rfind("stage=", 0) != 0) {
    }
    return line.rfind("stage=", 0) == 0 ? line : "no stage";
}

// A record's text as an earlier version wrote it: without the line that names its form and
// the checksum line, each name and path as plain text ("%XX" written as its byte).
inline std::string OlderForm(const std::string &text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flashrecord=", 0) == 0 || line.rfind("crc32=", 0) == 0) continue;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '%' && i + 2 < line.size()) {
                out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += line[i];
            }
        }
        out += "\n";
    }
    return out;
}

// The installed system's and the patch's version records, which the boot-image install
// must be able to read.
inline void VersionRecords(Fixture &fx, const std::string &dir = kPatchDir) {
    const vexo::test::ApplianceSpec appliance;
    vexo::test::KeyList patch = vexo::test::PatchSpec{}.version;
    for (const char *key : {"extractsize", "packageextractsize", "indexdbextractsize",
                            "vexohdpackimgextractsize"}) {
        vexo::test::SetKey(patch, key, "0");
    }
    fx.File("/etc.defaults/VERSION", vexo::test::KeyFileText(appliance.version));
    fx.File("/etc.defaults/vexoinfo.conf", vexo::test::KeyFileText(appliance.defaults));
    fx.File(dir + "/VERSION", vexo::test::KeyFileText(patch));
}

// The MTD machine's fixture: the simulator's devices, the cksum stand-in, the driver buffer
// granted, and the patch directory.
// Puts a shell fragment in front of the cksum stand-in: it sees each file in "$a" that lies
// on the boot partition, and may act or answer there before the stand-in runs.
inline void WrapCksumOnBootFiles(Fixture &fx, const std::string &onBootFile) {
    fx.prepare = [laid = fx.prepare, onBootFile] {
        laid();
        if (::rename("/usr/bin/cksum", "/usr/bin/cksum.standin") != 0) {
            throw std::runtime_error("cannot move the cksum stand-in");
        }
        vexo::test::WriteFile("/usr/bin/cksum",
                              "#!/bin/sh\n"
                              "for a; do case \"$a\" in /tmp/bootmnt/*)\n" +
                                  onBootFile +
                                  ";;\n"
                                  "esac; done\n"
                                  "exec /usr/bin/cksum.standin \"$@\"\n");
        ::chmod("/usr/bin/cksum", 0755);
    };
}

inline Fixture MtdFixture(const Simulator &sim, const PatchFiles &patch,
                          const std::string &dir = kPatchDir) {
    Fixture fx;
    VersionRecords(fx, dir);
    vexo::test::BindFlash(fx, sim);
    vexo::test::StandInCksum(fx);
    fx.syscall405 = 0;
    fx.Dir(dir);
    for (const auto &[name, content] : patch) {
        fx.File(dir + "/" + name, content);
    }
    return fx;
}

// ---- Boot images on a boot partition ------------------------------------------------------

using vexo::test::BootPatch;
using vexo::test::ChecksumFile;
using vexo::test::Images;
using vexo::test::NewImages;
using vexo::test::OldImages;
using vexo::test::PartitionFiles;

// Whatever is mounted on the boot mount point ("" for nothing).
inline std::string MountedOnBootDir() {
    std::ifstream mounts("/proc/mounts");
    for (std::string dev, dir, rest; mounts >> dev >> dir && std::getline(mounts, rest);) {
        if (dir == SZ_BOOT_PARTITION_DIR) return dev;
    }
    return "";
}

// What the boot partition holds, read by the scenario: "name=new|old|gone|other" for each
// image, and whether its checksum file verifies. A partition that a killed run left mounted
// on the boot mount point is read there.
inline std::string ReadBack(const char *device, const Images &olds, const Images &news) {
    const bool left = MountedOnBootDir() == device;
    const std::string dir = left ? SZ_BOOT_PARTITION_DIR : "/tmp/after";
    if (!left) {
        ::mkdir(dir.c_str(), 0755);
        if (::mount(device, dir.c_str(), "ext2", MS_RDONLY, nullptr) != 0) return "unmountable";
    }
    std::string out;
    for (const auto &[name, old] : olds) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string now = s.str();
        out += name + "=" +
               (!in ? "gone" : now == news.at(name) ? "new" : now == old ? "old" : "other") + " ";
    }
    out += VEXOBootVerifyPatch(dir.c_str()) == 0 ? "verifies" : "fails";
    if (!left) ::umount(dir.c_str());
    return out;
}

}  // namespace updt::test

extern "C" int __real_UPDTSetProgress(char letter, int value);
extern "C" int __wrap_UPDTSetProgress(char letter, int value) {
    const std::string record =
        std::string(1, letter) + ":" + std::to_string(value > 100 ? 100 : value);
    updt::test::gProgress += record + " ";
    const int rc = __real_UPDTSetProgress(letter, value);
    if (updt::test::gOnProgress != nullptr) updt::test::gOnProgress(record);
    return rc;
}
