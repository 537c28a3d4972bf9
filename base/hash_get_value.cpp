// Reading one value of a string hash.
#include "kovac_internal.h"

extern "C" {

const char *KOVACSzHashGetValue(const SZHASH *hash, const char *key) {
    if (hash == nullptr || key == nullptr) {
        return nullptr;
    }
    const int i = KOVAISzHashLookup(hash, key);
    return i < 0 ? nullptr : hash->rgBucket[i].szValue;
}

}  // extern "C"
