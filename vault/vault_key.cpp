// Key and nonce derivation. Nothing is stored: both come afresh on every call from the
// device's serial number, the hardware addresses of its internal network interfaces and its
// processor, so the vault file opens on this device only.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "vault_internal.h"
#include "vexo_owners.hpp"
#include "vexodev.h"

namespace vault {
namespace {

constexpr std::size_t kPartBytes = 16;  // each part of a key
constexpr std::size_t kMacBytes = 6;
constexpr unsigned long long kMaxInterfaces = 65535;
constexpr char kCpuInfo[] = "/proc/cpuinfo";

// The processor's identity lines; a line is counted once for every name it holds.
constexpr std::string_view kCpuNames[] = {"CPU implementer", "CPU architecture", "CPU variant",
                                          "CPU part", "CPU revision"};

bool DigestLengthOk(std::size_t cb) {
    return cb >= crypto_generichash_BYTES_MIN && cb <= crypto_generichash_BYTES_MAX;
}

// A digest state where the library wants it: 64-byte aligned, wiped when it goes.
struct DigestState {
    explicit DigestState(std::size_t cbOut) { crypto_generichash_init(&state, nullptr, 0, cbOut); }
    DigestState(const DigestState &) = delete;
    DigestState &operator=(const DigestState &) = delete;
    ~DigestState() { sodium_memzero(&state, sizeof state); }
    void Update(const void *p, std::size_t cb) {
        crypto_generichash_update(&state, static_cast<const unsigned char *>(p), cb);
    }
    void Final(uint8_t *pOut, std::size_t cbOut) { crypto_generichash_final(&state, pOut, cbOut); }
    alignas(64) crypto_generichash_state state;
};

struct SodiumFree {
    void operator()(void *p) const { sodium_free(p); }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Twelve hexadecimal digits and the line end, nothing else: a sign, a blank or a "0x"
// that a scanf conversion would pass over is no address.
bool ParseMacLine(std::string_view line, uint8_t *pOut) {
    if (line.size() != static_cast<std::size_t>(VEXO_MAC_LINE_BYTES) || line.back() != '\n') {
        return false;
    }
    for (std::size_t i = 0; i < kMacBytes; ++i) {
        const int hi = HexDigit(line[2 * i]);
        const int lo = HexDigit(line[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        pOut[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Feeds /proc/cpuinfo line by line, line ends included: every line, or each line once per
// processor name it holds. A read error fails: a key from part of the file would seal a
// vault that this device could not open again.
int FeedCpuInfo(DigestState &digest, bool fWholeFile) {
    vexo::UniqueFile file(std::fopen(kCpuInfo, "re"));
    if (!file) return -1;
    vexo::LineBuffer line;
    ssize_t cb;
    while ((cb = line.Read(file.get())) > 0) {
        const std::string_view text(line.data(), static_cast<std::size_t>(cb));
        if (fWholeFile) {
            digest.Update(text.data(), text.size());
            continue;
        }
        for (std::string_view name : kCpuNames) {
            if (text.find(name) != std::string_view::npos) {
                digest.Update(text.data(), text.size());
            }
        }
    }
    return std::ferror(file.get()) ? -1 : 0;
}

using PartDigest = int (*)(uint8_t *, std::size_t);

int DeriveKey(Secret<kKeyBytes> &key, PartDigest processor) {
    DigestState digest(key.size());
    for (PartDigest part : {PartDigest{SerialDigest}, PartDigest{NetworkDigest}, processor}) {
        Secret<kPartBytes> buffer;
        if (part(buffer.data(), buffer.size()) != 0) return -1;
        digest.Update(buffer.data(), buffer.size());
    }
    digest.Final(key.data(), key.size());
    return 0;
}

}  // namespace

int SerialDigest(uint8_t *pOut, std::size_t cbOut) {
    if (!DigestLengthOk(cbOut)) return -1;
    char szSerial[VEXO_SERIAL_BYTES] = {};
    if (VEXOSerialNumberGetLocal(szSerial, sizeof szSerial) == -1) return -1;
    crypto_generichash(pOut, cbOut, reinterpret_cast<const unsigned char *>(szSerial),
                       std::strlen(szSerial), nullptr, 0);
    return 0;
}

int NetworkDigest(uint8_t *pOut, std::size_t cbOut) {
    if (!DigestLengthOk(cbOut)) return -1;
    // Read wide, so that no count beyond the limit wraps into it.
    unsigned long long nCount = 0;
    {
        vexo::UniqueFile file(std::fopen(SZF_SYS_INTERNAL_NETIF_NUM, "re"));
        if (!file) return -1;
        if (std::fscanf(file.get(), "%llu", &nCount) != 1) nCount = 0;
    }
    if (nCount < 1 || nCount > kMaxInterfaces) return -1;
    const std::size_t cbAddresses = static_cast<std::size_t>(nCount) * kMacBytes;
    std::unique_ptr<uint8_t, SodiumFree> addresses(
        static_cast<uint8_t *>(sodium_malloc(cbAddresses)));
    if (!addresses) return -1;
    vexo::UniqueFile file(std::fopen(SZF_SYS_MAC_ADDRESSES, "re"));
    if (!file) return -1;
    vexo::LineBuffer line;
    for (std::size_t i = 0; i < nCount; ++i) {
        const ssize_t cb = line.Read(file.get());
        if (cb < 0 || !ParseMacLine(std::string_view(line.data(), static_cast<std::size_t>(cb)),
                                    addresses.get() + i * kMacBytes)) {
            return -1;
        }
    }
    crypto_generichash(pOut, cbOut, addresses.get(), cbAddresses, nullptr, 0);
    return 0;
}

int ProcessorDigest(uint8_t *pOut, std::size_t cbOut) {
    if (!DigestLengthOk(cbOut)) return -1;
    DigestState digest(cbOut);
    if (FeedCpuInfo(digest, false) != 0) return -1;
    errno = 0;
    const unsigned long hwcap = VaultHwcapGet();
    if (hwcap == 0 && errno == ENOENT) return -1;
    // Four bytes, least significant first, on every target: the low word on a 64-bit one.
    const auto word = static_cast<uint32_t>(hwcap);
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    digest.Update(bytes, sizeof bytes);
    digest.Final(pOut, cbOut);
    return 0;
}

int WholeFileProcessorDigest(uint8_t *pOut, std::size_t cbOut) {
    if (!DigestLengthOk(cbOut)) return -1;
    DigestState digest(cbOut);
    if (FeedCpuInfo(digest, true) != 0) return -1;
    digest.Final(pOut, cbOut);
    return 0;
}

int KeyGet(Secret<kKeyBytes> &key) { return DeriveKey(key, ProcessorDigest); }

int LegacyKeyGet(Secret<kKeyBytes> &key) { return DeriveKey(key, WholeFileProcessorDigest); }

int NonceGet(Secret<kNonceBytes> &nonce) { return SerialDigest(nonce.data(), nonce.size()); }

int SealingGet(KeyKind kind, Secret<kKeyBytes> &key, Secret<kNonceBytes> &nonce) {
    const bool fLegacy = kind == KeyKind::kLegacy;
    if ((fLegacy ? LegacyKeyGet(key) : KeyGet(key)) != 0) {
        syslog(LOG_ERR, "%s", fLegacy ? "fail to get legacy key" : "fail to get key");
        return -1;
    }
    if (NonceGet(nonce) != 0) {
        syslog(LOG_ERR, "fail to get nonce");
        return -1;
    }
    return 0;
}

}  // namespace vault
