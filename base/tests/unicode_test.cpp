/*
 * Exercises the ICU-based Unicode helpers: case-insensitive comparison of UTF-8 texts, the shared
 * collator under concurrent first use, and upper-casing into UTF-8 and UTF-16 buffers. Each error
 * path is checked for its return value and its code: 0x0D00 for refused arguments and 0x8000 for
 * text that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kovac.h"

namespace {

struct CmpCase {
    const char *name;
    const char *a;
    const char *b;
    int expected;
};

// Results are only -1, 0 or 1. An accented capital against "E" gives 1 because only case is
// folded, not accents. The sharp s matches "SS" because both sides are fully upper-cased before
// collation.
TEST(UnicodeCaseCmp, ComparesIgnoringCaseOnly) {
    const CmpCase cases[] = {
        {"same letters other case", "abc", "ABC", 0},
        {"less", "abc", "ABD", -1},
        {"greater", "b", "A", 1},
        {"sharp s upper-cases to two letters", "stra\xC3\x9F" "e", "STRASSE", 0},
        {"accents are not case", "\xC3\x89", "E", 1},
        {"empty texts", "", "", 0},
        {"Greek final sigma", "\xCF\x82", "\xCE\xA3", 0},
        // U+0390 upper-cases to three units: "ΐΐa" needs exactly 2L + 1 units.
        {"upper case fills its buffer exactly", "\xCE\x90\xCE\x90" "a", "\xCE\x90\xCE\x90" "A", 0},
        {"upper case outgrows its buffer", "\xCE\x90\xCE\x90", "\xCE\x90\xCE\x90", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(KOVACUnicodeUtf8StrCaseCmp(c.a, c.b), c.expected) << c.name;
    }
}

// Errors answer -2, since -1 is a valid comparison result; both malformed UTF-8 inputs give
// 0x8000.
TEST(UnicodeCaseCmp, ErrorsAnswerMinusTwo) {
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(KOVACUnicodeUtf8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_STREQ(KOVACErrFileGet(), "unicode_utf8str_case_cmp");
    EXPECT_EQ(KOVACUnicodeUtf8StrCaseCmp("a", nullptr), -2);
    EXPECT_EQ(KOVACUnicodeUtf8StrCaseCmp("a\xFF", "a"), -2);
    EXPECT_EQ(KOVACErrGet(), 0x8000);
    EXPECT_EQ(KOVACUnicodeUtf8StrCaseCmp("a", "\xC3"), -2);
    EXPECT_EQ(KOVACErrGet(), 0x8000);
}

// Each thread spins until all eight have started, so that their first calls overlap as closely as
// possible. Every thread, and a later call, must then get the same collator.
TEST(UnicodeCollator, FirstOpenIsSafeWhenThreadsRace) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<UCollator *> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            seen[static_cast<std::size_t>(i)] = KOVACUnicodeOpenCollator();
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    UCollator *pKept = KOVACUnicodeOpenCollator();
    ASSERT_NE(pKept, nullptr);
    for (UCollator *p : seen) {
        EXPECT_EQ(p, pKept);
    }
}

struct UpperCase {
    const char *name;
    const char *src;
    // Byte size of out; 0 asks only for the length.
    int size;
    int expected;
    const char *out;  // nullptr: out is not touched
};

// The result is always the full upper-cased length in bytes. When that does not fit with its
// terminator, as with "abc" in three bytes, out gets an empty string instead of a cut text. In the
// last case two six-byte sequences and "A" make 13 bytes.
TEST(UnicodeUtf8Upper, CopiesOnlyWhatFits) {
    const UpperCase cases[] = {
        {"fits", "abc", 4, 3, "ABC"},
        {"no room for the terminator", "abc", 3, 3, ""},
        {"length query", "abc", 0, 3, nullptr},
        {"sharp s grows", "\xC3\x9F", 3, 2, "SS"},
        {"multibyte", "\xC3\xA9t\xC3\xA9", 16, 5, "\xC3\x89T\xC3\x89"},
        {"empty", "", 4, 0, ""},
        {"empty length query", "", 0, 0, nullptr},
        {"exact fill of the UTF-16 buffer", "\xCE\x90\xCE\x90" "a", 64, 13,
         "\xCE\x99\xCC\x88\xCC\x81\xCE\x99\xCC\x88\xCC\x81" "A"},
    };
    for (const auto &c : cases) {
        char out[64];
        // Prefilled with '#' so a length query can be shown to leave out untouched.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(KOVACUnicodeUtf8StrUpper(c.src, out, c.size), c.expected) << c.name;
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out) << c.name;
        } else {
            EXPECT_EQ(out[0], '#') << c.name;
        }
    }
}

// A null source, a negative size, and a null out with a nonzero size are each refused with 0x0D00.
TEST(UnicodeUtf8Upper, RefusesBadArguments) {
    char out[8];
    const struct {
        const char *src;
        char *out;
        int size;
    } cases[] = {{nullptr, out, 8}, {"a", out, -1}, {"a", nullptr, 8}};
    for (const auto &c : cases) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACUnicodeUtf8StrUpper(c.src, c.out, c.size), -1);
        EXPECT_EQ(KOVACErrGet(), 0x0D00);
    }
    EXPECT_EQ(KOVACUnicodeUtf8StrUpper("\xFF", out, 8), -1);
    EXPECT_EQ(KOVACErrGet(), 0x8000);
}

TEST(UnicodeUtf16Upper, GrowsWhenTheResultFillsTheBuffer) {
    // Exactly three units for "ABC" in a buffer of three: ICU leaves no terminator.
    auto *buf = static_cast<UChar *>(std::malloc(3 * sizeof(UChar)));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(KOVACUnicodeUtf16StrUpper(u"abc", &buf, 3), 3);
    EXPECT_EQ(std::u16string(buf), u"ABC");
    std::free(buf);

    buf = static_cast<UChar *>(std::malloc(1 * sizeof(UChar)));
    ASSERT_NE(buf, nullptr);
    // The sharp s upper-cases to two units, so a capacity of 1 forces a realloc.
    EXPECT_EQ(KOVACUnicodeUtf16StrUpper(u"\u00DF", &buf, 1), 2);
    EXPECT_EQ(std::u16string(buf), u"SS");
    std::free(buf);

    buf = static_cast<UChar *>(std::malloc(8 * sizeof(UChar)));
    ASSERT_NE(buf, nullptr);
    UChar *before = buf;
    EXPECT_EQ(KOVACUnicodeUtf16StrUpper(u"ab", &buf, 8), 2);
    // A result that fits leaves the buffer where it was.
    EXPECT_EQ(buf, before);
    EXPECT_EQ(std::u16string(buf), u"AB");

    KOVACErrSet(0, nullptr, 0);
    // Capacity 0, a null source and a null buffer pointer are all refused, and buf stays the
    // caller's to free.
    EXPECT_EQ(KOVACUnicodeUtf16StrUpper(u"ab", &buf, 0), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_EQ(KOVACUnicodeUtf16StrUpper(nullptr, &buf, 8), -1);
    EXPECT_EQ(KOVACUnicodeUtf16StrUpper(u"ab", nullptr, 8), -1);
    std::free(buf);
}

}  // namespace
