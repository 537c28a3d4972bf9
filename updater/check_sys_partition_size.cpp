// The capacity of the system partition against the patch's extract size.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {

constexpr int64_t kReserveKB = 10239;
constexpr uint32_t kResizableCapacityKB = 361431;

}  // namespace

extern "C" {

// The partition counts as resizable only if /dev/sda3 starts after sector 1333331 and the given
// sector count is one of the two listed values. A failed lookup counts as not resizable.
int UPDTIsSysPartitionResizable(int64_t llSectors) {
    uint64_t ullStart = 0;
    uint32_t ulType = 0;
    if (RCPartitionConfigs(3, "/dev/sda", &ullStart, &ulType) < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (ullStart <= 1333331) {
        UPDT_LOG("System Partition is not resizeable. (%llu)",
                 static_cast<unsigned long long>(ullStart));
        return 0;
    }
    return llSectors == 530082 || llSectors == 273042 ? 1 : 0;
}

// Unlike most checks here, 1 means there is room and 0 means there is not. Every failure to read a
// size also returns 0.
int UPDTCheckSysPartitionSize(int64_t llExtractKB) {
    uint32_t ulCapacity = 0;
    if (KOVACConfSupportRaid() != 0) {
        const vexo::UniqueFd fd(::open("/dev/md0", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            UPDT_LOG("Failed to open [%s]", "/dev/md0");
            return 0;
        }
        uint64_t ullBytes = 0;
        if (::ioctl(fd.get(), BLKGETSIZE64, &ullBytes) != 0) {
            UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        // Bytes are converted to KB and narrowed to 32 bits.
        ulCapacity = static_cast<uint32_t>(ullBytes / 1024);
    } else {
        uint64_t ullStart = 0;
        uint32_t ulType = 0;
        const int64_t llSectors = RCPartitionConfigs(1, "/dev/sda", &ullStart, &ulType);
        if (llSectors < 0) {
            UPDT_LOG("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        // Halving the sector count gives KB for 512-byte sectors. For example, 4980736 sectors
        // give 2490368 KB.
        ulCapacity = UPDTIsSysPartitionResizable(llSectors) != 0
                         ? kResizableCapacityKB
                         : static_cast<uint32_t>(llSectors / 2);
    }
    // The check needs a strict margin. For example, an extract of 300000 KB plus 10239 KB is
    // 310239, below 361431, so it passes.
    if (llExtractKB + kReserveKB < static_cast<int64_t>(ulCapacity)) {
        return 1;
    }
    // The logged figure is the smallest capacity that would have passed.
    UPDT_LOG("System Partition is not sufficient. (%lu < %lld)",
             static_cast<unsigned long>(ulCapacity),
             static_cast<long long>(llExtractKB + kReserveKB + 1));
    return 0;
}

}  // extern "C"
