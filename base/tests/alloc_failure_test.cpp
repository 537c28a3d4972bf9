// Allocation failures: this test program puts its own malloc, calloc and realloc in front
// of the C library's, failing every request of one chosen size while armed. The blocks of
// lists and hashes have sizes known in advance, so each case fails exactly the allocation
// it is about. (Under AddressSanitizer the allocator is its own: these tests skip there.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "kovac.h"
#include "vexo_seccomp.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_ALLOC_HOOKS 0
#else
#define VEXO_ALLOC_HOOKS 1
#endif

namespace {
std::atomic<std::size_t> gFailSize{0};
std::atomic<int> gFailures{0};

[[maybe_unused]] bool Refused(std::size_t n) {
    if (n == 0 || n != gFailSize.load(std::memory_order_relaxed)) {
        return false;
    }
    gFailures.fetch_add(1, std::memory_order_relaxed);
    errno = ENOMEM;
    return true;
}
}  // namespace

#if VEXO_ALLOC_HOOKS
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);

void *malloc(std::size_t n) noexcept { return Refused(n) ? nullptr : __libc_malloc(n); }
void *calloc(std::size_t count, std::size_t n) noexcept {
    return Refused(count * n) ? nullptr : __libc_calloc(count, n);
}
void *realloc(void *p, std::size_t n) noexcept { return Refused(n) ? nullptr : __libc_realloc(p, n); }
}
#endif

namespace {

using vexo::test::ReadFile;
using vexo::test::ScratchDir;
using vexo::test::WriteFile;

// Fails every allocation of `size` bytes while alive.
class FailAllocations {
public:
    explicit FailAllocations(std::size_t size) {
        gFailures = 0;
        gFailSize = size;
    }
    ~FailAllocations() { gFailSize = 0; }
    int failures() const { return gFailures; }
};

#define REQUIRE_ALLOC_HOOKS()                                                         \
    do {                                                                              \
        if (!VEXO_ALLOC_HOOKS) GTEST_SKIP() << "the sanitizer's allocator cannot be interposed"; \
    } while (0)

// A list that holds what fits in 512 bytes and must grow to 1024 for more.
constexpr std::size_t kGrownList = 1024;

TEST(AllocationFailure, DirectoryListingThatCannotGrowFails) {
    REQUIRE_ALLOC_HOOKS();
    ScratchDir dir;
    for (int i = 0; i < 30; ++i) {
        WriteFile(dir / ("a-rather-long-file-name-" + std::to_string(i)), "");
    }
    SZLIST *list = KOVACSzListAlloc(0);
    int rc;
    {
        FailAllocations fail(kGrownList);
        rc = KOVACFileEnumDir(dir.path().c_str(), nullptr, &list, 0);
        EXPECT_GE(fail.failures(), 1);
    }
    // Not a shorter list passed off as the directory's content.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KOVACErrGet(), 0x0200);
    EXPECT_LT(list->nItem, 30);
    KOVACSzListReset(list);
    EXPECT_EQ(KOVACFileEnumDir(dir.path().c_str(), nullptr, &list, 0), 30);
    KOVACSzListFree(list);
}

TEST(AllocationFailure, ReadLinesAndSectionsKeepWhatWasAppended) {
    REQUIRE_ALLOC_HOOKS();
    ScratchDir dir;
    std::string content;
    for (int i = 0; i < 30; ++i) {
        content += "[section-with-a-long-name-" + std::to_string(i) + "]\n";
    }
    WriteFile(dir / "conf", content);
    SZLIST *lines = KOVACSzListAlloc(0);
    SZLIST *sections = KOVACSzListAlloc(0);
    {
        FailAllocations fail(kGrownList);
        EXPECT_EQ(KOVACFileReadLines((dir / "conf").c_str(), &lines), -1);
        EXPECT_EQ(KOVACFileEnumSection((dir / "conf").c_str(), &sections), -1);
    }
    ASSERT_GT(sections->nItem, 0);
    EXPECT_STREQ(KOVACSzListGet(sections, 0), "section-with-a-long-name-0");
    EXPECT_STREQ(KOVACSzListGet(lines, 0), "[section-with-a-long-name-0]\n");
    KOVACSzListFree(lines);
    KOVACSzListFree(sections);
}

TEST(AllocationFailure, HashThatCannotGrowStaysAsItWas) {
    REQUIRE_ALLOC_HOOKS();
    SZHASH *h = KOVAISzHashAllocBuckets(31, 10);
    ASSERT_GE(KOVACSzHashSetValue(&h, "a", "1"), 0);
    ASSERT_GE(KOVACSzHashSetValue(&h, "b", "2"), 0);
    SZHASH *const before = h;
    {
        // The third pair needs a string area of 159 bytes.
        FailAllocations fail(sizeof(SZHASH) + 31 * sizeof(SZHASH_BUCKET) + 159);
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACSzHashSetValue(&h, "c", "3"), -1);
        EXPECT_EQ(fail.failures(), 1);
    }
    EXPECT_EQ(KOVACErrGet(), 0x0200);
    EXPECT_EQ(h, before);
    EXPECT_EQ(h->cbCapacity, 10);
    EXPECT_EQ(h->nKey, 2);
    EXPECT_STREQ(KOVACSzHashGetValue(h, "a"), "1");
    EXPECT_EQ(KOVACSzHashGetValue(h, "c"), nullptr);
    EXPECT_GE(KOVACSzHashSetValue(&h, "c", "3"), 0);
    KOVACSzHashFree(h);
}

TEST(AllocationFailure, UnionIntoANewListLeavesTheFirstAlone) {
    REQUIRE_ALLOC_HOOKS();
    SZLIST *first = KOVACSzListAlloc(0);
    SZLIST *second = KOVACSzListAlloc(0);
    KOVACSzListAppend(&first, "a");
    KOVACSzListAppend(&second, "b");
    {
        FailAllocations fail(512);
        EXPECT_EQ(KOVACSzListOr(&first, second, 0x1000), nullptr);
        EXPECT_EQ(fail.failures(), 1);
    }
    EXPECT_EQ(KOVACErrGet(), 0x0200);
    ASSERT_EQ(first->nItem, 1);
    EXPECT_STREQ(KOVACSzListGet(first, 0), "a");
    KOVACSzListFree(first);
    KOVACSzListFree(second);
}

TEST(AllocationFailure, ManyKeyFilesFailWholeAndLeaveTheFile) {
    REQUIRE_ALLOC_HOOKS();
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path, "a=1\n");
    SZHASH *hash = KOVACSzHashAlloc(0);
    {
        FailAllocations fail(512);  // the reader's private list
        EXPECT_EQ(KOVACFileGetKeys(path.c_str(), nullptr, &hash, "="), -1);
        EXPECT_EQ(KOVACErrGet(), 0x0200);
    }
    EXPECT_EQ(hash->nKey, 0);
    KOVACSzHashSetValue(&hash, "new", "1");
    {
        FailAllocations fail(1024);  // the list of keys to append
        EXPECT_EQ(KOVACFileSetKeys(path.c_str(), hash, nullptr, nullptr), -1);
        EXPECT_GE(fail.failures(), 1);
    }
    EXPECT_EQ(ReadFile(path), "a=1\n");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
    KOVACSzHashFree(hash);
}

}  // namespace
