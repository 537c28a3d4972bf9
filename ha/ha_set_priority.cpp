// Setting the calling process's niceness, I/O priority and OOM protection.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "ha_internal.h"

namespace {

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;

// Writes one value to a /proc file. The kernel judges the value when the buffered text
// reaches it, at the close: only a close without error counts.
bool WriteProcInt(const char *szPath, int value) {
    FILE *file = std::fopen(szPath, "we");
    if (file == nullptr) {
        return false;
    }
    const bool bWritten = std::fprintf(file, "%d\n", value) > 0;
    return std::fclose(file) == 0 && bWritten;
}

}  // namespace

extern "C" void HASetPriority(int nice, int ioprio, int oomScoreAdj, int oomAdj) {
    if (nice != HA_PRIORITY_UNSET) {
        (void)::setpriority(PRIO_PROCESS, 0, nice);
    }
    if (ioprio >= 0) {
        // Class none (a value below the first class) becomes best-effort at the same level.
        if (ioprio < (1 << kIoprioClassShift)) {
            ioprio += kIoprioClassBestEffort << kIoprioClassShift;
        }
        (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, ::getpid(), ioprio);
    }
    if (oomScoreAdj == HA_PRIORITY_UNSET) {
        KOVAC_ERR_SET(0x0D00);
    } else if (WriteProcInt("/proc/self/oom_score_adj", oomScoreAdj)) {
        return;
    }
    if (oomAdj == HA_PRIORITY_UNSET) {
        KOVAC_ERR_SET(0x0D00);
    } else if (WriteProcInt("/proc/self/oom_adj", oomAdj)) {
        return;
    }
    KOVAC_ERR_SET(0x0B00);
}
