// Home bucket and the linear probe shared by lookup and insert.
#include <cstdint>
#include <cstring>

#include "kovac_internal.h"

namespace {

bool InUse(const SZHASH_BUCKET &b) { return b.szKey != nullptr; }
bool NeverUsed(const SZHASH_BUCKET &b) { return b.szKey == nullptr && b.szValue == nullptr; }

}  // namespace

extern "C" {

int KOVAISzHashIndex(const char *key, int buckets) {
    if (key == nullptr || buckets <= 0) {
        return 0;
    }
    // Bytes read as unsigned whatever char is on the platform: the order keys are listed in
    // must not differ between the appliance and a development machine.
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    std::uint32_t sum = 0;
    std::uint32_t word = 0;
    unsigned shift = 0;
    for (; *p != 0; ++p) {
        word |= static_cast<std::uint32_t>(*p) << shift;
        shift += 8;
        if (shift == 32) {
            sum += word;
            word = 0;
            shift = 0;
        }
    }
    sum += word;
    return static_cast<int>(sum % static_cast<std::uint32_t>(buckets));
}

int KOVAISzHashLookup(const SZHASH *hash, const char *key) {
    const int n = hash->nBucket;
    const int home = KOVAISzHashIndex(key, n);
    for (int i = home, step = 0; step < n; ++step, i = (i + 1) % n) {
        const SZHASH_BUCKET &b = hash->rgBucket[i];
        if (NeverUsed(b)) {
            return -1;
        }
        if (InUse(b) && std::strcmp(b.szKey, key) == 0) {
            return i;
        }
    }
    return -1;
}

int KOVAISzHashSlot(const SZHASH *hash, const char *key) {
    const int n = hash->nBucket;
    const int home = KOVAISzHashIndex(key, n);
    const SZHASH_BUCKET &h = hash->rgBucket[home];
    if (NeverUsed(h) || (InUse(h) && std::strcmp(h.szKey, key) == 0)) {
        return home;
    }
    // A removed home bucket is passed over: the first free bucket after it takes a new key.
    int remembered = -1;
    for (int step = 1, i = (home + 1) % n; step < n; ++step, i = (i + 1) % n) {
        const SZHASH_BUCKET &b = hash->rgBucket[i];
        if (InUse(b)) {
            if (std::strcmp(b.szKey, key) == 0) {
                return i;
            }
            continue;
        }
        if (remembered < 0) {
            remembered = i;
        }
        if (NeverUsed(b)) {
            break;
        }
    }
    return remembered;
}

}  // extern "C"
