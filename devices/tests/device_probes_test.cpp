// The device probes inside the appliance sandbox: sfdisk's listing through the stand-in,
// a patch directory's system files, the system device on RAID and plain models, and the
// kernel's USB-boot flag.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vexo_sandbox_devices.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;
using vexo::test::WriteFile;

// Lines logged at LOG_ERR whose text begins with "stem:" (or "stem(") and contains text.
int CountLogged(const Result &r, const std::string &stem, const std::string &text) {
    return static_cast<int>(std::count_if(r.log.begin(), r.log.end(), [&](const auto &l) {
        return l.priority == LOG_ERR &&
               (l.text.rfind(stem + ":", 0) == 0 || l.text.rfind(stem + "(", 0) == 0) &&
               l.text.find(text) != std::string::npos;
    }));
}

// ---- Partition geometry -------------------------------------------------------------------

struct SfdiskCase {
    const char *name;
    int partition;      // the listing is given for /dev/sda and this number
    const char *listing;
    const char *expected;  // "size start type" or "-1"
};

const SfdiskCase kSfdiskCases[] = {
    {"row", 1, "/dev/sda1            63       127         65  83  Linux\n", "65 63 0x83"},
    {"tabs", 2, "/dev/sda2\t2048\t4196351\t4194304\tfd\tLinux raid autodetect\n",
     "4194304 2048 0xfd"},
    {"start_past_32_bits", 3, "/dev/sda3 8589934592 8594128895 4194304 83 Linux\n",
     "4194304 8589934592 0x83"},
    {"only_four_fields", 4, "/dev/sda4 63 127 65\n", "-1"},
    {"nothing_after_type", 5, "/dev/sda5 63 127 65 83\n", "-1"},
    {"blank_after_type", 6, "/dev/sda6 63 127 65 83 \n", "65 63 0x83"},
    {"empty_partition", 7, "/dev/sda7 0 - 0 0 Empty\n", "0 0 0x0"},
    // A bootable partition: the lone "*" after the device name is passed over.
    {"boot_flag", 9, "/dev/sda9   *        63       127         65  83  Linux\n", "65 63 0x83"},
    // 2^32 sectors and more: sizes a 32-bit long would cut.
    {"boot_flag_size_of_2_to_32_sectors", 15,
     "/dev/sda15   *   2048 4294969343 4294967296 83 Linux\n", "4294967296 2048 0x83"},
    {"size_past_32_bits", 16, "/dev/sda16 2048 42949674975 42949672928 fd Linux raid\n",
     "42949672928 2048 0xfd"},
    // Rows that are not the partition's: no size may be read from them.
    {"star_glued_to_start", 17, "/dev/sda17 *63 127 65 83 Linux\n", "-1"},
    {"two_stars", 18, "/dev/sda18 * * 63 127 65 83 Linux\n", "-1"},
    {"header_line", 8, "Disk /dev/sda: 30401 cylinders, 255 heads, 63 sectors/track\n", "-1"},
    {"signed_start", 10, "/dev/sda10 -63 127 65 83 Linux\n", "-1"},
    {"hex_prefix_type", 11, "/dev/sda11 63 127 65 0x83 Linux\n", "-1"},
    {"start_overflow", 12, "/dev/sda12 99999999999999999999 1 65 83 Linux\n", "-1"},
    {"empty_output", 13, "", "-1"},
    {"no_listing", 14, nullptr, "-1"},
};

std::string Geometry(int partition, const char *disk) {
    uint64_t start = 0xAAAA;
    uint32_t type = 0xBBBB;
    const int64_t size = RCPartitionConfigs(partition, disk, &start, &type);
    if (size == -1) {
        return start == 0xAAAA && type == 0xBBBB ? "-1" : "-1 with outputs written";
    }
    char text[96];
    snprintf(text, sizeof(text), "%" PRId64 " %" PRIu64 " 0x%" PRIx32, size, start, type);
    return text;
}

TEST(RCPartitionConfigs, ReadsTheRowSfdiskListsAndRefusesAnyOtherLine) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    for (const SfdiskCase &c : kSfdiskCases) {
        if (c.listing != nullptr) {
            vexo::test::StandInSfdisk(fx, "/dev/sda", c.partition, c.listing);
        }
    }
    fx.Collect(vexo::test::kSfdiskCalls);
    const Result r = Sandbox(fx).Run([] {
        bool bare = false;
        for (const SfdiskCase &c : kSfdiskCases) {
            // The disk with and without "/dev/" in turn: the same command either way.
            Sandbox::Note(c.name, Geometry(c.partition, bare ? "sda" : "/dev/sda"));
            bare = !bare;
        }
        uint64_t start = 0;
        uint32_t type = 0;
        const std::string long_name(60, 'd');
        Sandbox::Note("refused", std::to_string(RCPartitionConfigs(1, nullptr, &start, &type)) +
                                     std::to_string(RCPartitionConfigs(0, "sda", &start, &type)) +
                                     std::to_string(RCPartitionConfigs(-1, "sda", &start, &type)) +
                                     std::to_string(RCPartitionConfigs(1, "sda", nullptr, &type)) +
                                     std::to_string(RCPartitionConfigs(1, "sda", &start, nullptr)) +
                                     std::to_string(RCPartitionConfigs(1, long_name.c_str(),
                                                                       &start, &type)));
        if (unlink("/sbin/sfdisk") != 0) {
            return 10;
        }
        Sandbox::Note("no_sfdisk", Geometry(1, "sda"));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::string calls;
    for (const SfdiskCase &c : kSfdiskCases) {
        EXPECT_EQ(r.notes.at(c.name), c.expected) << c.name;
        calls += "-l -uS -N" + std::to_string(c.partition) + " /dev/sda\n";
    }
    EXPECT_EQ(r.notes.at("refused"), "-1-1-1-1-1-1");
    EXPECT_EQ(r.notes.at("no_sfdisk"), "-1");
    // Refused arguments never ran sfdisk; every run asked the same way.
    EXPECT_EQ(r.File(vexo::test::kSfdiskCalls).content, calls);
    EXPECT_TRUE(r.log.empty()) << r.Describe();
}

// ---- A patch directory's system files -----------------------------------------------------

constexpr int kSlot = VEXO_PATCH_FILE_NAME_BYTES;

// "rc count names..." with the names sorted (the directory's order is its own).
std::string PatchFiles(const char *dir, int bytes) {
    std::vector<char> buffer(2048 + kSlot, '\xAA');
    int count = 99;
    const int rc = VEXOSystemPatchFileGet(
        dir, reinterpret_cast<char(*)[kSlot]>(buffer.data()), bytes, &count);
    std::vector<std::string> names;
    for (int i = 0; (rc == 0 || rc == -7) && i < count && i < 32; ++i) {
        names.emplace_back(buffer.data() + i * kSlot);
    }
    std::sort(names.begin(), names.end());
    std::string out = std::to_string(rc) + " " + std::to_string(count);
    for (const std::string &n : names) {
        out += " " + n;
    }
    // Nothing past the caller's bytes is touched.
    if (bytes > 0 && std::any_of(buffer.begin() + bytes, buffer.end(),
                                 [](char c) { return c != '\xAA'; })) {
        out += " OVERRUN";
    }
    return out;
}

TEST(VEXOSystemPatchFileGet, ListsThePatchsOwnRegularFilesWithinTheCallersBytes) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    for (const char *name : {"zImage", "rd.gz", "checksum.vexo", "hda1.tgz", "indexdb.txz",
                             "vexohdpack_img.txz", "Quorvane.sig", "RedBoot.msys",
                             "checksum.vexo.bak"}) {
        fx.File(std::string("/patch/") + name, "x");
    }
    fx.Dir("/patch/subdir").Link("/patch/link", "zImage");
    // Names long enough that a second slot started within 100 bytes would run past them.
    for (const char c : {'a', 'b', 'c'}) {
        fx.File("/three/" + std::string(40, c), "");
    }
    fx.File("/long63/" + std::string(63, 'n'), "").File("/long64/" + std::string(64, 'n'), "");
    const Result r = Sandbox(fx).Run([] {
        KOVACErrSet(0x4200, "sentinel", 1);
        Sandbox::Note("patch", PatchFiles("/patch", 2048));
        Sandbox::Note("three_in_128", PatchFiles("/three", 128));
        Sandbox::Note("three_in_100", PatchFiles("/three", 100));
        Sandbox::Note("three_in_63", PatchFiles("/three", 63));
        Sandbox::Note("long63", PatchFiles("/long63", 2048));
        Sandbox::Note("long64", PatchFiles("/long64", 2048));
        Sandbox::Note("missing", PatchFiles("/nope", 2048));
        char names[2][kSlot];
        int count = 0;
        Sandbox::Note("refused",
                      std::to_string(VEXOSystemPatchFileGet(nullptr, names, 128, &count)) +
                          std::to_string(VEXOSystemPatchFileGet("/patch", nullptr, 128, &count)) +
                          std::to_string(VEXOSystemPatchFileGet("/patch", names, 128, nullptr)) +
                          std::to_string(VEXOSystemPatchFileGet("/patch", names, 0, &count)));
        Sandbox::Note("err", std::to_string(KOVACErrGet()));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // Only the fixed names are left out, by exact comparison.
    EXPECT_EQ(r.notes.at("patch"), "0 3 checksum.vexo.bak rd.gz zImage");
    // Two of the three names, in the directory's order, then no room.
    EXPECT_EQ(r.notes.at("three_in_128").substr(0, 5), "-7 2 ");
    EXPECT_EQ(r.notes.at("three_in_128").size(), 5u + 40 + 1 + 40) << r.notes.at("three_in_128");
    // Room for one whole slot only: the second name is refused, not written past byte 100.
    EXPECT_EQ(r.notes.at("three_in_100").substr(0, 5), "-7 1 ");
    EXPECT_EQ(r.notes.at("three_in_100").size(), 5u + 40) << r.notes.at("three_in_100");
    EXPECT_EQ(r.notes.at("three_in_63"), "-7 0");
    EXPECT_EQ(r.notes.at("long63"), "0 1 " + std::string(63, 'n'));
    EXPECT_EQ(r.notes.at("long64"), "-7 0");
    EXPECT_EQ(r.notes.at("missing"), "-5 99");
    EXPECT_EQ(r.notes.at("refused"), "-1-1-1-1");
    EXPECT_EQ(r.notes.at("err"), std::to_string(0x4200)) << "the error slot is not used";
    EXPECT_EQ(CountLogged(r, "system_patch_file_get", "not enough space for rgszPathInfo[][]"),
              4);
    EXPECT_EQ(CountLogged(r, "system_patch_file_get", "failed to open /nope directory"), 1);
    EXPECT_EQ(CountLogged(r, "system_patch_file_get", "parameter cannot be NULL"), 4);
}

// ---- System device ------------------------------------------------------------------------

struct ModelCase {
    const char *name;
    const char *conf;      // /etc.defaults/vexoinfo.conf, nullptr: none
    const char *expected;  // path with a 64-byte buffer, path cut to 5 bytes
};

const ModelCase kModels[] = {
    {"raid", "unique=\"vexo_armada\"\nsupportraid=\"yes\"\n", "/dev/md0 /dev"},
    {"raid_any_case", "supportraid=\"YES\"\n", "/dev/md0 /dev"},
    {"plain", "unique=\"vexo_armada\"\nsupportraid=\"no\"\n", "/dev/sda1 /dev"},
    {"no_key", "unique=\"vexo_armada\"\n", "/dev/sda1 /dev"},
    {"no_file", nullptr, "/dev/sda1 /dev"},
};

TEST(VEXODiskSysDevicePathGet, MdOnRaidModelsAndSda1OnOthers) {
    VEXO_REQUIRE_SANDBOX();
    for (const ModelCase &m : kModels) {
        // The RAID answer is remembered for a process's life: each model in its own sandbox.
        Fixture fx;
        if (m.conf != nullptr) {
            fx.File("/etc.defaults/vexoinfo.conf", m.conf);
        }
        const Result r = Sandbox(fx).Run([] {
            char path[64];
            memset(path, 'x', sizeof(path));
            char cut[8];
            memset(cut, 'x', sizeof(cut));
            if (VEXODiskSysDevicePathGet(path, sizeof(path)) != 0 ||
                VEXODiskSysDevicePathGet(cut, 5) != 0) {
                return 10;
            }
            Sandbox::Note("paths", std::string(path) + " " + cut + (cut[5] == 'x' ? "" : " !"));
            Sandbox::Note("refused", std::to_string(VEXODiskSysDevicePathGet(nullptr, 64)) +
                                         std::to_string(VEXODiskSysDevicePathGet(path, 0)) +
                                         std::to_string(VEXODiskSysDevicePathGet(path, -1)));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << m.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("paths"), m.expected) << m.name;
        EXPECT_EQ(r.notes.at("refused"), "-1-1-1") << m.name;
        EXPECT_EQ(CountLogged(r, "disk_sys_device_path_get",
                              "out put szDevPath can not be NULL and path length can't be zero"),
                  3)
            << m.name << "\n" << r.Describe();
    }
}

// ---- USB boot -----------------------------------------------------------------------------

struct UsbBootCase {
    const char *name;
    const char *content;  // nullptr: no kernel file
    int expected;
};

const UsbBootCase kUsbBootCases[] = {
    {"one", "1\n", 1},       {"zero", "0\n", 0},        {"empty", "", 0},
    {"letters", "abc\n", 0}, {"negative", "-1\n", 1},   {"leading_blank", " 7", 1},
    {"missing", nullptr, 0},
};

TEST(VEXOManutilIsUsbBoot, ReadsTheKernelsDynamicModuleFlag) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Kernel("vexo_dyn_module", "0\n");
    const Result r = Sandbox(fx).Run([] {
        for (const UsbBootCase &c : kUsbBootCases) {
            if (c.content == nullptr) {
                unlink(SZF_SYS_HAS_DYN_MODULE);
            } else if (!WriteFile(SZF_SYS_HAS_DYN_MODULE, c.content)) {
                return 10;
            }
            Sandbox::Note(c.name, std::to_string(VEXOManutilIsUsbBoot()));
        }
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const UsbBootCase &c : kUsbBootCases) {
        EXPECT_EQ(r.notes.at(c.name), std::to_string(c.expected)) << c.name;
    }
    // Only the empty file reaches the end of input; letters are a number that failed.
    EXPECT_EQ(CountLogged(r, "manutil_is_usb_boot", "fgets failed for SZF_SYS_HAS_DYN_MODULE"), 1)
        << r.Describe();
    EXPECT_EQ(CountLogged(r, "manutil_is_usb_boot",
                          "): failed to open /proc/sys/kernel/vexo_dyn_module"),
              1)
        << r.Describe();
}

}  // namespace
