// The appliance's devices and stand-ins as the product meets them inside the sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flashsim.hpp"
#include "vexo_owners.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexo_test_support.hpp"

namespace {

using vexo::test::ApplianceDevices;
using vexo::test::BlockSpec;
using vexo::test::Fixture;
using vexo::test::ReadFile;
using vexo::test::Result;
using vexo::test::Sandbox;

// The lines of /proc/mounts that name `device`.
std::string MountsOf(const std::string &device) {
    // Collects every matching line, each with its newline restored, so an empty result means the
    // device is not mounted in this namespace.
    std::string out;
    std::istringstream in(ReadFile("/proc/mounts"));
    for (std::string line; std::getline(in, line);) {
        // Compares the device name plus a trailing blank against the line's first field, so
        // "/dev/sda" does not pick up "/dev/sda4 ...".
        if (line.compare(0, device.size() + 1, device + " ") == 0) out += line + "\n";
    }
    return out;
}

// A program's standard output and exit status, inside a scenario.
std::string Shell(const std::string &command, int *status) {
    std::string out;
    // popen runs the command through the shell, so redirections such as 2>/dev/null in the callers
    // work.
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    // Reads until fread returns 0, collecting output that may hold any bytes, in 512-byte chunks.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the child and gives its wait status; a child ended by a signal, like a
    // failed popen, reports -1.
    const int st = ::pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Skips the test, rather than failing it, when there is no sandbox or block devices cannot be made
// here. The do/while(0) lets the macro stand as a single statement.
#define REQUIRE_BLOCK_DEVICES()                                              \
    do {                                                                     \
        VEXO_REQUIRE_SANDBOX();                                              \
        const std::string why = ApplianceDevices::BlockUnavailable();        \
        if (!why.empty()) GTEST_SKIP() << "block devices: " << why;          \
    } while (0)

TEST(ApplianceBlockDevices, LoopDevicesCarryTheAppliancesNamesInsideOnly) {
    REQUIRE_BLOCK_DEVICES();
    std::string error, md0, sda4;
    {
        Fixture fx;
        ApplianceDevices dev;
        // md0 gets a 16 MiB ext4 image holding /etc/VERSION and is mounted on /volume1 before the
        // scenario starts.
        ASSERT_TRUE(dev.Block(fx,
                              {.node = "/dev/md0",
                               .fstype = "ext4",
                               .mib = 16,
                               .files = {{"/etc/VERSION", "buildnumber=\"7135\"\n", 0640}},
                               .mount_point = "/volume1"},
                              &error))
            << error;
        // sda4 has no mount point, so the scenario must mount it by its node name.
        ASSERT_TRUE(dev.Block(fx, {.node = "/dev/sda4", .fstype = "ext2", .mib = 8}, &error))
            << error;
        // The boot device is mounted read-only, which the EROFS check below relies on.
        ASSERT_TRUE(dev.Block(fx,
                              {.node = "/dev/vexoboot2",
                               .fstype = "ext2",
                               .mib = 4,
                               .mount_point = "/tmp/bootmnt",
                               .mount_options = "ro"},
                              &error))
            << error;
        // The host-side loop device paths are kept outside the scope for the detach check.
        md0 = dev.LoopDevice("/dev/md0");
        sda4 = dev.LoopDevice("/dev/sda4");
        ASSERT_NE(md0, "");
        const Result r = Sandbox(fx).Run([] {
            // md0 was mounted before the scenario; sda4 is mounted here by its name.
            ::mkdir("/volume2", 0755);
            // The distinct return code 10 tells a failed mount apart from a failed check.
            if (::mount("/dev/sda4", "/volume2", "ext2", 0, nullptr) != 0) return 10;
            struct statfs fs {};
            struct stat st {};
            Sandbox::Note("md0", MountsOf("/dev/md0"));
            Sandbox::Note("sda4", MountsOf("/dev/sda4"));
            Sandbox::Note("vexoboot2", MountsOf("/dev/vexoboot2"));
            Sandbox::Note("version", ReadFile("/volume1/etc/VERSION"));
            Sandbox::Note("block", ::stat("/dev/md0", &st) == 0 && S_ISBLK(st.st_mode) ? "1" : "0");
            // f_blocks is widened before multiplying by f_bsize. A failed statfs notes "?", which
            // the numeric parse later will not accept.
            Sandbox::Note("size", ::statfs("/volume2", &fs) == 0
                                      ? std::to_string(static_cast<unsigned long long>(fs.f_blocks) *
                                                       fs.f_bsize)
                                      : "?");
            // Creating a file on the read-only mount should fail. strerrorname_np gives the
            // errno's symbolic name for comparison.
            const int ro = ::open("/tmp/bootmnt/x", O_WRONLY | O_CREAT, 0644);
            Sandbox::Note("boot_write", ro < 0 ? strerrorname_np(errno) : "written");
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        // rfind with position 0 only matches at the start, so this is a prefix test on the mount
        // line.
        EXPECT_EQ(r.notes.at("md0").rfind("/dev/md0 /volume1 ext4 ", 0), 0u) << r.notes.at("md0");
        EXPECT_EQ(r.notes.at("sda4").rfind("/dev/sda4 /volume2 ext2 ", 0), 0u)
            << r.notes.at("sda4");
        EXPECT_EQ(r.notes.at("vexoboot2").rfind("/dev/vexoboot2 /tmp/bootmnt ext2 ro", 0), 0u)
            << r.notes.at("vexoboot2");
        EXPECT_EQ(r.notes.at("version"), "buildnumber=\"7135\"\n");
        EXPECT_EQ(r.notes.at("block"), "1");
        // A real 8 MiB filesystem: its blocks, less the metadata, not the host's.
        const unsigned long long size = std::stoull(r.notes.at("size"));
        // Bounds for an 8 MiB image: more than 6291456 bytes and at most 8388608 once metadata is
        // taken out.
        EXPECT_GT(size, 6ull << 20);
        EXPECT_LE(size, 8ull << 20);
        EXPECT_EQ(r.notes.at("boot_write"), "EROFS");
        // Nothing was mounted in the host's namespace.
        EXPECT_EQ(MountsOf("/dev/md0") + MountsOf(md0) + MountsOf(sda4), "");
    }
    // Once the devices and the sandbox are gone the loop devices are free again.
    for (const std::string &loop : {md0, sda4}) {
        bool detached = false;
        // Polls up to 100 times, 50 ms apart (about 5 s), because the loop device may clear only
        // some time after its last user goes.
        for (int i = 0; i < 100 && !detached; ++i) {
            vexo::UniqueFd fd(::open(loop.c_str(), O_RDONLY | O_CLOEXEC));
            loop_info64 info {};
            // A loop device with nothing attached answers LOOP_GET_STATUS64 with ENXIO. An open
            // that fails also counts as detached.
            detached = !fd || (::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0 && errno == ENXIO);
            if (!detached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(detached) << loop << " is still attached";
    }
}

TEST(ApplianceBlockDevices, RefusesWhatItCannotMake) {
    REQUIRE_BLOCK_DEVICES();
    Fixture fx;
    ApplianceDevices dev;
    std::string error;
    // Three refusals: a node that is not under /dev, an unsupported filesystem type, and a mount
    // on "/". The error text is checked after the last one.
    EXPECT_FALSE(dev.Block(fx, {.node = "md0"}, &error));
    EXPECT_FALSE(dev.Block(fx, {.node = "/dev/md0", .fstype = "btrfs"}, &error));
    EXPECT_FALSE(dev.Block(fx, {.node = "/dev/md0", .mount_point = "/"}, &error));
    EXPECT_NE(error.find("root"), std::string::npos) << error;
    // Refused specs must leave no nodes behind in the fixture.
    EXPECT_TRUE(fx.nodes.empty());
}

TEST(ApplianceSerialLine, TheTestReadsWhatTheScenarioWritesAndAnswers) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    ApplianceDevices dev;
    std::string error;
    ASSERT_TRUE(dev.SerialLine(fx, &error)) << error;
    // Raw bytes in both directions: no line feed becomes a carriage return, no echo.
    ASSERT_EQ(::write(dev.SerialMaster(), "Q\n", 2), 2);
    const Result r = Sandbox(fx).Run([] {
        const int fd = ::open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        if (fd < 0 || ::isatty(fd) != 1) return 10;
        char in[8] = {};
        if (::read(fd, in, 2) != 2) return 11;
        Sandbox::Note("in", std::string(in, 2));
        // The literal is split after \xff so that B is not read as another hex digit. sizeof out -
        // 1 is 6 bytes, including the embedded NUL but not the terminator.
        const char out[] = "A\n\r\x00\xff" "B";
        if (::write(fd, out, sizeof out - 1) != static_cast<ssize_t>(sizeof out - 1)) return 12;
        ::close(fd);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("in"), "Q\n");
    // The expected value is built with an explicit length of 6 because of the embedded NUL byte.
    EXPECT_EQ(dev.SerialRead(2000), std::string("A\n\r\x00\xff" "B", 6));
    // Nothing beyond the six bytes may be waiting on the line.
    EXPECT_EQ(dev.SerialRead(), "");
}

TEST(ApplianceStandIns, CksumTakesTheAppliancesOptionAndGivesThePlainOutput) {
    VEXO_REQUIRE_SANDBOX();
    const std::string content = "The quick brown fox\n";
    Fixture fx;
    vexo::test::StandInCksum(fx);
    fx.File("/patch/zImage", content);
    const Result r = Sandbox(fx).Run([] {
        int plain = -1, o3 = -1, o3joined = -1, o1 = -1;
        Sandbox::Note("plain", Shell("cd /patch && /usr/bin/cksum zImage", &plain));
        Sandbox::Note("o3", Shell("cd /patch && /usr/bin/cksum -o 3 zImage", &o3));
        Sandbox::Note("o3joined", Shell("/usr/bin/cksum -o3 /patch/zImage", &o3joined));
        Shell("/usr/bin/cksum -o 1 /patch/zImage 2>/dev/null", &o1);
        // The four statuses are joined as digits, so "0001" means the first three succeeded and
        // the -o 1 call exited 1.
        Sandbox::Note("status", std::to_string(plain) + std::to_string(o3) +
                                    std::to_string(o3joined) + std::to_string(o1));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // CRC of the POSIX algorithm for this text, as GNU cksum prints it.
    EXPECT_EQ(r.notes.at("plain"), "4037379161 20 zImage\n");
    EXPECT_EQ(r.notes.at("o3"), r.notes.at("plain"));
    // The file name is printed as given, path and all.
    EXPECT_EQ(r.notes.at("o3joined"), "4037379161 20 /patch/zImage\n");
    EXPECT_EQ(r.notes.at("status"), "0001");
}

TEST(ApplianceStandIns, SfdiskPrintsTheListingTheFixtureGives) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // Partition 1's line is served for -N1 requests. The 0 entry is the listing given when no -N
    // is passed.
    vexo::test::StandInSfdisk(fx, "/dev/sda", 1, "/dev/sda1   63   127   65  83  Linux\n");
    vexo::test::StandInSfdisk(fx, "/dev/sda", 0, "header\n/dev/sda1 ...\n");
    fx.Collect(vexo::test::kSfdiskCalls);
    const Result r = Sandbox(fx).Run([] {
        int one = -1, joined = -1, all = -1, two = -1;
        Sandbox::Note("one", Shell("/sbin/sfdisk -l -uS -N1 /dev/sda", &one));
        Sandbox::Note("joined", Shell("/sbin/sfdisk -l -N 1 -uS /dev/sda", &joined));
        Sandbox::Note("all", Shell("/sbin/sfdisk -l /dev/sda", &all));
        // A partition the fixture has no listing for yields no output and exit status 1.
        Sandbox::Note("two", Shell("/sbin/sfdisk -l -uS -N2 /dev/sda 2>/dev/null", &two));
        Sandbox::Note("status", std::to_string(one) + std::to_string(joined) +
                                    std::to_string(all) + std::to_string(two));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("one"), "/dev/sda1   63   127   65  83  Linux\n");
    EXPECT_EQ(r.notes.at("joined"), r.notes.at("one"));
    EXPECT_EQ(r.notes.at("all"), "header\n/dev/sda1 ...\n");
    EXPECT_EQ(r.notes.at("two"), "");
    EXPECT_EQ(r.notes.at("status"), "0001");
    // Each call's arguments are recorded one per line in call order, including the failing -N2
    // call.
    EXPECT_EQ(r.File(vexo::test::kSfdiskCalls).content,
              "-l -uS -N1 /dev/sda\n-l -N 1 -uS /dev/sda\n-l /dev/sda\n-l -uS -N2 /dev/sda\n");
}

TEST(ApplianceFlash, SimulatorFilesSitOnTheAppliancesDevicesAndTheInstallFlagCounts) {
    VEXO_REQUIRE_SANDBOX();
    const std::string why = vexo::flashsim::Simulator::SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    vexo::flashsim::Simulator sim;
    std::string error;
    const vexo::flashsim::FlashLayout layout = vexo::flashsim::FlashLayout::Standard();
    ASSERT_TRUE(sim.Start(layout, &error)) << error;
    Fixture fx;
    // BindFlash places the simulator's files in the fixture. Collecting /dev lets the test list
    // what the scenario saw there.
    vexo::test::BindFlash(fx, sim);
    fx.Collect("/dev");
    const Result r = Sandbox(fx).Run([] {
        // The directory partition holds the FIS records; its first is RedBoot's.
        const std::string fis = ReadFile("/dev/mtd5");
        // Only the first 7 bytes are kept, the length of "RedBoot".
        Sandbox::Note("fis", fis.substr(0, 7));
        Sandbox::Note("fis_size", std::to_string(fis.size()));
        const int fd = ::open("/proc/sys/kernel/vexo_install_flag", O_RDWR);
        if (fd < 0) return 10;
        std::string writes;
        for (const char *v : {"1", "1", "0", "1"}) {
            // Each pwrite writes one byte at offset 0 and so notes "1". Four accepted writes give
            // "1111".
            writes += std::to_string(::pwrite(fd, v, 1, 0));
        }
        ::close(fd);
        Sandbox::Note("writes", writes);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::vector<std::string> expected;
    // One mtd node per partition, numbered from 0. Since found keeps the listing's order, the
    // comparison also checks that order.
    for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
        expected.push_back("mtd" + std::to_string(i));
    }
    std::vector<std::string> found;
    for (const std::string &e : r.File("/dev").entries) {
        if (e.rfind("mtd", 0) == 0) found.push_back(e);
    }
    EXPECT_EQ(found, expected);
    EXPECT_NE(std::find(r.File("/dev").entries.begin(), r.File("/dev").entries.end(),
                        "vexobios"),
              r.File("/dev").entries.end());
    EXPECT_EQ(r.notes.at("fis"), "RedBoot");
    EXPECT_EQ(r.notes.at("fis_size"), std::to_string(layout.partitions[5].size));
    EXPECT_EQ(r.notes.at("writes"), "1111");
    vexo::flashsim::State state;
    ASSERT_TRUE(sim.ReadState(&state));
    // After the writes 1, 1, 0, 1, the simulator's state must show 2 and its journal must hold all
    // four writes.
    EXPECT_EQ(state.install_flag, 2);
    EXPECT_EQ(sim.Journal("vexo_install_flag", "write").size(), 4u);
}

}  // namespace
