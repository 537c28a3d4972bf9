// The sample of one file: up to four bytes summed at an offset that a checksum line records.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum_internal.h"
#include "vexo_owners.hpp"
#include "vexodev.h"

namespace {

using namespace vexo::checksum;

// Fixed samples of the objects that are never read.
constexpr int kBlockOffset = 117, kBlockSum = 2552;
constexpr int kCharOffset = 130, kCharSum = 1814;
constexpr int kFifoOffset = 51, kFifoSum = 1824;
constexpr int kEmptySum = 2767;
constexpr int kSampleBytes = 4;

// Sizes and offsets are 32-bit signed values that wrap; the arithmetic is done unsigned.
int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }

// The offset rule: random within the size, or the recorded offset field minus the size.
bool SampleOffset(int32_t given, int32_t size, int32_t *offset) {
    if (given < 0) {
        // size is not 0 here: empty objects take the fixed sample.
        *offset = static_cast<int32_t>(random() % size);
    } else {
        *offset = Wrap(static_cast<uint32_t>(given) - static_cast<uint32_t>(size));
    }
    return *offset >= 0;
}

}  // namespace

extern "C" int VEXOChecksumSample(const char *szPath, int *piOffset, int *piSum, int *piSize) {
    if (szPath == nullptr || piOffset == nullptr || piSum == nullptr || piSize == nullptr) {
        return kErrBadArg;
    }
    struct stat st {};
    if (lstat(szPath, &st) != 0) {
        return kErrStat;
    }
    // The size is the low 32 bits of the file size.
    const int32_t size = Wrap(static_cast<uint32_t>(static_cast<uint64_t>(st.st_size)));
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        *piOffset = S_ISBLK(st.st_mode) ? kBlockOffset : S_ISCHR(st.st_mode) ? kCharOffset
                                                                                : kFifoOffset;
        *piSum = S_ISBLK(st.st_mode) ? kBlockSum : S_ISCHR(st.st_mode) ? kCharSum : kFifoSum;
        *piSize = 0;
        return 0;
    }
    if (size == 0) {
        *piOffset = 0;
        *piSum = kEmptySum;
        *piSize = 0;
        return 0;
    }
    int32_t offset = 0;
    if (!SampleOffset(*piOffset, size, &offset)) {
        return kErrOffset;
    }
    if (S_ISLNK(st.st_mode)) {
        *piOffset = offset;
        *piSum = offset;
        *piSize = size;
        return 0;
    }

    // Keep four bytes after the offset where the file has them.
    if (static_cast<int64_t>(offset) + 3 >= size) {
        offset = offset > 3 ? offset - kSampleBytes : size > 3 ? size - kSampleBytes : 0;
    }
    const vexo::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return kErrOpen;
    }
    // The bytes must come from the file whose size was taken: another file renamed to the
    // name in between would give a sample that belongs to neither.
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return kErrOpen;
    }
    if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        return kErrSeek;
    }
    const size_t want = st.st_size < kSampleBytes ? static_cast<size_t>(st.st_size)
                                                  : static_cast<size_t>(kSampleBytes);
    unsigned char bytes[kSampleBytes] = {0, 0, 0, 0};
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd.get(), bytes + got, want - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got < want) {
        return kErrRead;
    }
    *piOffset = offset;
    *piSum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    *piSize = size;
    return 0;
}
