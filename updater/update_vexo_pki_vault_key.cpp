// The pre-update re-key of the device-bound key vault, and the PKI library copies that the
// re-keyed vault makes obsolete.
#include <sodium.h>
#include <unistd.h>

#include "hooks.h"
#include "updater_internal.h"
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

// The vault steps up to the flush: 0 when re-keyed or already current, else -1.
int ReKey() {
    if (VaultOpen() == 0) {
        UPDT_LOG("UpdateVexoPKIVaultKey fail (open)");
        return -1;
    }
    if (VaultIsNew() != 0) {
        UPDT_LOG("new vault, skip update");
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
    } else {
        // Only a vault re-keyed for good makes the copies obsolete; a missing one is fine.
        for (const char *path : kLibraryCopies) {
            ::unlink(path);
        }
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
