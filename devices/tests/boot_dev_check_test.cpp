// A boot partition checked by its filesystem's own checker before anything writes into it:
// real ext2 and vfat images on a loop device named /dev/vexoboot2 inside the appliance
// sandbox, spoilt the way a cut write or damaged storage leaves them (debugfs, bytes changed
// in place), and the real e2fsck and fsck.vfat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr const char *kDevice = SZ_BOOT_PARTITION_DEV;
// n bytes that differ from block to block.
std::string Bytes(unsigned seed, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 1024) & 0xFF);
    return out;
}
// Two files that fill blocks of the ext2 image.
const std::string kFirst = Bytes(1, 0x30000);
const std::string kSecond = Bytes(2, 0x20000);

// Inside: the device's bytes.
std::string DeviceBytes() { return vexo::test::ReadFile(kDevice); }

// Inside: runs a shell command; true when it exits 0.
bool Sh(const std::string &command) { return std::system(command.c_str()) == 0; }

// Inside: debugfs's answer to one request on the device.
std::string Debugfs(const std::string &request) {
    FILE *p = ::popen(("debugfs -R '" + request + "' " + kDevice + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buffer[256];
    while (p != nullptr && std::fgets(buffer, sizeof(buffer), p) != nullptr) out += buffer;
    if (p != nullptr) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Inside: writes bytes at offset of the device.
bool Poke(off_t offset, const std::string &bytes) {
    const int fd = ::open(kDevice, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), offset) ==
                                   static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

// Inside: what the ext2 partition's files read (mounted read-only for the look).
std::string Files() {
    ::mkdir("/tmp/look", 0755);
    if (::mount(kDevice, "/tmp/look", "ext2", MS_RDONLY, nullptr) != 0) return "unmountable";
    std::string out;
    if (vexo::test::ReadFile("/tmp/look/first") == kFirst) out = "first";
    if (vexo::test::ReadFile("/tmp/look/second") == kSecond) out += out.empty() ? "second" : " second";
    ::umount("/tmp/look");
    return out;
}

int SemValue() { return semctl(semget(VEXO_BOOT_SEM_KEY, 1, 0), 0, GETVAL); }

struct Case {
    const char *what;
    std::string fstype;
    std::function<bool()> spoil;  // inside, before the check: false when it could not spoil
    int result;
    const char *logged;  // a line the check logs
    const char *files;   // ext2: what the files read after the check (as before it, when
                         // it cannot be made clean)
    const char *after = "clean";  // ext2: what e2fsck -fn says afterwards
};

// Ext2's first block group: the block bitmap says free what a file holds, as after a cut
// that wrote a file but not the bitmap; the checker puts the bitmap right.
bool StaleBitmap() {
    return Sh(std::string("debugfs -w -R 'freeb ") + Debugfs("bmap first 4") + " 16' " + kDevice +
              " >/dev/null 2>&1");
}

// A block of the first file claimed by the second too, as a write into a stale bitmap
// leaves it: the checker gives each file a block of its own.
bool BlockClaimedTwice() {
    return Sh(std::string("debugfs -w -R 'sif second block[2] ") + Debugfs("bmap first 0") +
              "' " + kDevice + " >/dev/null 2>&1");
}

// The superblock's block count far beyond the device, its magic intact.
bool SuperblockCorrupt() { return Poke(1024 + 4, std::string("\xff\xff\xff\x7f", 4)); }

// The second FAT differs from the first: the checker takes the first.
bool FatsDiffer() {
    const std::string boot = DeviceBytes().substr(0, 512);
    const auto word = [&](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(boot[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(boot[at + 1])) << 8;
    };
    const off_t second = static_cast<off_t>(word(14) + word(22)) * word(11);
    return Poke(second + 6, "\xff\xff\xff");
}

// The checker's verdict on each partition, and what it left: a clean or made-clean
// partition says 0 and keeps its files; one it cannot make clean says so, naming the
// device, and is left byte for byte as it was.
TEST(BootDevCheck, OnlyAPartitionItsCheckerMakesCleanPasses) {
    VEXO_REQUIRE_SANDBOX();
    const std::vector<Case> cases = {
        {"a clean ext2 partition", "ext2", [] { return true; }, 0, nullptr, "first second"},
        {"stale block bitmaps", "ext2", StaleBitmap, 0,
         "/dev/vexoboot2 was not clean: repaired by /sbin/e2fsck", "first second"},
        {"a block claimed by two files", "ext2", BlockClaimedTwice, 0,
         "/dev/vexoboot2 was not clean: repaired by /sbin/e2fsck", "first"},
        {"a corrupt superblock", "ext2", SuperblockCorrupt, VEXO_BOOT_NOT_CLEAN,
         "/dev/vexoboot2 cannot be made clean by /sbin/e2fsck (exit status 8)", "unmountable",
         "faulty"},
        {"mounted elsewhere", "ext2",
         [] { return ::mkdir("/mnt/boot", 0755) == 0 && ::mount(kDevice, "/mnt/boot", "ext2", 0, nullptr) == 0; },
         VEXO_BOOT_NOT_CLEAN, "/dev/vexoboot2 cannot be made clean by /sbin/e2fsck (exit status 8)",
         "first second"},
        {"a clean vfat partition", "vfat", [] { return true; }, 0, nullptr, nullptr},
        {"two FATs that differ", "vfat", FatsDiffer, 0,
         "/dev/vexoboot2 was not clean: repaired by /sbin/fsck.vfat", nullptr},
        {"no filesystem at all", "none", [] { return true; }, -1,
         "/dev/vexoboot2 holds neither an ext2 nor a vfat filesystem", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string skip = vexo::test::ApplianceDevices::BlockUnavailable();
        if (!skip.empty()) GTEST_SKIP() << "loop devices: " << skip;
        Fixture fx;
        vexo::test::ApplianceDevices dev;
        std::string error;
        std::vector<vexo::test::FileSpec> files;
        if (c.fstype == "ext2") files = {{"first", kFirst}, {"second", kSecond}};
        ASSERT_TRUE(dev.Block(fx, {.node = kDevice, .fstype = c.fstype, .mib = 4, .files = files},
                              &error))
            << error;
        const Result r = Sandbox(fx).Run([&c] {
            if (!c.spoil()) return 1;
            Sandbox::Note("result", std::to_string(VEXOBootDevCheck(kDevice)));
            ::umount("/mnt/boot");
            if (c.fstype == "ext2") {
                Sandbox::Note("files", Files());
                Sandbox::Note("after", Sh(std::string("e2fsck -fn ") + kDevice + " >/dev/null 2>&1")
                                           ? "clean"
                                           : "faulty");
            }
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << r.Describe();
        if (c.logged != nullptr) {
            EXPECT_TRUE(r.Logged("boot_dev_check(", LOG_ERR) && r.Logged(c.logged, LOG_ERR))
                << r.Describe();
        }
        EXPECT_EQ(r.Logged("cannot be made clean", LOG_ERR), c.result == VEXO_BOOT_NOT_CLEAN);
        if (c.files != nullptr) {
            EXPECT_EQ(r.notes.at("files"), c.files);
            EXPECT_EQ(r.notes.at("after"), c.after);
        }
    }
}

// The mount for writing checks under the lock: a partition that cannot be made clean is
// never mounted and the lock goes back; a clean one is mounted with the lock held until the
// unmount; one mounted there already is refused before anything runs on it.
TEST(BootDevCheck, TheMountForWritingMountsOnlyACleanPartition) {
    VEXO_REQUIRE_SANDBOX();
    struct Row {
        const char *what;
        std::function<bool()> before;
        int result;
        const char *mounted;  // what the mount table shows at the mount point afterwards
        int value;            // the lock's semaphore afterwards
    };
    const Row rows[] = {
        {"clean", [] { return true; }, 0, "/dev/vexoboot2", 0},
        {"stale bitmaps, made clean", StaleBitmap, 0, "/dev/vexoboot2", 0},
        {"a corrupt superblock", SuperblockCorrupt, VEXO_BOOT_NOT_CLEAN, "", 1},
        {"mounted there already",
         [] { return VEXOBootDevMount(kDevice, SZ_BOOT_PARTITION_DIR) == 0; }, -1,
         "/dev/vexoboot2", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string skip = vexo::test::ApplianceDevices::BlockUnavailable();
        if (!skip.empty()) GTEST_SKIP() << "loop devices: " << skip;
        Fixture fx;
        fx.Kernel("vexo_dyn_module", "0\n");
        vexo::test::ApplianceDevices dev;
        std::string error;
        ASSERT_TRUE(dev.Block(fx,
                              {.node = kDevice,
                               .fstype = "ext2",
                               .mib = 4,
                               .files = {{"first", kFirst}, {"second", kSecond}}},
                              &error))
            << error;
        const Result r = Sandbox(fx).Run([&row] {
            if (!row.before()) return 1;
            Sandbox::Note("result", std::to_string(VEXOBootPartitionMountChecked()));
            std::ifstream mounts("/proc/mounts");
            std::string mounted;
            for (std::string source, at, rest; mounts >> source >> at && std::getline(mounts, rest);) {
                if (at == SZ_BOOT_PARTITION_DIR) mounted = source;
            }
            Sandbox::Note("mounted", mounted);
            Sandbox::Note("value", std::to_string(SemValue()));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(row.result)) << r.Describe();
        EXPECT_EQ(r.notes.at("mounted"), row.mounted);
        EXPECT_EQ(r.notes.at("value"), std::to_string(row.value));
        // The checker ran, except under a mount.
        EXPECT_EQ(r.Logged("[/sbin/e2fsck -f -y]", LOG_ERR), row.result != -1) << r.Describe();
    }
}

}  // namespace
