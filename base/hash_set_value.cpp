// Inserting or replacing a value of a string hash.
#include <climits>
#include <cstdint>
#include <cstdlib>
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

// A key or value handed in from the hash's own block (a value copied to another key) is
// freed with the block by a rebuild before it is copied in: take a copy of it first.
bool Detach(const SZHASH *hash, const char *&text, vexo::UniqueMem<char> &copy) {
    const auto p = reinterpret_cast<std::uintptr_t>(text);
    const auto begin = reinterpret_cast<std::uintptr_t>(hash);
    const auto end = reinterpret_cast<std::uintptr_t>(hash->rgBucket + hash->nBucket) +
                     static_cast<std::uintptr_t>(hash->cbCapacity);
    if (p < begin || p >= end) {
        return true;
    }
    copy.reset(strdup(text));
    if (!copy) {
        KOVAC_ERR_SET(0x0200);
        return false;
    }
    text = copy.get();
    return true;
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
    vexo::UniqueMem<char> keyCopy;
    vexo::UniqueMem<char> valueCopy;
    if (!Detach(*hash, key, keyCopy) || !Detach(*hash, value, valueCopy)) {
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
