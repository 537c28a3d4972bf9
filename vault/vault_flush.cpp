// Seals the blob under the current key and replaces the vault file. The vault may hold the
// only copy of the secret, so the new file is written whole and synced beside the old one
// before it takes the old one's place: a failure at any step leaves the old vault intact.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vault_internal.h"
#include "vexo_files.hpp"
#include "vexo_owners.hpp"

namespace {

// Only a regular file or nothing may stand in the vault's place: a link is not followed,
// and a directory or device is not replaced. 0, or -1 with errno.
int CheckVaultPlace() {
    struct stat st;
    if (::lstat(SZF_VAULT, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISREG(st.st_mode)) return 0;
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
}

}  // namespace

extern "C" int VaultFlush(const uint8_t *pBlob, std::size_t cbBlob) {
    if (pBlob == nullptr || cbBlob != VAULT_BLOB_BYTES) {
        return 0;
    }
    vault::Secret<vault::kKeyBytes> key;
    vault::Secret<vault::kNonceBytes> nonce;
    if (vault::SealingGet(vault::KeyKind::kCurrent, key, nonce) != 0) {
        return 0;
    }
    uint8_t sealed[VAULT_FILE_BYTES] = {};
    if (crypto_secretbox_easy(sealed, pBlob, cbBlob, nonce.data(), key.data()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return 0;
    }

    errno = 0;
    if (CheckVaultPlace() != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %m");
        return 0;
    }
    // The new vault beside the old one, readable by root only before a byte is written;
    // the temporary name goes again on every failure.
    std::string name;
    errno = 0;
    vexo::UniqueFd fd(vexo::CreateTemporary(SZF_VAULT, O_WRONLY | O_SYNC, 0600, name));
    if (!fd) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %m");
        return 0;
    }
    vexo::TempPath temp(name);
    errno = 0;
    if (::fchmod(fd.get(), 0400) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %m");
        return 0;
    }
    errno = 0;
    if (::write(fd.get(), sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed)) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %m");
        return 0;
    }
    errno = 0;
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        fd.reset();
        errno = err;
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %m");
        return 0;
    }
    errno = 0;
    if (fd.close() != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (close), %m");
        return 0;
    }
    errno = 0;
    if (::rename(temp.c_str(), SZF_VAULT) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %m");
        return 0;
    }
    temp.release();
    // The new name must survive a power cut too.
    errno = 0;
    if (vexo::SyncParentDir(SZF_VAULT) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (fsync dir), %m");
        return 0;
    }
    return 1;
}
