// Inserting or replacing a value of a string hash.
#include <climits>
#include <cstring>

#include "kovac_internal.h"

namespace {

char *Place(SZHASH *hash, const char *text, std::size_t bytes) {
    char *p = hash->szNext;
    std::memcpy(p, text, bytes);
    hash->szNext += bytes;
    hash->cbFree -= static_cast<int>(bytes);
    return p;
}

}  // namespace

extern "C" {

int KOVACSzHashSetValue(SZHASH **hash, const char *key, const char *value) {
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) {
        return -1;
    }
    int slot = KOVAISzHashSlot(*hash, key);
    if (slot < 0) {
        return -1;
    }
    const std::size_t vlen = std::strlen(value);
    SZHASH_BUCKET *b = &(*hash)->rgBucket[slot];
    if (b->szKey != nullptr) {
        // Present: a value that is not longer reuses the old bytes.
        if (vlen <= std::strlen(b->szValue)) {
            std::memcpy(b->szValue, value, vlen + 1);
            return slot;
        }
        if (vlen + 1 > static_cast<std::size_t>(INT_MAX)) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        const int moved = KOVAISzHashReserve(hash, static_cast<int>(vlen + 1));
        if (moved < 0) {
            return -1;
        }
        if (moved > 0) {
            slot = KOVAISzHashSlot(*hash, key);
        }
        (*hash)->rgBucket[slot].szValue = Place(*hash, value, vlen + 1);
        return slot;
    }
    const std::size_t klen = std::strlen(key);
    if (klen + vlen + 2 > static_cast<std::size_t>(INT_MAX)) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    const int moved = KOVAISzHashReserve(hash, static_cast<int>(klen + vlen + 2));
    if (moved < 0) {
        return -1;
    }
    if (moved > 0) {
        slot = KOVAISzHashSlot(*hash, key);
    }
    SZHASH *h = *hash;
    char *k = Place(h, key, klen + 1);
    char *v = Place(h, value, vlen + 1);
    h->rgBucket[slot] = {k, v};
    ++h->nKey;
    return slot;
}

}  // extern "C"
