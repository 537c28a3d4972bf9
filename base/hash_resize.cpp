// Growth of a string hash: more buckets at three-quarters load, more string area when full.
#include <climits>
#include <cstring>

#include "kovac_internal.h"

namespace {

// Copies every pair in use of from into the empty hash to, in bucket order; the new block
// is large enough by construction, so nothing here can fail.
void Rehash(const SZHASH *from, SZHASH *to) {
    for (int i = 0; i < from->nBucket; ++i) {
        const SZHASH_BUCKET &b = from->rgBucket[i];
        if (b.szKey == nullptr) {
            continue;
        }
        const int slot = KOVAISzHashSlot(to, b.szKey);
        const std::size_t k = std::strlen(b.szKey) + 1;
        const std::size_t v = std::strlen(b.szValue) + 1;
        char *p = to->szNext;
        std::memcpy(p, b.szKey, k);
        std::memcpy(p + k, b.szValue, v);
        to->rgBucket[slot] = {p, p + k};
        to->szNext = p + k + v;
        to->cbFree -= static_cast<int>(k + v);
        ++to->nKey;
    }
}

}  // namespace

extern "C" {

int KOVAISzHashResize(SZHASH **hash, int buckets, int capacity) {
    SZHASH *grown = KOVAISzHashAllocBuckets(buckets, capacity);
    if (grown == nullptr) {
        return -1;
    }
    Rehash(*hash, grown);
    KOVACSzHashFree(*hash);
    *hash = grown;
    return 0;
}

int KOVAISzHashReserve(SZHASH **hash, int need) {
    SZHASH *h = *hash;
    const int b = h->nBucket;
    const int k = h->nKey;
    // The thresholds are computed in single precision: the bucket counts a given sequence
    // of inserts ends with, and so the listing order, depend on it.
    const float r = static_cast<float>(b - k) / static_cast<float>(b);
    const bool crowded = r < 0.25f;
    const long long buckets = crowded ? 4LL * b - 5 : b;
    if (h->cbFree > need) {
        if (!crowded) {
            return 0;
        }
        if (buckets > INT_MAX) {
            KOVAC_ERR_SET(0x0200);
            return -1;
        }
        return KOVAISzHashResize(hash, static_cast<int>(buckets), h->cbCapacity) == 0 ? 1 : -1;
    }
    const long long per =
        k > 0 ? static_cast<long long>(static_cast<float>(h->cbCapacity) / static_cast<float>(k))
              : need;
    const long long capacity = h->cbCapacity + static_cast<long long>(b - k) * per + need;
    if (capacity > INT_MAX || buckets > INT_MAX) {
        KOVAC_ERR_SET(0x0200);
        return -1;
    }
    return KOVAISzHashResize(hash, static_cast<int>(buckets), static_cast<int>(capacity)) == 0
               ? 1
               : -1;
}

}  // extern "C"
