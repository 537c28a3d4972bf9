// Pid files: reading them, signalling and probing the process they name.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <signal.h>

#include "kovac_internal.h"

namespace {

enum class PidFile { kPid, kNoFile, kNoNumber, kOutOfRange };

// Pids are below the kernel's pid_max; the limit of 64-bit kernels when it cannot be read.
uint64_t PidLimit() {
    vexo::UniqueFile file(std::fopen("/proc/sys/kernel/pid_max", "re"));
    unsigned long limit = 0;
    if (file && std::fscanf(file.get(), "%lu", &limit) == 1 && limit > 1) {
        return limit;
    }
    return 4194304;
}

// Reads the number at the start of the file as "%u" would, but keeps its sign and size: a
// value that would read as 0 or as a negative pid_t would make kill() signal a whole
// process group (or every process), so it is never returned as a pid.
PidFile ReadPidFile(const char *szPath, pid_t *pid) {
    // A FIFO or device at the path is no pid file.
    vexo::UniqueFile file;
    if (kovac::OpenForReading(szPath, file) != 0) {
        return PidFile::kNoFile;
    }
    char text[64];
    const size_t len = std::fread(text, 1, sizeof text, file.get());
    size_t i = 0;
    while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    uint64_t value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < (uint64_t{1} << 40)) {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
    }
    if (i == firstDigit) {
        return PidFile::kNoNumber;
    }
    if (negative || value == 0 || value >= PidLimit()) {
        return PidFile::kOutOfRange;
    }
    *pid = static_cast<pid_t>(value);
    return PidFile::kPid;
}

}  // namespace

extern "C" {

int KOVACProcIsAlive(pid_t pid) {
    // 0 and negative values name process groups, not a process.
    if (pid <= 0) {
        return 0;
    }
    return ::kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

pid_t KOVACProcPidFileRead(const char *szPath) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    pid_t pid = 0;
    switch (ReadPidFile(szPath, &pid)) {
    case PidFile::kPid:
        return pid;
    case PidFile::kNoNumber:
        return 0;
    case PidFile::kNoFile:
        KOVAC_ERR_SET(0x0900);
        return -1;
    case PidFile::kOutOfRange:
        break;
    }
    KOVAC_ERR_SET(0x0D00);
    return -1;
}

int KOVACProcSignalByPidFile(const char *szPath, int sig) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    KOVAC_CHECK_ARG(sig >= 0, -1);
    pid_t pid = 0;
    switch (ReadPidFile(szPath, &pid)) {
    case PidFile::kPid:
        break;
    case PidFile::kNoFile:
    case PidFile::kNoNumber:
        KOVAC_ERR_SET(0x0900);
        return -1;
    case PidFile::kOutOfRange:
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    if (::kill(pid, sig) != 0) {
        KOVAC_ERR_SET(0x8100);
        return -1;
    }
    return 0;
}

int KOVACProcIsAliveByPidFile(const char *szPath) {
    return KOVACProcSignalByPidFile(szPath, 0) == 0 ? 1 : 0;
}

}  // extern "C"
