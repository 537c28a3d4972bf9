// Does the vault file already open under the current key?
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "vault_internal.h"
#include "vexo_owners.hpp"

extern "C" int VaultIsNew(void) {
    vault::Secret<vault::kKeyBytes> key;
    vault::Secret<vault::kNonceBytes> nonce;
    if (vault::SealingGet(vault::KeyKind::kCurrent, key, nonce) != 0) {
        return 0;
    }
    // A vault that is missing or of another shape is simply not new: no line.
    errno = 0;
    vexo::UniqueFd fd(vault::OpenVaultForRead());
    if (!fd) {
        return 0;
    }
    struct stat st;
    errno = 0;
    if (::fstat(fd.get(), &st) != 0) {
        return 0;
    }
    int nResult = 0;
    if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(VAULT_FILE_BYTES)) {
        uint8_t sealed[VAULT_FILE_BYTES] = {};
        errno = 0;
        if (::read(fd.get(), sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed)) {
            syslog(LOG_ERR, "unable to read the Vault");
        } else {
            // Only whether it authenticates counts; the secret is wiped at once.
            vault::Secret<VAULT_BLOB_BYTES> scratch;
            nResult = crypto_secretbox_open_easy(scratch.data(), sealed, sizeof sealed,
                                                 nonce.data(), key.data()) == 0
                          ? 1
                          : 0;
        }
    }
    errno = 0;
    if (fd.close() != 0) {
        syslog(LOG_CRIT, "unable to load the Vault (close), %m");
    }
    return nResult;
}
