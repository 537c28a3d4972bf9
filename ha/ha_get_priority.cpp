// Reading the calling process's niceness, I/O priority and OOM protection, to put them back
// after a boost.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ha_internal.h"
#include "vexo_owners.hpp"

namespace {

constexpr int kIoprioWhoProcess = 1;

// One decimal value of a /proc file; false when the file does not open or read.
bool ReadProcInt(const char *szPath, int *pValue) {
    const vexo::UniqueFile file(std::fopen(szPath, "re"));
    return file && std::fscanf(file.get(), "%d", pValue) == 1;
}

}  // namespace

extern "C" int HAGetPriority(int *pNice, int *pIoprio, int *pOomScoreAdj, int *pOomAdj) {
    if (pNice == nullptr || pIoprio == nullptr || pOomScoreAdj == nullptr || pOomAdj == nullptr) {
        KOVAC_ERR_SET(0x0D00);
        return 0;
    }
    // -1 is also a niceness: only errno tells a failure. A value that cannot be read stays
    // unset, so it is neither raised nor "restored".
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    *pNice = nice == -1 && errno != 0 ? HA_PRIORITY_UNSET : nice;
    // A failure is -1, which no I/O priority is.
    *pIoprio = static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, ::getpid()));
    if (ReadProcInt("/proc/self/oom_score_adj", pOomScoreAdj)) {
        return 1;
    }
    if (ReadProcInt("/proc/self/oom_adj", pOomAdj)) {
        return 1;
    }
    KOVAC_ERR_SET(0x0A00);
    return 0;
}
