/*
 * Tests for SZLIST, a list held in a single block. A header is followed by the item pointer array,
 * which grows upward, and the strings are packed downward from the block's end to szLow. The
 * block's last byte is a shared empty string that filler items point at. Including the internal
 * header lets the tests check this layout directly through ExpectConsistent. Insert, Append and
 * Prepend take SZLIST** because growing the block doubles it and moves it. Bad arguments record
 * error code 0x0D00 with a per-function file name, which ExpectFailure checks after the error
 * state is cleared.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../kovac_internal.h"

namespace {

// Owns a list and frees it at the end of scope. p is left public so that calls which may move the
// block can write the new pointer into &list.p.
struct ListOwner {
    SZLIST *p = nullptr;
    explicit ListOwner(int bytes = 0) : p(KOVACSzListAlloc(bytes)) {}
    ~ListOwner() { KOVACSzListFree(p); }
    SZLIST *operator->() const { return p; }
};

// Points one past the block's last byte.
char *End(const SZLIST *list) { return (char *)list + list->cbSize; }

// The block's bookkeeping agrees with its contents.
void ExpectConsistent(const SZLIST *list) {
    // The string bytes are counted from szLow up to the block's end.
    const long strings = End(list) - list->szLow;
    // The free count is the block minus the header, one pointer per item, and the string bytes.
    // For a fresh 512-byte list this is 512 - sizeof(SZLIST).
    EXPECT_EQ(list->cbFree, list->cbSize - (int)sizeof(SZLIST) -
                                list->nItem * (int)sizeof(char *) - (int)strings);
    EXPECT_EQ(list->szEmpty, End(list) - 1);
    EXPECT_EQ(*list->szEmpty, '\0');
    // The pointer array must stay below the lowest string.
    EXPECT_GE(list->szLow, (const char *)&list->rgszItem[list->nItem]);
    for (int i = 0; i < list->nItem; ++i) {
        EXPECT_GE(list->rgszItem[i], list->szLow) << i;
        EXPECT_LT(list->rgszItem[i], End(list)) << i;
    }
}

std::vector<std::string> Items(const SZLIST *list) {
    std::vector<std::string> v;
    for (int i = 0; i < list->nItem; ++i) {
        v.emplace_back(list->rgszItem[i]);
    }
    return v;
}

void ExpectFailure(int code, const char *file) {
    EXPECT_EQ(KOVACErrGet(), code);
    EXPECT_STREQ(KOVACErrFileGet(), file);
}

TEST(SzList, AllocMakesAtLeast512Bytes) {
    const struct {
        int bytes;
        int size;
    } cases[] = {{0, 512}, {100, 512}, {-5, 512}, {512, 512}, {4096, 4096}};
    for (const auto &c : cases) {
        ListOwner list(c.bytes);
        ASSERT_NE(list.p, nullptr);
        EXPECT_EQ(list->cbSize, c.size) << c.bytes;
        EXPECT_EQ(list->nItem, 0);
        EXPECT_EQ(list->nSortMode, 0);
        EXPECT_EQ(list->cbFree, c.size - (int)sizeof(SZLIST));
        EXPECT_EQ(list->szLow, End(list.p));
        ExpectConsistent(list.p);
    }
}

TEST(SzList, FirstStringEndsOnTheSharedEmptyByte) {
    ListOwner list;
    ASSERT_EQ(KOVACSzListAppend(&list.p, "abc"), 0);
    // The first string's terminator is the shared empty byte, so "abc" takes 3 bytes of its own.
    // The free count still drops by 4, because the shared byte becomes part of the string area.
    EXPECT_EQ(list->rgszItem[0] + 3, list->szEmpty);
    EXPECT_EQ(list->cbFree, 512 - (int)sizeof(SZLIST) - 4 - (int)sizeof(char *));
    ASSERT_EQ(KOVACSzListAppend(&list.p, "de"), 1);
    // Later strings bring their own terminators, so "de" sits 3 bytes below "abc".
    EXPECT_EQ(list->rgszItem[1] + 3, list->rgszItem[0]);
    ExpectConsistent(list.p);
}

TEST(SzList, InsertPastTheEndMakesFillerItems) {
    ListOwner list;
    // Inserting past the end pads indexes 0 to 2 with filler items that point at the shared empty
    // byte.
    ASSERT_EQ(KOVACSzListInsert(&list.p, 3, "x"), 3);
    ASSERT_EQ(list->nItem, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KOVACSzListGet(list.p, i), list->szEmpty);
        EXPECT_STREQ(KOVACSzListGet(list.p, i), "");
    }
    EXPECT_STREQ(KOVACSzListGet(list.p, 3), "x");
    // Find skips filler items, so "" is found only once a real empty string is appended at 4.
    EXPECT_EQ(KOVACSzListFind(list.p, ""), -1);
    ASSERT_EQ(KOVACSzListAppend(&list.p, ""), 4);
    EXPECT_EQ(KOVACSzListFind(list.p, ""), 4);
    EXPECT_EQ(KOVACSzListFind(list.p, "x"), 3);
    ExpectConsistent(list.p);
}

TEST(SzList, EmptyTextAsFirstStringIsNoFiller) {
    ListOwner list;
    ASSERT_EQ(KOVACSzListAppend(&list.p, ""), 0);
    // An empty first string is stored as its own item, not as the shared byte, so it stays
    // distinct from a filler even after the block grows.
    EXPECT_NE(list->rgszItem[0], list->szEmpty);
    EXPECT_EQ(KOVACSzListFind(list.p, ""), 0);
    ExpectConsistent(list.p);
    SZLIST *grown = KOVACSzListExpand(list.p);
    ASSERT_NE(grown, nullptr);
    list.p = grown;
    EXPECT_NE(list->rgszItem[0], list->szEmpty);
    EXPECT_EQ(KOVACSzListFind(list.p, ""), 0);
    ExpectConsistent(list.p);
}

TEST(SzList, InsertMovesLaterItemsUp) {
    ListOwner list;
    for (const char *s : {"a", "c"}) {
        ASSERT_GE(KOVACSzListAppend(&list.p, s), 0);
    }
    EXPECT_EQ(KOVACSzListInsert(&list.p, 1, "b"), 1);
    EXPECT_EQ(KOVACSzListPrepend(&list.p, "0"), 0);
    EXPECT_EQ(Items(list.p), (std::vector<std::string>{"0", "a", "b", "c"}));
    ExpectConsistent(list.p);
}

TEST(SzList, AppendGrowsByDoublingAndMovesTheBlock) {
    ListOwner list;
    SZLIST *first = list.p;
    std::vector<std::string> expected;
    // Appends continue until the block outgrows 512 bytes. Each returns its index.
    while (list->cbSize == 512) {
        expected.push_back("item-" + std::to_string(expected.size()));
        ASSERT_EQ(KOVACSzListAppend(&list.p, expected.back().c_str()), (int)expected.size() - 1);
    }
    EXPECT_EQ(list->cbSize, 1024);
    EXPECT_NE(list.p, first);  // the caller's pointer follows the block
    EXPECT_EQ(Items(list.p), expected);
    ExpectConsistent(list.p);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_GE(KOVACSzListAppend(&list.p, "yyyyyyyyyyyyyyyy"), 0);
    }
    // The size stays a power of two through every doubling.
    EXPECT_EQ(list->cbSize & (list->cbSize - 1), 0);
    EXPECT_EQ(list->nItem, (int)expected.size() + 2000);
    ExpectConsistent(list.p);
}

TEST(SzList, InsertOfTextFromTheSameListSurvivesGrowth) {
    ListOwner list;
    ASSERT_EQ(KOVACSzListAppend(&list.p, "the text to copy again"), 0);
    const int size = list->cbSize;
    // Each append copies an item of the list itself; some of them grow the block.
    for (int i = 0; list->cbSize < 4 * size; ++i) {
        // The source text lives inside the block, and a growth frees that block. The text must
        // therefore be copied before the old block is released.
        ASSERT_GE(KOVACSzListAppend(&list.p, list->rgszItem[i]), 0);
    }
    for (int i = 0; i < list->nItem; ++i) {
        EXPECT_STREQ(list->rgszItem[i], "the text to copy again") << i;
    }
    ExpectConsistent(list.p);
}

TEST(SzList, HugeIndexIsRefusedWithoutWriting) {
    // Each index here is so large that an array of index + 1 pointers would overflow an int.
    for (int index : {INT_MAX, INT_MAX / 2, INT_MAX / 4, INT_MAX / (int)sizeof(char *)}) {
        ListOwner list;
        ASSERT_EQ(KOVACSzListAppend(&list.p, "a"), 0);
        const int freeBefore = list->cbFree;
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACSzListInsert(&list.p, index, "x"), -1) << index;
        // The refusal happens before anything is written: the item count, size and free bytes are
        // unchanged.
        ExpectFailure(0x0D00, "list_insert");
        EXPECT_EQ(list->nItem, 1);
        EXPECT_EQ(list->cbSize, 512);
        EXPECT_EQ(list->cbFree, freeBefore);
        ExpectConsistent(list.p);
    }
}

TEST(SzList, InsertRefusesBadArguments) {
    ListOwner list;
    SZLIST *none = nullptr;
    const struct {
        const char *name;
        SZLIST **list;
        int index;
        const char *text;
    } cases[] = {{"no list pointer", nullptr, 0, "a"},
                 {"no list", &none, 0, "a"},
                 {"no text", &list.p, 0, nullptr},
                 {"negative index", &list.p, -1, "a"}};
    for (const auto &c : cases) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACSzListInsert(c.list, c.index, c.text), -1) << c.name;
        ExpectFailure(0x0D00, "list_insert");
    }
    KOVACErrSet(0, nullptr, 0);
    // Append and Prepend report failures under "list_insert", the same file name Insert uses.
    EXPECT_EQ(KOVACSzListAppend(&none, "a"), -1);
    ExpectFailure(0x0D00, "list_insert");
    EXPECT_EQ(KOVACSzListPrepend(&list.p, nullptr), -1);
    ExpectFailure(0x0D00, "list_insert");
    EXPECT_EQ(list->nItem, 0);
}

TEST(SzList, GetRefusesIndexesOutside) {
    ListOwner list;
    ASSERT_EQ(KOVACSzListAppend(&list.p, "a"), 0);
    // Index 1 equals nItem, so it is already out of range.
    for (int index : {-1, 1, INT_MAX}) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACSzListGet(list.p, index), nullptr);
        ExpectFailure(0x0D00, "list_get");
    }
    EXPECT_EQ(KOVACSzListGet(nullptr, 0), nullptr);
}

TEST(SzList, RemoveFreesOnlyThePointer) {
    ListOwner list;
    for (const char *s : {"a", "bb", "ccc"}) {
        ASSERT_GE(KOVACSzListAppend(&list.p, s), 0);
    }
    const int freeBefore = list->cbFree;
    char *low = list->szLow;
    // The removed string's bytes stay in the block, so the returned pointer can still be read.
    // Only its pointer slot is freed.
    char *removed = KOVACSzListRemove(list.p, 1);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "bb");  // still readable in the block
    EXPECT_EQ(list->cbFree, freeBefore + (int)sizeof(char *));
    EXPECT_EQ(Items(list.p), (std::vector<std::string>{"a", "ccc"}));
    ASSERT_EQ(KOVACSzListAppend(&list.p, "dd"), 2);
    // "dd" with its terminator goes 3 bytes below the old szLow. The dead bytes of "bb" are not
    // reused.
    EXPECT_EQ(list->szLow, low - 3);  // the dead bytes of "bb" are not reused
    EXPECT_STREQ(KOVACSzListRemoveFirst(list.p), "a");
    EXPECT_STREQ(KOVACSzListRemoveLast(list.p), "dd");
    EXPECT_EQ(Items(list.p), (std::vector<std::string>{"ccc"}));
    ExpectConsistent(list.p);

    // Growth repacks: the dead bytes go.
    SZLIST *grown = KOVACSzListExpand(list.p);
    ASSERT_NE(grown, nullptr);
    list.p = grown;
    // After repacking, only "ccc" is left: 3 bytes plus the shared terminator.
    EXPECT_EQ(list->szLow, End(list.p) - 4);
    ExpectConsistent(list.p);
}

TEST(SzList, RemoveRefusesIndexesOutside) {
    ListOwner list;
    const struct {
        const char *name;
        char *(*remove)(SZLIST *);
        SZLIST *list;
    } cases[] = {{"first of empty", KOVACSzListRemoveFirst, list.p},
                 {"last of empty", KOVACSzListRemoveLast, list.p},
                 {"first of none", KOVACSzListRemoveFirst, nullptr},
                 {"last of none", KOVACSzListRemoveLast, nullptr}};
    for (const auto &c : cases) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(c.remove(c.list), nullptr) << c.name;
        ExpectFailure(0x0D00, "list_remove");
    }
    EXPECT_EQ(KOVACSzListRemove(list.p, -1), nullptr);
    EXPECT_EQ(KOVACSzListRemove(nullptr, 0), nullptr);
}

TEST(SzList, ResetKeepsBlockAndSortMode) {
    ListOwner list(1024);
    list->nSortMode = 1;
    ASSERT_GE(KOVACSzListAppend(&list.p, "x"), 0);
    // Reset clears items and strings in the same block and returns it unchanged. The size and sort
    // mode are kept.
    SZLIST *same = KOVACSzListReset(list.p);
    EXPECT_EQ(same, list.p);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->cbSize, 1024);
    EXPECT_EQ(list->nSortMode, 1);
    EXPECT_EQ(list->cbFree, 1024 - (int)sizeof(SZLIST));
    EXPECT_EQ(list->szLow, End(list.p));
    EXPECT_EQ(KOVACSzListReset(nullptr), nullptr);
}

TEST(SzList, SortedListsInsertInOrderAndSearchByHalves) {
    ListOwner byBytes;
    byBytes->nSortMode = 1;
    // In a sorted list the index passed to Insert is ignored, and each item goes to its ordered
    // position. A duplicate "m" is kept.
    for (const char *s : {"m", "b", "z", "B", "a", "m"}) {
        ASSERT_GE(KOVACSzListInsert(&byBytes.p, 0, s), 0);
    }
    EXPECT_EQ(Items(byBytes.p), (std::vector<std::string>{"B", "a", "b", "m", "m", "z"}));
    EXPECT_EQ(KOVACSzListFind(byBytes.p, "b"), 2);
    EXPECT_EQ(KOVACSzListFind(byBytes.p, "c"), -1);
    // The new "b" goes in before the equal "b" at 2, and index 99 creates no fillers.
    EXPECT_EQ(KOVACSzListInsert(&byBytes.p, 99, "b"), 2);  // before the equal item; no fillers

    ListOwner byCase;
    byCase->nSortMode = 16;
    for (const char *s : {"b", "C", "a", "\xC3\x89t\xC3\xA9"}) {
        ASSERT_GE(KOVACSzListInsert(&byCase.p, 0, s), 0);
    }
    EXPECT_EQ(Items(byCase.p), (std::vector<std::string>{"a", "b", "C", "\xC3\x89t\xC3\xA9"}));
    EXPECT_EQ(KOVACSzListCaseFind(byCase.p, "c"), 2);
    // Under mode 16 the multibyte item is matched regardless of the case of its letters.
    EXPECT_EQ(KOVACSzListCaseFind(byCase.p, "\xC3\xA9T\xC3\x89"), 3);
    EXPECT_EQ(KOVACSzListCaseFind(byCase.p, "d"), -1);

    KOVACErrSet(0, nullptr, 0);
    // Find on a case-sorted list, and CaseFind on a byte-sorted one, are both refused with 0x0D00.
    EXPECT_EQ(KOVACSzListFind(byCase.p, "a"), -1);
    ExpectFailure(0x0D00, "list_find");
    EXPECT_EQ(KOVACSzListCaseFind(byBytes.p, "a"), -1);
    ExpectFailure(0x0D00, "list_case_find");
}

TEST(SzList, BinarySearchAnswersTheInsertionPoint) {
    ListOwner list;
    list->nSortMode = 1;
    for (const char *s : {"b", "d", "f"}) {
        ASSERT_GE(KOVACSzListAppend(&list.p, s), 0);
    }
    const struct {
        const char *text;
        int expected;
    } cases[] = {{"a", -1}, {"b", 0}, {"c", -2}, {"d", 1}, {"e", -3}, {"f", 2}, {"g", -4}};
    for (const auto &c : cases) {
        EXPECT_EQ(KOVAISzListBinarySearch(list.p, 2, 0, c.text, 0), c.expected) << c.text;
    }
    // An empty range gives -1, meaning insertion at 0.
    EXPECT_EQ(KOVAISzListBinarySearch(list.p, -1, 0, "x", 0), -1);
    // A comparison error stops the search at the current insertion point.
    EXPECT_EQ(KOVAISzListBinarySearch(list.p, 2, 0, "\xFF", 1), -1);
}

TEST(SzList, UnsortedFindsScanFromTheFront) {
    ListOwner list;
    // The item is inserted at 1, so index 0 is a filler.
    ASSERT_EQ(KOVACSzListInsert(&list.p, 1, "Stra\xC3\x9F" "e"), 1);
    ASSERT_EQ(KOVACSzListAppend(&list.p, "x"), 2);
    ASSERT_EQ(KOVACSzListAppend(&list.p, "STRASSE"), 3);
    EXPECT_EQ(KOVACSzListFind(list.p, "STRASSE"), 3);
    // The case-ignoring scan matches item 1 before the exact spelling at 3.
    EXPECT_EQ(KOVACSzListCaseFind(list.p, "strasse"), 1);
    EXPECT_EQ(KOVACSzListCaseFind(list.p, ""), -1);  // the filler item is skipped
    EXPECT_EQ(KOVACSzListFind(nullptr, "a"), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_EQ(KOVACSzListCaseFind(list.p, nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
}

TEST(SzList, Dump2StrJoinsWhileItFits) {
    ListOwner list;
    ASSERT_EQ(KOVACSzListAppend(&list.p, "a"), 0);
    ASSERT_EQ(KOVACSzListAppend(&list.p, "bc"), 1);
    const struct {
        const char *separator;
        int size;
        int expected;
        const char *text;
    } cases[] = {{", ", 6, 5, "a, bc"}, {", ", 5, -1, "a"}, {", ", 1, -1, ""},
                 {"", 4, 3, "abc"},     {"", 3, -1, "a"},   {"-", 64, 4, "a-bc"}};
    for (const auto &c : cases) {
        char buffer[64];
        // Filling the buffer with 'z' shows that every result, even a failed one, is terminated.
        std::memset(buffer, 'z', sizeof buffer);
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACSzListDump2Str(list.p, c.separator, buffer, c.size), c.expected)
            << c.separator << " " << c.size;
        EXPECT_STREQ(buffer, c.text);
        if (c.expected < 0) {
            ExpectFailure(0xBF00, "list_dump_2_str");
        }
    }
    ListOwner fillers;
    ASSERT_EQ(KOVACSzListInsert(&fillers.p, 2, "x"), 2);
    char buffer[16];
    EXPECT_EQ(KOVACSzListDump2Str(fillers.p, ",", buffer, sizeof buffer), 3);
    // Fillers are written as empty items, so two fillers and "x" give ",,x".
    EXPECT_STREQ(buffer, ",,x");
}

TEST(SzList, Dump2StrRefusesBadArguments) {
    ListOwner list;
    char buffer[8];
    const struct {
        const SZLIST *list;
        const char *separator;
        char *buffer;
        int size;
    } cases[] = {{nullptr, ",", buffer, 8},
                 {list.p, nullptr, buffer, 8},
                 {list.p, ",", nullptr, 8},
                 {list.p, ",", buffer, 0},
                 {list.p, ",", buffer, -1}};
    for (const auto &c : cases) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACSzListDump2Str(c.list, c.separator, c.buffer, c.size), -1);
        ExpectFailure(0x0D00, "list_dump_2_str");
    }
}

TEST(SzList, ExpandKeepsItemsFillersAndMode) {
    ListOwner list;
    ASSERT_GE(KOVACSzListAppend(&list.p, "a"), 0);
    ASSERT_EQ(KOVACSzListInsert(&list.p, 2, "c"), 2);
    list->nSortMode = 16;
    SZLIST *grown = KOVACSzListExpand(list.p);
    ASSERT_NE(grown, nullptr);
    list.p = grown;
    EXPECT_EQ(list->cbSize, 1024);
    EXPECT_EQ(list->nSortMode, 16);
    EXPECT_EQ(Items(list.p), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(list->rgszItem[1], list->szEmpty);
    // The repacked first string again ends on the shared empty byte, and the filler still points
    // at it.
    EXPECT_EQ(list->rgszItem[0] + 1, list->szEmpty);
    ExpectConsistent(list.p);
    EXPECT_EQ(KOVACSzListExpand(nullptr), nullptr);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
}

}  // namespace
