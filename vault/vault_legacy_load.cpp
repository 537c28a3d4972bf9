// Loads the blob from a vault file sealed under the older key derivation, for re-keying.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "vault_internal.h"
#include "vexo_owners.hpp"

// Decrypts the vault file into pBlob with the legacy sealing key and nonce, returning 1 on success
// and 0 on any failure. Key material is fetched before the file is opened. The file must be
// exactly VAULT_FILE_BYTES long and is read in one call, then opened as a secretbox. Most failures
// are logged to syslog.
extern "C" int VaultLegacyLoad(uint8_t *pBlob, std::size_t cbBlob) {
    if (pBlob == nullptr || cbBlob != VAULT_BLOB_BYTES) {
        return 0;
    }
    vault::Secret<vault::kKeyBytes> key;
    vault::Secret<vault::kNonceBytes> nonce;
    if (vault::SealingGet(vault::KeyKind::kLegacy, key, nonce) != 0) {
        return 0;
    }
    // Cleared so that the EPERM test below reflects only this open.
    errno = 0;
    vexo::UniqueFd fd(vault::OpenVaultForRead());
    if (!fd && errno == EPERM) {
        // Something other than a file in the vault's place (the opener refuses it).
        syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        return 0;
    }
    if (!fd) {
        syslog(LOG_CRIT, "unable to load the Vault (open), %m");
        return 0;
    }
    struct stat st;
    errno = 0;
    if (::fstat(fd.get(), &st) != 0) {
        return 0;
    }
    // Stays 0 unless the size check, the read and the decryption all succeed; the close below runs
    // in every one of these cases.
    int nResult = 0;
    uint8_t sealed[VAULT_FILE_BYTES] = {};
    if (st.st_size != static_cast<off_t>(VAULT_FILE_BYTES)) {
        syslog(LOG_CRIT, "invalid Vault: st_size");
    } else if (errno = 0,
               ::read(fd.get(), sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed)) {
        syslog(LOG_ERR, "unable to read the Vault");
    } else if (crypto_secretbox_open_easy(pBlob, sealed, sizeof sealed, nonce.data(),
                                          key.data()) != 0) {
        syslog(LOG_ERR, "fail to decrypt vault");
    } else {
        nResult = 1;
    }
    errno = 0;
    // A failed close is logged but does not change the result.
    if (fd.close() != 0) {
        syslog(LOG_CRIT, "unable to load the Vault (close), %m");
    }
    return nResult;
}
