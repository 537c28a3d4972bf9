// The device-bound key vault: one 496-byte secret kept in "/.system_info/Vuda.9", sealed
// with libsodium's secret box under a key and nonce derived on every call from the device's
// serial number, internal network addresses and processor. Callers run sodium_init first.
// The file has no nonce field, so every flush on one device seals under the same key and
// nonce: that is safe only while the blob written stays the same. A blob that changes
// between flushes needs a new file format (a fresh nonce stored with each flush) first.
#pragma once

#include <cstddef>
#include <cstdint>

// The vault file: the 16-byte authentication tag, then the cipher text of the blob.
inline constexpr char SZF_VAULT[] = "/.system_info/Vuda.9";
inline constexpr char SZD_VAULT[] = "/.system_info";
inline constexpr std::size_t VAULT_BLOB_BYTES = 496;
inline constexpr std::size_t VAULT_FILE_BYTES = 512;

extern "C" {

// ---- Key vault --------------------------------------------------------------------------
// Always 1: every operation opens and closes the file itself.
int VaultOpen(void);
// 1 when the vault file opens under the current key, else 0.
int VaultIsNew(void);
// Decrypts the vault file under the older key derivation into pBlob (cbBlob must be
// VAULT_BLOB_BYTES): 1 when loaded, else 0.
int VaultLegacyLoad(uint8_t *pBlob, std::size_t cbBlob);
// Seals pBlob (VAULT_BLOB_BYTES) under the current key and replaces the vault file with it:
// 1 when written and synced. 0 otherwise; the old file then stays as it was, unless only the
// final sync of the directory failed after the new file took its place.
int VaultFlush(const uint8_t *pBlob, std::size_t cbBlob);
// Gives the vault file to root, mode 0400. Always 1.
int VaultClose(void);

}  // extern "C"
