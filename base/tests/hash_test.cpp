/*
 * Unit tests for the SZHASH string table, run under GoogleTest. They pin down its behaviour in
 * several areas: how a key's home bucket is computed, the linear probing that places colliding
 * keys in following buckets, and the rebuild to 4n-5 buckets at three-quarters load. They also
 * cover the string area's growth, the reuse of removed buckets, and listing keys in bucket order.
 * Calls that can grow the table take an SZHASH** because growth may replace the block, so tests
 * keep a raw pointer that SetValue can rewrite. A few tests feed back pointers that point into the
 * table itself, to check they are copied before the old block is freed.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kovac.h"

namespace {

// Deleter so a unique_ptr frees a table through KOVACSzHashFree rather than delete.
struct HashFree {
    void operator()(SZHASH *h) const { KOVACSzHashFree(h); }
};
using Hash = std::unique_ptr<SZHASH, HashFree>;

// Lists the keys in the order KOVACSzHashEnumKey gives them, which is bucket order, and checks
// that its count agrees with nKey. The strings are copied out before the list is freed, because
// the list owns them.
std::vector<std::string> Keys(const SZHASH *hash) {
    SZLIST *list = KOVACSzListAlloc(0);
    EXPECT_EQ(KOVACSzHashEnumKey(hash, &list), hash->nKey);
    std::vector<std::string> keys;
    for (int i = 0; i < list->nItem; ++i) {
        keys.emplace_back(KOVACSzListGet(list, i));
    }
    KOVACSzListFree(list);
    return keys;
}

// The home bucket is the 32-bit sum of the key's little-endian words, modulo the bucket count. For
// example, "abc" is the word 0x636261 = 6513249, and 6513249 mod 31 = 25. A single 0xff byte gives
// 255 mod 31 = 7, which shows the bytes are unsigned. 0xffffffff + 1 wraps to 0.
TEST(SzHash, HomeBucketSumsLittleEndianWords) {
    struct Row {
        const char *key;
        int buckets;
        int home;
    } rows[] = {
        {"abc", 31, 25},
        {"abc", 119, 22},
        {"abcd", 31, 13},
        {"abcd", 119, 3},
        {"", 31, 0},
        {"\xff", 31, 7},                  // bytes count as unsigned on every platform
        {"\xff\xff\xff\xff\x01", 31, 0},  // the sum wraps at 2^32
    };
    for (const Row &r : rows) {
        EXPECT_EQ(KOVAISzHashIndex(r.key, r.buckets), r.home) << r.key << " of " << r.buckets;
    }
}

TEST(SzHash, NewHashHasThirtyOneBucketsAndAtLeast512Bytes) {
    // Requests below 512 bytes are raised to 512, while larger ones are kept as given. The bucket
    // count starts at 31 whatever the size.
    for (auto [asked, capacity] : {std::pair{0, 512}, {100, 512}, {4096, 4096}}) {
        Hash h(KOVACSzHashAlloc(asked));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->nBucket, 31);
        EXPECT_EQ(h->cbCapacity, capacity);
        EXPECT_EQ(h->cbFree, capacity);
        EXPECT_EQ(h->nKey, 0);
    }
}

TEST(SzHash, TwentyFifthKeyRebuildsWith119BucketsAndListingFollowsThem) {
    Hash owner(KOVACSzHashAlloc(0));
    // Ownership is released because SetValue may replace the table on a rebuild and write the new
    // pointer through &h. The table is freed by hand at the end.
    SZHASH *h = owner.release();
    for (int i = 0; i < 25; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "key%02d", i);
        ASSERT_GE(KOVACSzHashSetValue(&h, key, "v"), 0);
        // The first 24 keys fit in 31 buckets. The 25th triggers the rebuild to 119 buckets before
        // it is stored.
        EXPECT_EQ(h->nBucket, i < 24 ? 31 : 119) << "after " << key;
        if (i == 23) {
            // At 24 keys the listing follows the home buckets of 31. After the rebuild, each key
            // is rehashed into 119 buckets, so the order changes.
            EXPECT_EQ(Keys(h), (std::vector<std::string>{
                                   "key21", "key22", "key23", "key10", "key11", "key12",
                                   "key13", "key14", "key15", "key16", "key17", "key18",
                                   "key19", "key00", "key01", "key02", "key03", "key04",
                                   "key05", "key06", "key07", "key08", "key09", "key20"}));
        }
    }
    EXPECT_EQ(Keys(h), (std::vector<std::string>{
                           "key00", "key10", "key11", "key21", "key22", "key23", "key12",
                           "key13", "key14", "key15", "key16", "key17", "key18", "key19",
                           "key01", "key02", "key03", "key04", "key05", "key06", "key07",
                           "key08", "key09", "key20", "key24"}));
    for (int i = 0; i < 25; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "key%02d", i);
        EXPECT_STREQ(KOVACSzHashGetValue(h, key), "v");
    }
    KOVACSzHashFree(h);
}

// Each rebuild moves from n buckets to 4n-5 buckets: 31, then 119, then 471, then 1879.
TEST(SzHash, BucketsGrowToFourTimesMinusFiveAtThreeQuartersLoad) {
    struct Row {
        int buckets;
        // In each row, fits is the first key count whose four-fold exceeds three times the
        // buckets. For 31 buckets that is 24*4 = 96 > 93, and for 119 it is 90*4 = 360 > 357.
        int fits;  // keys that still fit; the next new key rebuilds
    } rows[] = {{31, 24}, {119, 90}, {471, 354}, {1879, 1410}};
    for (const Row &r : rows) {
        // A 1 MiB string area keeps string growth out of the way, so only the bucket count can
        // change.
        SZHASH *h = KOVAISzHashAllocBuckets(r.buckets, 1 << 20);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i <= r.fits; ++i) {
            ASSERT_GE(KOVACSzHashSetValue(&h, std::to_string(i).c_str(), "x"), 0);
            ASSERT_EQ(h->nBucket, i < r.fits ? r.buckets : 4 * r.buckets - 5)
                << r.buckets << " buckets, key " << i;
        }
        EXPECT_EQ(h->nKey, r.fits + 1);
        KOVACSzHashFree(h);
    }
}

// A key/value pair such as "a","1" takes 4 bytes, counting both terminators. With a 10-byte area,
// two pairs leave 2 bytes free.
TEST(SzHash, StringAreaGrowsByFreeBucketsTimesAverageSize) {
    SZHASH *h = KOVAISzHashAllocBuckets(31, 10);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(KOVACSzHashSetValue(&h, "a", "1"), 0);
    EXPECT_GE(KOVACSzHashSetValue(&h, "b", "2"), 0);
    EXPECT_EQ(h->cbCapacity, 10);
    EXPECT_EQ(h->cbFree, 2);
    // Free (2) no more than the need (4): 10 + (31 - 2) * (10 / 2) + 4.
    EXPECT_GE(KOVACSzHashSetValue(&h, "c", "3"), 0);
    // The third pair needs 4 bytes but only 2 are free, so the area grows to 10 + (31 - 2) * (10 /
    // 2) + 4 = 159. Of that, 12 bytes are now used by three pairs.
    EXPECT_EQ(h->cbCapacity, 159);
    EXPECT_EQ(h->cbFree, 159 - 12);
    EXPECT_EQ(h->nBucket, 31);
    EXPECT_STREQ(KOVACSzHashGetValue(h, "a"), "1");
    KOVACSzHashFree(h);

    // An empty hash grows by its need per bucket: 31 * 6 + 6.
    h = KOVAISzHashAllocBuckets(31, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(KOVACSzHashSetValue(&h, "ab", "cd"), 0);
    // "ab" and "cd" with their terminators need 6 bytes, so the area grows to 31 * 6 + 6 = 192.
    EXPECT_EQ(h->cbCapacity, 192);
    KOVACSzHashFree(h);
}

TEST(SzHash, ReplacingValueReusesBytesOnlyWhenNotLonger) {
    SZHASH *h = KOVACSzHashAlloc(0);
    const int bucket = KOVACSzHashSetValue(&h, "abc", "12345");
    // SetValue returns the bucket the key lands in, which for "abc" is its home bucket 25.
    ASSERT_EQ(bucket, 25);
    const int free = h->cbFree;
    EXPECT_EQ(KOVACSzHashSetValue(&h, "abc", "123"), bucket);
    // The shorter value is written over the old bytes, so the free count does not change.
    EXPECT_EQ(h->cbFree, free);
    EXPECT_EQ(KOVACSzHashSetValue(&h, "abc", "1234567"), bucket);
    // The longer value takes 8 fresh bytes (7 characters plus the terminator). The old 6 bytes are
    // not given back.
    EXPECT_EQ(h->cbFree, free - 8);
    EXPECT_STREQ(KOVACSzHashGetValue(h, "abc"), "1234567");
    EXPECT_EQ(h->nKey, 1);
    KOVACSzHashFree(h);
}

TEST(SzHash, RemovedBucketKeepsChainAndIsReusedOnlyAfterHome) {
    // "a", "\x80", "\x9f" and "\xbe" all have home bucket 4 of 31.
    SZHASH *h = KOVACSzHashAlloc(0);
    // "a" sums to 97, and 97 mod 31 = 4. The two keys that follow share that home bucket and probe
    // to buckets 5 and 6.
    EXPECT_EQ(KOVACSzHashSetValue(&h, "a", "1"), 4);
    EXPECT_EQ(KOVACSzHashSetValue(&h, "\x80", "2"), 5);
    EXPECT_EQ(KOVACSzHashSetValue(&h, "\x9f", "3"), 6);
    EXPECT_STREQ(KOVACSzHashRemoveKey(h, "a"), "1");
    EXPECT_EQ(h->nKey, 2);
    EXPECT_EQ(KOVACSzHashGetValue(h, "a"), nullptr);
    EXPECT_EQ(KOVACSzHashRemoveKey(h, "a"), nullptr);
    // A removed bucket keeps the probe chain open, so keys stored past it are still found.
    EXPECT_STREQ(KOVACSzHashGetValue(h, "\x80"), "2");
    EXPECT_STREQ(KOVACSzHashGetValue(h, "\x9f"), "3");
    // The removed home bucket is passed over; a removed bucket after it is taken.
    EXPECT_EQ(KOVACSzHashSetValue(&h, "a", "4"), 7);
    EXPECT_STREQ(KOVACSzHashRemoveKey(h, "\x80"), "2");
    // A removed bucket that lies after the home bucket is reused. This key's home is 4, and it
    // takes the bucket freed at 5.
    EXPECT_EQ(KOVACSzHashSetValue(&h, "\xbe", "5"), 5);
    EXPECT_STREQ(KOVACSzHashGetValue(h, "a"), "4");
    EXPECT_STREQ(KOVACSzHashGetValue(h, "\x9f"), "3");
    EXPECT_EQ(h->nKey, 3);
    // The listing follows buckets 5, 6 and 7.
    EXPECT_EQ(Keys(h), (std::vector<std::string>{"\xbe", "\x9f", "a"}));
    KOVACSzHashFree(h);
}

TEST(SzHash, BadArgumentsAndFullTableFailWithoutCode) {
    // An error code set beforehand shows that none of the failing calls below overwrite it.
    KOVACErrSet(0x4000, "before", 1);
    // A table with a single bucket and no string area, so the first key fills it.
    SZHASH *h = KOVAISzHashAllocBuckets(1, 0);
    ASSERT_NE(h, nullptr);
    SZHASH *none = nullptr;
    EXPECT_EQ(KOVACSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(KOVACSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(KOVACSzHashSetValue(&h, nullptr, "v"), -1);
    EXPECT_EQ(KOVACSzHashSetValue(&h, "k", nullptr), -1);
    EXPECT_EQ(KOVACSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(KOVACSzHashGetValue(h, nullptr), nullptr);
    EXPECT_EQ(KOVACSzHashEnumKey(nullptr, nullptr), -1);
    // The insert position is looked for before any growth: a full table refuses the key.
    EXPECT_EQ(KOVACSzHashSetValue(&h, "k", "v"), 0);
    // With the only bucket taken, there is no insert position, and the call fails before any
    // growth or rebuild is tried.
    EXPECT_EQ(KOVACSzHashSetValue(&h, "j", "w"), -1);
    EXPECT_EQ(KOVACErrGet(), 0x4000);
    EXPECT_STREQ(KOVACSzHashGetValue(h, "k"), "v");
    EXPECT_EQ(h->nKey, 1);
    KOVACSzHashFree(h);
    KOVACSzHashFree(nullptr);
}

TEST(SzHash, EnumCountsWithoutListAndLeavesListOfEmptyHashAlone) {
    SZHASH *h = KOVACSzHashAlloc(0);
    SZLIST *list = KOVACSzListAlloc(0);
    ASSERT_EQ(KOVACSzListAppend(&list, "kept"), 0);
    // An empty table returns 0 and does not touch the list, so the earlier item stays.
    EXPECT_EQ(KOVACSzHashEnumKey(h, &list), 0);
    EXPECT_EQ(list->nItem, 1);
    KOVACSzHashSetValue(&h, "b", "1");
    KOVACSzHashSetValue(&h, "a", "2");
    // With no list given, EnumKey only counts the keys.
    EXPECT_EQ(KOVACSzHashEnumKey(h, nullptr), 2);
    EXPECT_EQ(KOVACSzHashEnumKey(h, &list), 2);
    ASSERT_EQ(list->nItem, 3);
    // Keys are appended after the existing item. "a" (97 mod 31 = 4) comes before "b" (98 mod 31 =
    // 5).
    EXPECT_STREQ(KOVACSzListGet(list, 1), "a");  // bucket 4 before bucket 5
    EXPECT_STREQ(KOVACSzListGet(list, 2), "b");
    KOVACSzListFree(list);
    KOVACSzHashFree(h);
}

// A key or value taken from the hash itself and handed back in: the rebuild that makes room
// frees the block it lives in, so it has to be copied before that.
TEST(SzHash, KeyOrValueFromTheHashItselfSurvivesARebuild) {
    // The test runs in a child process so that a fault in the child is reported as a signal
    // instead of ending the test binary.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Blocks this large get mappings of their own: a read of the freed one faults.
        ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        // Bit 'use' is set for each case that fails, and the mask becomes the child's exit status.
        int failed = 0;
        for (int use = 0; use < 3; ++use) {
            SZHASH *h = KOVAISzHashAllocBuckets(31, 1 << 20);
            // 24 keys: the next new key, or any longer value, rebuilds the buckets.
            for (int i = 0; i < 24; ++i) {
                char key[8];
                char value[16];
                std::snprintf(key, sizeof key, "k%02d", i);
                std::snprintf(value, sizeof value, "value-%02d", i);
                KOVACSzHashSetValue(&h, key, i == 7 ? "a longer value of seven" : value);
            }
            const char *value = KOVACSzHashGetValue(h, "k07");
            const char *other = KOVACSzHashGetValue(h, "k05");
            int r = -1;
            const char *key = "";
            if (use == 0) {  // a new key's value
                // The value passed in points into the table's own string area.
                r = KOVACSzHashSetValue(&h, "copy", value);
                key = "copy";
            } else if (use == 1) {  // a new key
                // The key passed in is the stored value "value-05", so the key to look up
                // afterwards is that text.
                r = KOVACSzHashSetValue(&h, other, "x");
                key = "value-05";
            } else {  // a longer value for a present key
                r = KOVACSzHashSetValue(&h, "k00", value);
                key = "k00";
            }
            const char *got = KOVACSzHashGetValue(h, key);
            const char *want = use == 1 ? "x" : "a longer value of seven";
            // A bucket count of 119 confirms that each case really went through a rebuild.
            if (r < 0 || h->nBucket != 119 || got == nullptr || std::strcmp(got, want) != 0) {
                failed |= 1 << use;
            }
            KOVACSzHashFree(h);
        }
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A signal here means the child read freed memory.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SzHash, ShorterValueMayOverlapTheOldOne) {
    SZHASH *h = KOVACSzHashAlloc(0);
    ASSERT_GE(KOVACSzHashSetValue(&h, "k", "abcdef"), 0);
    const int free = h->cbFree;
    // The new value starts two bytes into the stored one, so source and destination overlap during
    // the write.
    ASSERT_GE(KOVACSzHashSetValue(&h, "k", KOVACSzHashGetValue(h, "k") + 2), 0);
    EXPECT_STREQ(KOVACSzHashGetValue(h, "k"), "cdef");
    // "cdef" is shorter than the old value, so it is written in place and no bytes are used.
    EXPECT_EQ(h->cbFree, free);
    KOVACSzHashFree(h);
}

TEST(SzHash, ManyKeysStayReadableThroughRebuilds) {
    SZHASH *h = KOVACSzHashAlloc(0);
    for (int i = 0; i < 5000; ++i) {
        const std::string k = "k" + std::to_string(i);
        ASSERT_GE(KOVACSzHashSetValue(&h, k.c_str(), std::to_string(i * 7).c_str()), 0);
        // Every third key is removed right after it is added. This leaves removed buckets spread
        // through each rebuild.
        if (i % 3 == 0) {
            ASSERT_NE(KOVACSzHashRemoveKey(h, k.c_str()), nullptr);
        }
    }
    int held = 0;
    for (int i = 0; i < 5000; ++i) {
        const char *v = KOVACSzHashGetValue(h, ("k" + std::to_string(i)).c_str());
        if (i % 3 == 0) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(std::string(v), std::to_string(i * 7));
            ++held;
        }
    }
    // Keys 1, 2, 4, 5 and so on remain, which is 3333 of the 5000.
    EXPECT_EQ(h->nKey, held);
    EXPECT_EQ(KOVACSzHashEnumKey(h, nullptr), held);
    KOVACSzHashFree(h);
}

}  // namespace
