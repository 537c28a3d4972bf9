// Inside the key vault: key and nonce derivation from the device's identity, and the
// readers' way of opening the vault file.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "vault.h"

static_assert(VAULT_FILE_BYTES == crypto_secretbox_MACBYTES + VAULT_BLOB_BYTES);

extern "C" {
// The processor capability word, getauxval(AT_HWCAP). The one value of the device's identity
// that no file can pin for a test, so the library's definition is weak and a test program
// may define its own. Callers clear errno first: 0 with ENOENT means there is none.
unsigned long VaultHwcapGet(void);
}

namespace vault {

inline constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
inline constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
static_assert(kKeyBytes == 32 && kNonceBytes == 24);

// Key material on the stack, wiped when it goes.
template <std::size_t N>
struct Secret {
    Secret() = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() { sodium_memzero(bytes, N); }
    uint8_t *data() { return bytes; }
    const uint8_t *data() const { return bytes; }
    static constexpr std::size_t size() { return N; }
    uint8_t bytes[N] = {};
};

// Unkeyed BLAKE2b digests of cbOut bytes (16 to 64, else -1). 0 or -1.
int SerialDigest(uint8_t *pOut, std::size_t cbOut);
int NetworkDigest(uint8_t *pOut, std::size_t cbOut);
int ProcessorDigest(uint8_t *pOut, std::size_t cbOut);
int WholeFileProcessorDigest(uint8_t *pOut, std::size_t cbOut);

// The current key (every write), the legacy key (read only, for re-keying) and the nonce
// that both share. 0 or -1.
int KeyGet(Secret<kKeyBytes> &key);
int LegacyKeyGet(Secret<kKeyBytes> &key);
int NonceGet(Secret<kNonceBytes> &nonce);

// The key of the given kind and the nonce, for sealing or opening the vault; a failure logs
// which of the two could not be had. 0 or -1.
enum class KeyKind { kCurrent, kLegacy };
int SealingGet(KeyKind kind, Secret<kKeyBytes> &key, Secret<kNonceBytes> &nonce);

// Opens the vault file read-only, only as a regular file (vexo::OpenRegular): never through
// a link in its place, never waiting on a FIFO there; -1 with errno (EPERM: not a file).
int OpenVaultForRead();

}  // namespace vault
