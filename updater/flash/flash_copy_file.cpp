// Byte work of the MTD write: copying an image onto a device, and comparing it back.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "flash_internal.h"
#include "vexo_owners.hpp"

namespace {

std::unique_ptr<char[]> Allocate(int cbBuffer) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(cbBuffer)]);
    if (!buffer) {
        UPDT_IO_LOG("malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbBuffer), errno,
                    std::strerror(errno));
    }
    return buffer;
}

vexo::UniqueFd Open(const char *szPath, int flags) {
    vexo::UniqueFd fd(::open(szPath, flags | O_CLOEXEC));
    if (!fd) {
        UPDT_IO_LOG("open [%s] error: (%d) %s.", szPath, errno, std::strerror(errno));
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

void NoteShort(const char *szSource, int64_t llDone, int64_t llNeeded) {
    if (llDone != llNeeded) {
        UPDT_IO_LOG("read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSource,
                    static_cast<long long>(llDone), static_cast<long long>(llNeeded), errno,
                    std::strerror(errno));
    }
}

}  // namespace

extern "C" int UPDTCopyFile(const char *szSource, const char *szDevice, int64_t llNeeded,
                            int cbBuffer) {
    if (szSource == nullptr || szDevice == nullptr || llNeeded == 0 || cbBuffer <= 0) {
        return -1;
    }
    const vexo::UniqueFd src = Open(szSource, O_RDONLY);
    if (!src) {
        return -1;
    }
    vexo::UniqueFd dev = Open(szDevice, O_WRONLY);
    if (!dev) {
        return -1;
    }
    const auto buffer = Allocate(cbBuffer);
    if (!buffer) {
        return -1;
    }
    int64_t llDone = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ReadFull(src.get(), buffer.get(), static_cast<size_t>(cbBuffer));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            UPDT_IO_LOG("read file [%s] error: (%d) %s.", szSource, errno, std::strerror(errno));
            return -1;
        }
        if (::write(dev.get(), buffer.get(), static_cast<size_t>(n)) != n) {
            UPDT_IO_LOG("write file [%s] error: (%d) %s.", szDevice, errno, std::strerror(errno));
            return -1;
        }
        gProgressDone += static_cast<uint64_t>(n);
        llDone += n;
        updt::flash::ReportWriteProgress();
    }
    NoteShort(szSource, llDone, llNeeded);
    // A device that reports a failed close did not take the data.
    if (dev.close() != 0) {
        UPDT_IO_LOG("write file [%s] error: (%d) %s.", szDevice, errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int UPDTVerifyFile(const char *szSource, const char *szDevice, int64_t llNeeded,
                              int cbBuffer) {
    if (szSource == nullptr || szDevice == nullptr || llNeeded == 0 || cbBuffer <= 0) {
        return -1;
    }
    const vexo::UniqueFd src = Open(szSource, O_RDONLY);
    if (!src) {
        return -1;
    }
    const vexo::UniqueFd dev = Open(szDevice, O_RDONLY);
    if (!dev) {
        return -1;
    }
    const auto file = Allocate(cbBuffer);
    const auto flash = file ? Allocate(cbBuffer) : nullptr;
    if (!file || !flash) {
        return -1;
    }
    int64_t llDone = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ReadFull(src.get(), file.get(), static_cast<size_t>(cbBuffer));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            UPDT_IO_LOG("read file [%s] error: (%d) %s.", szSource, errno, std::strerror(errno));
            return -1;
        }
        if (ReadFull(dev.get(), flash.get(), static_cast<size_t>(n)) != n) {
            UPDT_IO_LOG("read file [%s] error: (%d) %s.", szDevice, errno, std::strerror(errno));
            return -1;
        }
        if (std::memcmp(file.get(), flash.get(), static_cast<size_t>(n)) != 0) {
            UPDT_IO_LOG("compare file [%s] vs [%s] error at offset 0x%lld", szSource, szDevice,
                        static_cast<long long>(llDone));
            return -1;
        }
        gProgressDone += static_cast<uint64_t>(n);
        llDone += n;
        updt::flash::ReportWriteProgress();
    }
    NoteShort(szSource, llDone, llNeeded);
    return 0;
}
