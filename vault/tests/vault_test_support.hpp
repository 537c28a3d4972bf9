// The key vault's own tests: the device of vexo_vault_device.hpp, and what only the vault's
// internal interface shows.
#pragma once

#include "vault_internal.h"
#include "vexo_vault_device.hpp"

namespace vault_test {

// Inside a scenario: the keys and the nonce as hex notes ("-" when one fails).
inline void NoteDerivation() {
    vault::Secret<vault::kKeyBytes> key;
    vault::Secret<vault::kKeyBytes> legacy;
    vault::Secret<vault::kNonceBytes> nonce;
    Sandbox::Note("key", vault::KeyGet(key) == 0 ? Hex(key.data(), key.size()) : "-");
    Sandbox::Note("legacy_key",
                  vault::LegacyKeyGet(legacy) == 0 ? Hex(legacy.data(), legacy.size()) : "-");
    Sandbox::Note("nonce", vault::NonceGet(nonce) == 0 ? Hex(nonce.data(), nonce.size()) : "-");
}

}  // namespace vault_test
