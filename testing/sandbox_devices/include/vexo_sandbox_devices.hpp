// The appliance's devices and stand-in programs for the sandbox: what a fixture adds so that
// the product meets, through the kernel's own paths, the devices and tools of an appliance.
//
//   vexo::test::Fixture fx;
//   vexo::test::ApplianceDevices dev;  // keep it until the sandbox has run
//   ASSERT_TRUE(dev.Block(fx, {.node = "/dev/sda4", .mount_point = "/volume1"}, &error))
//       << error;
//   ASSERT_TRUE(dev.SerialLine(fx, &error)) << error;       // /dev/ttyS1, master kept here
//   vexo::test::StandInCksum(fx);                            // /usr/bin/cksum takes "-o 3"
//   vexo::test::StandInSfdisk(fx, "/dev/sda", 1, "/dev/sda1 63 127 65 83 Linux\n");
//   vexo::test::BindFlash(fx, simulator);                     // /dev/mtdN, /dev/vexobios ...
//   vexo::test::ForwardUnitRequests(fx, simulator);           // the unit layout's requests
//   fx.syscall405 = ENOSYS;                                   // the sandbox's own answer
//   auto r = vexo::test::Sandbox(fx).Run(...);
//   std::string written = dev.SerialRead();
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vexo_sandbox.hpp"

namespace vexo::flashsim {
class Simulator;
}

namespace vexo::test {

// A filesystem on a loop device, shown inside the sandbox under an appliance name.
struct BlockSpec {
    std::string node{};           // the block device node inside ("/dev/md0", "/dev/sda4" ...)
    // ext2, ext3 or ext4 (mke2fs), vfat (mkfs.vfat: no files), btrfs (mkfs.btrfs: no files),
    // or none (zeros: no filesystem that mount recognises; never mounted)
    std::string fstype = "ext4";
    unsigned mib = 8;             // size of the image
    std::vector<FileSpec> files{};  // laid into the new filesystem (paths from its root)
    // Mounted there inside before the scenario when set, through the node's own name, so
    // that /proc/mounts names the appliance's device. Not "/": the scenario's root is fixed.
    std::string mount_point{};
    std::string mount_options{};  // data options for mount(2) ("ro" makes it read-only)
};

// Host-side devices a fixture shows inside the sandbox. They live as long as this object:
// keep it until Sandbox::Run has returned and the test has read what it needs. Not copyable.
class ApplianceDevices {
public:
    ApplianceDevices() = default;
    ApplianceDevices(const ApplianceDevices &) = delete;
    ApplianceDevices &operator=(const ApplianceDevices &) = delete;
    ~ApplianceDevices();

    // Empty when loop devices can be made here; otherwise why not (for GTEST_SKIP).
    static std::string BlockUnavailable();
    // Empty when a block device can hold fstype here (its mkfs, the kernel's driver);
    // otherwise why not.
    static std::string FilesystemUnavailable(const std::string &fstype);

    // Formats an image, attaches it to a free loop device (detached by itself once this
    // object and every mount of it are gone) and adds the node, and the mount when asked, to
    // the fixture. False with *error when it cannot be made.
    bool Block(Fixture &fx, const BlockSpec &spec, std::string *error);
    // The host's loop device of a node given to Block ("" when none).
    std::string LoopDevice(const std::string &node) const;
    // The block devices given to Block, in order. Each one's image (its loop device's backing
    // file) is bound read-only inside at BackingFile(node).
    struct BlockInfo {
        std::string node, fstype, mount_point, mount_options;
    };
    std::vector<BlockInfo> Blocks() const;
    static std::string BackingFile(const std::string &node);

    // A pseudo-terminal in raw mode whose slave is bound on `node` inside; this object keeps
    // the master (and a slave descriptor, so that the line never hangs up between openers).
    bool SerialLine(Fixture &fx, std::string *error, const std::string &node = "/dev/ttyS1");
    // The master: what a scenario writes to the line is read here, what is written here the
    // scenario reads. -1 before SerialLine.
    int SerialMaster() const { return master_; }
    // Everything written to the line so far and not read yet (waits at most timeout_ms for
    // the first byte).
    std::string SerialRead(int timeout_ms = 0);

private:
    struct Loop {
        std::string node;
        std::string device;  // /dev/loopN on the host
        int fd = -1;
        BlockInfo info;
    };
    std::string scratch_;  // images
    std::vector<Loop> loops_;
    int master_ = -1;
    int slave_ = -1;
};

// ---- Loop devices and filesystem images --------------------------------------------------
// Host side for ApplianceDevices, and inside a sandbox's scenario or prepare step.

// Lays a new filesystem into the image file at `image` (of its size already): ext2, ext3 or
// ext4 (mke2fs; with `root`, the files staged under that host directory), vfat or btrfs.
// False with *error (the tool's output).
bool MakeFilesystem(const std::string &image, const std::string &fstype, std::string *error,
                    const std::string &root = "");

// Attaches image_fd to a free loop device that the kernel clears once its last user goes and
// returns a descriptor of it (*device: its path); -1 with *error. With `node` the device is
// reached through a block node made at that name (a sandbox's own /dev has no /dev/loopN).
int AttachLoop(int image_fd, const std::string &label, std::string *device, std::string *error,
               const std::string &node = "");

// ---- Stand-in programs ------------------------------------------------------------------

// Where the stand-ins keep their data inside the sandbox.
inline constexpr char kStandInDir[] = "/vexo-test";
// One line per sfdisk call: its arguments separated by single blanks.
inline constexpr char kSfdiskCalls[] = "/vexo-test/sfdisk.calls";

// /usr/bin/cksum that also takes the appliance's "-o 3" (the POSIX CRC, which the plain form
// already prints) and gives the host cksum's output for it; any other "-o" is refused.
void StandInCksum(Fixture &fx);

// /sbin/sfdisk that prints `listing` for "-N<partition> <device>" (partition 0: a call
// without -N) whatever other options come with it, and fails (status 1, nothing on standard
// output) for a device and partition without a listing. Each call is recorded in
// kSfdiskCalls. Call once per listing.
void StandInSfdisk(Fixture &fx, const std::string &device, int partition,
                   const std::string &listing);

// ---- Flash simulator --------------------------------------------------------------------

// Binds the running simulator's device files inside: mtdN on /dev/mtdN, vexobios on
// /dev/vexobios and vexo_install_flag on /proc/sys/kernel/vexo_install_flag. The test reads
// the journal, state and image through the simulator as usual.
void BindFlash(Fixture &fx, const flashsim::Simulator &sim);

// The second flash layout's three driver requests (format, partition, partition
// information), which FUSE cannot carry: the sandbox stops them (seccomp user notification)
// and the test process hands each, with the table read from or written to the caller's
// memory, to the simulator's control file. Add after BindFlash; the simulator must outlive
// the run. Unavailable under qemu-user (no seccomp).
void ForwardUnitRequests(Fixture &fx, const flashsim::Simulator &sim);

}  // namespace vexo::test
