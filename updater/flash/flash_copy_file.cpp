// Byte work of the MTD write: copying an image onto a device, and comparing it back, with
// the write's progress that both report as they go.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "flash_internal.h"
#include "vexo_owners.hpp"

// UPDT_IO_LOG's line naming the public function the helpers below log for, as the line of
// a failed copy or verification names UPDTCopyFile or UPDTVerifyFile.
#define UPDT_IO_LOG_FOR(szCaller, fmt, ...)                                                  \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, KOVAC_SRC, __LINE__, (szCaller)__VA_OPT__(, )         \
               __VA_ARGS__)

namespace {

std::unique_ptr<char[]> Allocate(const char *szCaller, int cbBuffer) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(cbBuffer)]);
    if (!buffer) {
        UPDT_IO_LOG_FOR(szCaller, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbBuffer),
                        errno, std::strerror(errno));
    }
    return buffer;
}

vexo::UniqueFd Open(const char *szCaller, const char *szPath, int flags) {
    vexo::UniqueFd fd(::open(szPath, flags | O_CLOEXEC));
    if (!fd) {
        UPDT_IO_LOG_FOR(szCaller, "open [%s] error: (%d) %s.", szPath, errno,
                        std::strerror(errno));
    }
    return fd;
}

// Reads up to n bytes, retrying short reads of a device until n or the end.
ssize_t ReadFull(int fd, char *buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The one read loop of the copy and the verification: reads the source in chunks of
// cbBuffer bytes and hands each to use (n, offset of the chunk), which writes it or compares
// it with the device and logs its own failure; every chunk used counts as write progress.
// A source shorter than needed is noted and succeeds all the same. 0, or -1 once a read or
// a use failed.
template <typename Use>
int EachChunk(const char *szCaller, int src, const char *szSource, char *buffer, int cbBuffer,
              int64_t llNeeded, Use use) {
    int64_t llDone = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ReadFull(src, buffer, static_cast<size_t>(cbBuffer));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            UPDT_IO_LOG_FOR(szCaller, "read file [%s] error: (%d) %s.", szSource, errno,
                            std::strerror(errno));
            return -1;
        }
        if (!use(n, llDone)) {
            return -1;
        }
        gProgressDone += static_cast<uint64_t>(n);
        llDone += n;
        updt::flash::ReportWriteProgress();
    }
    if (llDone != llNeeded) {
        UPDT_IO_LOG_FOR(szCaller, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.",
                        szSource, static_cast<long long>(llDone),
                        static_cast<long long>(llNeeded), errno, std::strerror(errno));
    }
    return 0;
}

}  // namespace

// The erase (flash_do_patch.cpp) counts its work through this as well.
void updt::flash::ReportWriteProgress() {
    // Nothing to write at all counts as done; the division is never made by zero.
    const uint64_t value =
        gProgressTotal == 0 ? 100 : 60 + (gProgressDone * 40) / gProgressTotal;
    const int capped = value > 100 ? 100 : static_cast<int>(value);
    if (capped != gFlash.nLastWriteProgress) {
        gFlash.nLastWriteProgress = capped;
        UPDTSetProgress('P', capped);
    }
}

extern "C" int UPDTCopyFile(const char *szSource, const char *szDevice, int64_t llNeeded,
                            int cbBuffer) {
    if (szSource == nullptr || szDevice == nullptr || llNeeded == 0 || cbBuffer <= 0) {
        return -1;
    }
    const char *const szCaller = __func__;
    const vexo::UniqueFd src = Open(szCaller, szSource, O_RDONLY);
    if (!src) {
        return -1;
    }
    vexo::UniqueFd dev = Open(szCaller, szDevice, O_WRONLY);
    if (!dev) {
        return -1;
    }
    const auto buffer = Allocate(szCaller, cbBuffer);
    if (!buffer) {
        return -1;
    }
    const auto write = [&](ssize_t n, int64_t) {
        if (::write(dev.get(), buffer.get(), static_cast<size_t>(n)) == n) {
            return true;
        }
        UPDT_IO_LOG_FOR(szCaller, "write file [%s] error: (%d) %s.", szDevice, errno,
                        std::strerror(errno));
        return false;
    };
    if (EachChunk(szCaller, src.get(), szSource, buffer.get(), cbBuffer, llNeeded, write) != 0) {
        return -1;
    }
    // A device that reports a failed close did not take the data.
    if (dev.close() != 0) {
        UPDT_IO_LOG_FOR(szCaller, "write file [%s] error: (%d) %s.", szDevice, errno,
                        std::strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int UPDTVerifyFile(const char *szSource, const char *szDevice, int64_t llNeeded,
                              int cbBuffer) {
    if (szSource == nullptr || szDevice == nullptr || llNeeded == 0 || cbBuffer <= 0) {
        return -1;
    }
    const char *const szCaller = __func__;
    const vexo::UniqueFd src = Open(szCaller, szSource, O_RDONLY);
    if (!src) {
        return -1;
    }
    const vexo::UniqueFd dev = Open(szCaller, szDevice, O_RDONLY);
    if (!dev) {
        return -1;
    }
    const auto file = Allocate(szCaller, cbBuffer);
    const auto flash = file ? Allocate(szCaller, cbBuffer) : nullptr;
    if (!file || !flash) {
        return -1;
    }
    const auto compare = [&](ssize_t n, int64_t llAt) {
        if (ReadFull(dev.get(), flash.get(), static_cast<size_t>(n)) != n) {
            UPDT_IO_LOG_FOR(szCaller, "read file [%s] error: (%d) %s.", szDevice, errno,
                            std::strerror(errno));
            return false;
        }
        if (std::memcmp(file.get(), flash.get(), static_cast<size_t>(n)) != 0) {
            UPDT_IO_LOG_FOR(szCaller, "compare file [%s] vs [%s] error at offset 0x%lld",
                            szSource, szDevice, static_cast<long long>(llAt));
            return false;
        }
        return true;
    };
    return EachChunk(szCaller, src.get(), szSource, file.get(), cbBuffer, llNeeded, compare);
}
