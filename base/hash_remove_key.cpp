// Removing a key: the bucket keeps its value pointer so that probes go on past it.
#include "kovac_internal.h"

extern "C" {

const char *KOVACSzHashRemoveKey(SZHASH *hash, const char *key) {
    if (hash == nullptr || key == nullptr) {
        return nullptr;
    }
    const int i = KOVAISzHashLookup(hash, key);
    if (i < 0) {
        return nullptr;
    }
    hash->rgBucket[i].szKey = nullptr;
    --hash->nKey;
    return hash->rgBucket[i].szValue;
}

}  // extern "C"
