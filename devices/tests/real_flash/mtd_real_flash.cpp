// The MTD functions on a real NOR flash: the armv7 system tier boots an armv7 kernel whose
// CFI driver drives qemu's emulated flash (two 64 MiB banks, one 128 MiB device, 256 KiB
// erase blocks). At the first boot RealFlash.WriteDirectory writes our FIS directory into
// the last erase block, tears it and writes it back whole from its copy as a repair does,
// and writes a pattern into one image; at the second boot the kernel's own RedBoot parser
// has cut the flash by that directory, and the other tests check that it made the
// partitions our records meant, and drive them. Not a ctest test: it runs only there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_kernel.h"
#include "vexodev.h"

namespace {

constexpr uint32_t kEraseSize = 0x40000;
constexpr uint32_t kFlashSize = 0x8000000;
// Flash bases as the boot loader gives them: an address whose low bits are the offset.
constexpr uint32_t kFlashAddress = 0x50000000;

struct Image {
    const char *name;
    uint32_t offset;  // in the whole flash; all in the second, file-backed bank
    uint32_t size;
    uint32_t data_len;
};

// The appliance's images; the directory's own record uses RedBoot's spelling, the one the
// stock parser looks for (the appliance writes "FIS Directory", which only its own kernel
// recognises).
const std::vector<Image> kImages = {
    {"RedBoot", 0x4000000, 0x40000, 0x2F000},
    {"zImage", 0x4040000, 0x300000, 0x2A1234},
    {"rd.gz", 0x4340000, 0x440000, 0x400000},
    {"vendor", 0x4780000, 0x40000, 0x1000},
    {"RedBoot Config", 0x7F80000, 0x40000, 0x1000},
    {"FIS directory", kFlashSize - kEraseSize, kEraseSize, kEraseSize},
};

std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The byte the pattern has at offset i of an image: differs between images and blocks.
uint8_t Pattern(const Image &img, uint32_t i) {
    return static_cast<uint8_t>((i * 131u + img.offset / kEraseSize * 7u + (i >> 18)) & 0xFF);
}

struct Partition {
    std::string device, name;
    uint32_t offset = 0, size = 0, erasesize = 0;
};

// The partitions the kernel made, from sysfs.
std::map<std::string, Partition> KernelPartitions() {
    std::map<std::string, Partition> parts;
    for (int i = 0; i < 32; ++i) {
        const std::string sys = "/sys/class/mtd/mtd" + std::to_string(i);
        if (access(sys.c_str(), F_OK) != 0) continue;
        Partition p;
        p.device = "/dev/mtd" + std::to_string(i);
        p.name = ReadText(sys + "/name");
        if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
        p.offset = static_cast<uint32_t>(std::stoul(ReadText(sys + "/offset")));
        p.size = static_cast<uint32_t>(std::stoul(ReadText(sys + "/size")));
        p.erasesize = static_cast<uint32_t>(std::stoul(ReadText(sys + "/erasesize")));
        parts[p.name] = p;
    }
    return parts;
}

bool WriteAt(const std::string &device, uint32_t offset, const std::vector<uint8_t> &data) {
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

std::vector<uint8_t> ReadAt(const std::string &device, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> data(length);
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    if (pread(fd, data.data(), length, offset) != static_cast<ssize_t>(length)) data.clear();
    close(fd);
    return data;
}

std::vector<uint8_t> PatternOf(const Image &img, uint32_t length) {
    std::vector<uint8_t> data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = Pattern(img, i);
    return data;
}

// First boot: the flash is one device; write the directory and the kernel image's pattern.
TEST(RealFlash, WriteDirectory) {
    mtd_info_user info{};
    ASSERT_EQ(VEXOMTDGetDeviceInfo(SZF_DEV_MTD0, &info, sizeof info), 0);
    ASSERT_EQ(info.type, MTD_NORFLASH);
    ASSERT_EQ(info.size, kFlashSize);
    ASSERT_EQ(info.erasesize, kEraseSize);

    std::vector<uint8_t> dir(kEraseSize, 0xFF);
    for (size_t i = 0; i < kImages.size(); ++i) {
        FIS_ENTRY e;
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.szName, sizeof e.szName, "%s", kImages[i].name);
        e.ulFlashBase = kFlashAddress | kImages[i].offset;
        e.ulMemBase = 0x8000;
        e.ulSize = kImages[i].size;
        e.ulEntryPoint = 0x8000;
        e.ulDataLen = kImages[i].data_len;
        std::memcpy(dir.data() + i * sizeof e, &e, sizeof e);
    }
    ASSERT_EQ(VEXOMTDUnlock(SZF_DEV_MTD0), 0);
    ASSERT_EQ(VEXOMTDErasePartitionRange(SZF_DEV_MTD0, kFlashSize - kEraseSize, kEraseSize), 0);
    EXPECT_EQ(ReadAt(SZF_DEV_MTD0, kFlashSize - kEraseSize, kEraseSize),
              std::vector<uint8_t>(kEraseSize, 0xFF));
    ASSERT_TRUE(WriteAt(SZF_DEV_MTD0, kFlashSize - kEraseSize, dir));

    // A cut inside a rewrite of the directory's block leaves it erased and programmed in
    // part; the repair erases it again and writes the block's copy back whole. What the
    // second boot's parser reads is that restored block.
    const std::vector<uint8_t> copy = ReadAt(SZF_DEV_MTD0, kFlashSize - kEraseSize, kEraseSize);
    ASSERT_EQ(copy, dir);
    const std::vector<uint8_t> part(copy.begin(), copy.begin() + 0x280);
    ASSERT_EQ(VEXOMTDErasePartitionRange(SZF_DEV_MTD0, kFlashSize - kEraseSize, kEraseSize), 0);
    ASSERT_TRUE(WriteAt(SZF_DEV_MTD0, kFlashSize - kEraseSize, part));
    std::vector<uint8_t> torn(kEraseSize, 0xFF);
    std::copy(part.begin(), part.end(), torn.begin());
    EXPECT_EQ(ReadAt(SZF_DEV_MTD0, kFlashSize - kEraseSize, kEraseSize), torn);
    ASSERT_EQ(VEXOMTDErasePartitionRange(SZF_DEV_MTD0, kFlashSize - kEraseSize, kEraseSize), 0);
    ASSERT_TRUE(WriteAt(SZF_DEV_MTD0, kFlashSize - kEraseSize, copy));
    EXPECT_EQ(ReadAt(SZF_DEV_MTD0, kFlashSize - kEraseSize, kEraseSize), dir);

    const Image &zimage = kImages[1];
    ASSERT_EQ(VEXOMTDErasePartitionRange(SZF_DEV_MTD0, zimage.offset, zimage.size), 0);
    ASSERT_TRUE(WriteAt(SZF_DEV_MTD0, zimage.offset, PatternOf(zimage, zimage.data_len)));
    // Read back through the chip, not a cache: what the second boot will find.
    EXPECT_EQ(ReadAt(SZF_DEV_MTD0, zimage.offset, zimage.data_len), PatternOf(zimage, zimage.data_len));
}

// Second boot: the kernel's RedBoot parser made one partition per record, as we meant them.
TEST(RealFlash, KernelReadsOurDirectory) {
    const auto parts = KernelPartitions();
    ASSERT_EQ(parts.size(), kImages.size()) << ReadText("/proc/mtd");
    for (const Image &img : kImages) {
        SCOPED_TRACE(img.name);
        const auto it = parts.find(img.name);
        ASSERT_NE(it, parts.end()) << ReadText("/proc/mtd");
        EXPECT_EQ(it->second.offset, img.offset);
        EXPECT_EQ(it->second.size, img.size);
        EXPECT_EQ(it->second.erasesize, kEraseSize);
    }
    std::printf("%s", ReadText("/proc/mtd").c_str());

    // Our directory reader on the directory partition the kernel made.
    const Partition &dir = parts.at("FIS directory");
    int end = -1;
    std::vector<FIS_ENTRY> records(kImages.size() + 1);
    const int count = VEXOMTDGetPartitionInfo(dir.device.c_str(), records.data(),
                                              static_cast<int>(records.size() * sizeof(FIS_ENTRY)), &end);
    ASSERT_EQ(count, static_cast<int>(kImages.size()));
    EXPECT_EQ(end, count * FIS_ENTRY_BYTES);
    for (size_t i = 0; i < kImages.size(); ++i) {
        EXPECT_STREQ(records[i].szName, kImages[i].name);
        EXPECT_EQ(records[i].ulFlashBase, kFlashAddress | kImages[i].offset);
        EXPECT_EQ(records[i].ulSize, kImages[i].size);
        EXPECT_EQ(records[i].ulDataLen, kImages[i].data_len);
    }

    // The kernel image written at the first boot, at the offset its record gives.
    const Image &zimage = kImages[1];
    EXPECT_EQ(ReadAt(parts.at("zImage").device, 0, zimage.data_len), PatternOf(zimage, zimage.data_len));
}

// Second boot: geometry, erase, range erase, unlock and lock of the partitions, and writes
// that land where they should and nowhere else.
TEST(RealFlash, PartitionAccess) {
    const auto parts = KernelPartitions();
    ASSERT_TRUE(parts.count("rd.gz") && parts.count("vendor") && parts.count("zImage"));
    const Partition &rd = parts.at("rd.gz");
    const Partition &vendor = parts.at("vendor");

    mtd_info_user info{};
    ASSERT_EQ(VEXOMTDGetDeviceInfo(rd.device.c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, rd.size);
    EXPECT_EQ(info.erasesize, kEraseSize);

    // As far as qemu's flash answers the chip's block locks: the requests go through.
    EXPECT_EQ(VEXOMTDILock(vendor.device.c_str(), 1), 0);
    EXPECT_EQ(VEXOMTDUnlock(vendor.device.c_str()), 0);

    const Image rd_image = kImages[2];
    ASSERT_EQ(VEXOMTDErasePartition(rd.device.c_str()), 0);
    EXPECT_EQ(ReadAt(rd.device, 0, rd.size), std::vector<uint8_t>(rd.size, 0xFF));
    ASSERT_TRUE(WriteAt(rd.device, 0, PatternOf(rd_image, rd.size)));
    EXPECT_EQ(ReadAt(rd.device, 0, rd.size), PatternOf(rd_image, rd.size));

    // A range erase of the second block only.
    ASSERT_EQ(VEXOMTDErasePartitionRange(rd.device.c_str(), kEraseSize, kEraseSize), 0);
    std::vector<uint8_t> expected = PatternOf(rd_image, rd.size);
    std::fill(expected.begin() + kEraseSize, expected.begin() + 2 * kEraseSize, 0xFF);
    EXPECT_EQ(ReadAt(rd.device, 0, rd.size), expected);
    // Ranges past the partition are refused before anything is erased.
    EXPECT_EQ(VEXOMTDErasePartitionRange(rd.device.c_str(), rd.size - kEraseSize, 2 * kEraseSize), -1);
    EXPECT_EQ(ReadAt(rd.device, 0, rd.size), expected);

    // Nothing of this reached the neighbours.
    const Image &zimage = kImages[1];
    EXPECT_EQ(ReadAt(parts.at("zImage").device, 0, zimage.data_len), PatternOf(zimage, zimage.data_len));
}

}  // namespace
