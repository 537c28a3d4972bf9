// Listing the keys of a string hash in bucket order.
#include "kovac.h"

extern "C" {

int KOVACSzHashEnumKey(const SZHASH *hash, SZLIST **list) {
    if (hash == nullptr) {
        return -1;
    }
    if (list == nullptr || hash->nKey == 0) {
        return hash->nKey;
    }
    int n = 0;
    for (int i = 0; i < hash->nBucket; ++i) {
        const char *key = hash->rgBucket[i].szKey;
        if (key == nullptr) {
            continue;
        }
        if (KOVACSzListAppend(list, key) < 0) {
            return -1;
        }
        ++n;
    }
    return n;
}

}  // extern "C"
