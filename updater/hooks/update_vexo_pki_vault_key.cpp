// The pre-update re-key of the device-bound key vault, and the PKI library copies that the
// re-keyed vault makes obsolete.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hooks.h"
#include "updater_internal.h"
#include "vexo_files.hpp"
#include "vault.h"

namespace {

// The packages' own copies of the PKI library, in the order they go.
constexpr const char *kLibraryCopies[] = {
    "/var/packages/Brindlecove/target/lib/libvexopki.so",
    "/var/packages/Brindlecove/target/lib/libvexopki.so.6",
    "/var/packages/Hollowtide/target/lib/libvexopki.so",
    "/var/packages/Hollowtide/target/lib/libvexopki.so.6",
    "/var/packages/Postwick-Server/target/lib/libvexopki.so",
    "/var/packages/Postwick-Server/target/lib/libvexopki.so.6",
    "/var/packages/VelocaneServer/target/lib/libvexopki.so",
    "/var/packages/VelocaneServer/target/lib/libvexopki.so.6",
};

// The copies are obsolete once the vault opens under the current key, but they go only when
// that vault is on the disk for good: a power cut must not bring the old vault back without
// them. A flush that renamed the new vault into place and then failed to sync its directory,
// or a run cut off before the removals, leaves them for the next run to remove here.
//
// A package's account may own its tree and point a part of it (target, lib) elsewhere, at a
// directory of the system's own: the path is walked down from "/" one part at a time, never
// through a link, and the copy is removed by name in the directory so reached.
void UnlinkLibraryCopies() {
    for (const char *path : kLibraryCopies) {
        const std::string file = path;
        const std::size_t slash = file.rfind('/');
        vexo::UniqueFd dir(::open("/", O_PATH | O_CLOEXEC));
        for (std::size_t pos = 1; dir && pos < slash;) {
            const std::size_t end = file.find('/', pos);
            // O_NOFOLLOW with O_PATH opens a link itself, which the fstat then refuses.
            dir.reset(::openat(dir.get(), file.substr(pos, end - pos).c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (dir && (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode))) {
                dir.reset();
                errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            }
            pos = end + 1;
        }
        // A missing package or copy is fine.
        if ((!dir || ::unlinkat(dir.get(), file.c_str() + slash + 1, 0) != 0) && errno != ENOENT) {
            UPDT_LOG("the library copy %s stays: a link or no directory on its path, or not "
                     "removable [%m]",
                     path);
        }
    }
}

void RemoveLibraryCopies() {
    const vexo::UniqueFd vault(vexo::OpenRegular(SZF_VAULT, O_RDONLY, 0));
    if (!vault || ::syncfs(vault.get()) != 0) {
        UPDT_LOG("failed to sync the vault, the library copies stay [%m]");
        return;
    }
    UnlinkLibraryCopies();
}

// The vault steps up to the flush: 0 when re-keyed or already current, else -1.
int ReKey() {
    if (VaultOpen() == 0) {
        UPDT_LOG("UpdateVexoPKIVaultKey fail (open)");
        return -1;
    }
    if (VaultIsNew() != 0) {
        UPDT_LOG("new vault, skip update");
        RemoveLibraryCopies();
        return 0;
    }
    uint8_t blob[VAULT_BLOB_BYTES] = {};
    int result = 0;
    if (VaultLegacyLoad(blob, VAULT_BLOB_BYTES) == 0) {
        UPDT_LOG("UpdateVexoPKIVaultKey fail (load)");
        result = -1;
    } else if (VaultFlush(blob, VAULT_BLOB_BYTES) == 0) {
        UPDT_LOG("UpdateVexoPKIVaultKey fail (flush)");
        result = -1;
        // The flush may have failed after the new vault took the old one's place.
        if (VaultIsNew() != 0) {
            RemoveLibraryCopies();
        }
    } else {
        // Only a vault re-keyed for good (the flush synced it) makes the copies obsolete.
        UnlinkLibraryCopies();
    }
    // The blob is secret: no copy of it stays behind in this process.
    sodium_memzero(blob, sizeof blob);
    return result;
}

}  // namespace

extern "C" int UpdateVexoPKIVaultKey(void) {
    if (sodium_init() == -1) {
        return -1;
    }
    const int result = ReKey();
    if (VaultClose() == 0) {
        UPDT_LOG("UpdateVexoPKIVaultKey fail (close)");
    }
    return result;
}
