// Gives the vault file to root, readable by root only. The change is made on the file
// opened without following a link, and only on a regular file: a link planted in the
// vault's place hands nothing that it points to over to root, and a directory there keeps
// its owner and mode.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "vault_internal.h"
#include "vexo_owners.hpp"

extern "C" int VaultClose(void) {
    errno = 0;
    vexo::UniqueFd fd(vault::OpenVaultForRead());
    if (!fd && errno == ENOENT) {
        return 1;  // no vault: nothing to give
    }
    struct stat st;
    const bool fRegular = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!fRegular || ::fchown(fd.get(), 0, 0) != 0) {
        syslog(LOG_ERR, "unable to chown the Vault");
    }
    if (!fRegular || ::fchmod(fd.get(), 0400) != 0) {
        syslog(LOG_ERR, "unable to chmod the Vault");
    }
    return 1;
}
