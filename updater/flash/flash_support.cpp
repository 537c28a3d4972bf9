// Helpers every source of the flash step shares: path joining, running a program, FIS names,
// the names and order of the MTD copies, and the digest of a copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"
#include "vexo_owners.hpp"

namespace updt::flash {

// The joined text is stored in out even when it is refused. The limit counts the terminator, so a
// result of 4096 characters or more is refused and at most 4095 are kept.
bool JoinPath(std::string *out, const char *a, const char *b) {
    *out = std::string(a) + "/" + b;
    if (out->size() >= kPathBytes) {
        // Only the first 64 characters of the refused path are logged.
        KOVAC_LOG(LOG_ERR, "path too long, refused [%.64s...]", out->c_str());
        return false;
    }
    return true;
}

// The program's own path becomes argv[0]. The array ends with a null entry, as an exec-style argv
// must.
int Run(const char *szProgram, std::initializer_list<const char *> args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(szProgram));
    for (const char *arg : args) {
        argv.push_back(const_cast<char *>(arg));
    }
    argv.push_back(nullptr);
    return KOVACProcExecArgv(szProgram, argv.data(), 1);
}

std::string FisName(const FIS_ENTRY &record) {
    // The name field need not hold a terminator when every byte is used, so the copy gets one more
    // zeroed byte. The string ends at the first NUL or at FIS_NAME_BYTES.
    char name[FIS_NAME_BYTES + 1] = {};
    std::memcpy(name, record.szName, FIS_NAME_BYTES);
    return name;
}

// For example, "FIS Directory" gives "mtd_FIS Directory".
std::string MtdCopyName(const std::string &fisName) { return "mtd_" + fisName; }

std::string MtdCopyName(const FIS_ENTRY &record) { return MtdCopyName(FisName(record)); }

bool IsFisDirectoryName(const char *szName) {
    return SameFisName(szName, SZ_FIS_DIRECTORY_NAME);
}

bool PutWindowInStep(const char *szDevice, const FIS_ENTRY &entry) {
    // On failure the device's window keeps its old base and size.
    if (VEXOMTDModifyPartitionSize(szDevice, entry.ulFlashBase, entry.ulSize) == 0) {
        return true;
    }
    KOVAC_LOG(LOG_ERR,
              "the window of %s cannot be put in step with the FIS entry [%s] (0x%08X, size "
              "0x%08X): only a reboot cuts the windows by the FIS directory again",
              szDevice, FisName(entry).c_str(), entry.ulFlashBase, entry.ulSize);
    return false;
}


// Only whole records within nBytes are read, and a trailing partial record is ignored. Bytes past
// the end of bytes read as 0xFF, so a short buffer ends the list as erased flash would. A record
// whose first byte is 0xFF ends the directory.
std::vector<FIS_ENTRY> FisRecordsOf(const std::string &bytes, uint32_t nBytes) {
    std::vector<FIS_ENTRY> records;
    for (uint64_t at = 0; at + sizeof(FIS_ENTRY) <= nBytes; at += sizeof(FIS_ENTRY)) {
        unsigned char raw[sizeof(FIS_ENTRY)];
        std::memset(raw, 0xFF, sizeof(raw));
        if (at < bytes.size()) {
            std::memcpy(raw, bytes.data() + at,
                        std::min<uint64_t>(sizeof(raw), bytes.size() - at));
        }
        if (raw[0] == 0xFF) {
            break;
        }
        FIS_ENTRY e{};
        std::memcpy(&e, raw, sizeof(e));
        records.push_back(e);
    }
    return records;
}

// Directory names move to the front and the rest keep their order. For example, {"zImage", "FIS
// Directory", "vendor"} gives {"FIS Directory", "zImage", "vendor"}. A later directory name goes
// before an earlier one.
std::vector<std::string> MtdRestoreOrder(const std::vector<std::string> &names) {
    std::vector<std::string> order;
    for (const std::string &name : names) {
        if (IsFisDirectoryName(name.c_str())) {
            order.insert(order.begin(), name);
        } else {
            order.push_back(name);
        }
    }
    return order;
}

// CRC-32 (the IEEE polynomial, reflected), one table made at first use.
uint32_t Crc32(uint32_t crc, const unsigned char *p, size_t n) {
    // The function-local static is built once, and C++11 makes its first initialisation
    // thread-safe.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    // Inverting on entry and exit lets calls chain: Crc32(Crc32(0, a), b) is the CRC of a followed
    // by b, and Digest relies on this. Crc32(0, "123456789", 9) gives 0xCBF43926.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc = table[(crc ^ p[i]) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}

// Only the reserved bytes are digested; they stand in for the entry's remaining fields in
// SameFisEntry.
uint32_t FisEntryRestCrc(const FIS_ENTRY &entry) {
    return Crc32(0, entry.rgReserved, sizeof(entry.rgReserved));
}

// Without fWhole, only name, flash base, size and data length must match. With it, memory base,
// entry point and the reserved bytes' CRC against the caller's restCrc must match too.
bool SameFisEntry(const FIS_ENTRY &now, const FIS_ENTRY &want, bool fWhole, uint32_t restCrc) {
    // The name as the field holds it, to its terminator or its 16 bytes.
    return FisName(now) == FisName(want) && now.ulFlashBase == want.ulFlashBase &&
           now.ulSize == want.ulSize && now.ulDataLen == want.ulDataLen &&
           (!fWhole || (now.ulMemBase == want.ulMemBase && now.ulEntryPoint == want.ulEntryPoint &&
                        FisEntryRestCrc(now) == restCrc));
}

namespace {

// The size and CRC-32 of what fd reads, up to limit bytes.
bool Digest(int fd, uint64_t limit, uint64_t *pSize, uint32_t *pCrc) {
    uint64_t size = 0;
    uint32_t crc = 0;
    unsigned char buffer[64 * 1024];
    // The loop ends at limit or end of file, so the reported size may be smaller than limit. A
    // read interrupted by a signal is retried.
    while (size < limit) {
        const uint64_t want = limit - size < sizeof(buffer) ? limit - size : sizeof(buffer);
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(want));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        crc = Crc32(crc, buffer, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    *pSize = size;
    *pCrc = crc;
    return true;
}

}  // namespace

bool FileDigest(const std::string &path, uint64_t *pSize, uint32_t *pCrc) {
    // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps the open of a FIFO from waiting before
    // the S_ISREG check rejects it.
    const vexo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return Digest(fd.get(), UINT64_MAX, pSize, pCrc);
}

bool DeviceDigest(const char *szDevice, uint64_t bytes, uint32_t *pCrc) {
    const vexo::UniqueFd fd(::open(szDevice, O_RDONLY | O_CLOEXEC));
    uint64_t size = 0;
    // A device shorter than bytes fails, because exactly that many bytes must be read.
    return fd && Digest(fd.get(), bytes, &size, pCrc) && size == bytes;
}

}  // namespace updt::flash
