// Walks RedBoot's FIS directory: counts its records and copies them out.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "mtd_internal.h"

namespace {

// One record; the error of a failed read stays in errno for the message (0 after a short
// read at the end of the device).
ssize_t ReadRecord(int fd, FIS_ENTRY *record) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        const ssize_t n = read(fd, record, sizeof(*record));
        if (n != -1 || errno != EINTR) {
            return n;
        }
    }
    return -1;
}

}  // namespace

extern "C" int VEXOMTDGetPartitionInfo(const char *szDevice, void *pBuffer, int cbBuffer,
                                       int *pcbEnd) {
    if (szDevice == nullptr || pcbEnd == nullptr || (pBuffer != nullptr && cbBuffer <= 0) ||
        (pBuffer == nullptr && cbBuffer != 0)) {
        VEXO_MTD_LOG("parameter error");
        return -1;
    }
    const vexo::UniqueFd fd = vexo::mtd::OpenReadOnly(VEXO_MTD_CALLER, szDevice);
    if (!fd) {
        return -1;
    }
    auto *out = static_cast<unsigned char *>(pBuffer);
    int count = 0;
    for (;;) {
        FIS_ENTRY record {};
        if (ReadRecord(fd.get(), &record) != static_cast<ssize_t>(sizeof(record))) {
            VEXO_MTD_LOG("failed to read from %s(errno = %d)", szDevice, errno);
            return -1;
        }
        if (static_cast<uint8_t>(record.szName[0]) == FIS_END_MARK) {
            *pcbEnd = count * FIS_ENTRY_BYTES;
            return count;
        }
        ++count;
        if (out != nullptr) {
            // Compared in 64 bits: a count near the top cannot wrap past the buffer's size.
            if (static_cast<int64_t>(count) * FIS_ENTRY_BYTES > cbBuffer) {
                VEXO_MTD_LOG("not enough memory");
                return -1;
            }
            memcpy(out + static_cast<size_t>(count - 1) * FIS_ENTRY_BYTES, &record,
                   sizeof(record));
        }
    }
}
