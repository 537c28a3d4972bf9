// Allocation of string hashes: one zeroed block of header, buckets and string area.
#include <climits>
#include <cstdlib>

#include "kovac.h"

extern "C" {

// Lays out one zeroed block: the header, then buckets, then the string area; calloc leaves both
// pointers of every bucket null, so each bucket starts as never used.
SZHASH *KOVAISzHashAllocBuckets(int buckets, int bytes) {
    KOVAC_CHECK_ARG(buckets > 0 && bytes >= 0, nullptr);
    // Summed in 64 bits so a large count cannot wrap, then capped at INT_MAX because the sizes are
    // kept as int.
    const unsigned long long total = sizeof(SZHASH) +
                                     static_cast<unsigned long long>(buckets) * sizeof(SZHASH_BUCKET) +
                                     static_cast<unsigned long long>(bytes);
    if (total > static_cast<unsigned long long>(INT_MAX)) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    auto *hash = static_cast<SZHASH *>(std::calloc(1, static_cast<std::size_t>(total)));
    if (hash == nullptr) {
        KOVAC_ERR_SET(0x0200);
        return nullptr;
    }
    hash->cbCapacity = bytes;
    hash->cbFree = bytes;
    hash->nBucket = buckets;
    hash->nKey = 0;
    // The string area begins right after the last bucket.
    hash->szNext = reinterpret_cast<char *>(hash->rgBucket + buckets);
    return hash;
}

// Asking for 100 bytes still yields a 512-byte string area.
SZHASH *KOVACSzHashAlloc(int bytes) { return KOVAISzHashAllocBuckets(31, bytes < 512 ? 512 : bytes); }

void KOVACSzHashFree(SZHASH *hash) { std::free(hash); }

}  // extern "C"
