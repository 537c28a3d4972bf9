/*
 * Tests for sorting an SZLIST and for KOVACSzListOr, which forms the union of two lists. The union
 * is built either into a fresh list (flag 0x1000) or in place into *first, and it covers every
 * pairing of unsorted, byte-sorted (mode 1) and case-sorted (mode 16) lists. Lists are built by
 * appending and then setting nSortMode directly, so each test supplies its items already in the
 * mode's order. Failure cases check the error code and file name that are recorded, and that the
 * input lists are left as they were.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kovac.h"

namespace {

// Sets the mode without sorting, so the caller must give items already in that order.
SZLIST *Make(std::initializer_list<const char *> items, int mode = 0) {
    SZLIST *list = KOVACSzListAlloc(0);
    for (const char *item : items) {
        EXPECT_GE(KOVACSzListAppend(&list, item), 0);
    }
    list->nSortMode = mode;  // items are given in the mode's order
    return list;
}

std::vector<std::string> Items(const SZLIST *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->nItem; ++i) {
        out.emplace_back(KOVACSzListGet(list, i));
    }
    return out;
}

using V = std::vector<std::string>;

TEST(SzListSort, SortsUnsortedListDroppingFillers) {
    SZLIST *list = Make({"b", "C", "a"});
    // Inserting at 5 into three items creates empty filler items at indexes 3 and 4.
    ASSERT_EQ(KOVACSzListInsert(&list, 5, "A"), 5);  // fillers at 3 and 4
    const int free = list->cbFree;
    KOVACSzListSort(list, 1);
    // Mode 1 compares bytes, so capitals come first. The two fillers are dropped, which frees
    // their two pointer slots.
    EXPECT_EQ(Items(list), (V{"A", "C", "a", "b"}));
    EXPECT_EQ(list->nSortMode, 1);
    EXPECT_EQ(list->cbFree, free + 2 * static_cast<int>(sizeof(char *)));
    KOVACSzListFree(list);

    list = Make({"b", "C", "a"});
    KOVACSzListSort(list, 16);
    EXPECT_EQ(Items(list), (V{"a", "b", "C"}));
    EXPECT_EQ(list->nSortMode, 16);
    // A sorted list only takes the new mode word; mode 0 marks it unsorted in place.
    KOVACSzListSort(list, 1);
    EXPECT_EQ(Items(list), (V{"a", "b", "C"}));
    EXPECT_EQ(list->nSortMode, 1);
    KOVACSzListSort(list, 0);
    EXPECT_EQ(list->nSortMode, 0);
    EXPECT_EQ(Items(list), (V{"a", "b", "C"}));
    KOVACSzListFree(list);
    // A null list is ignored without a crash.
    KOVACSzListSort(nullptr, 1);
}

TEST(SzListOr, EachCombinationOfModesInPlaceAndAsNewList) {
    struct Row {
        const char *name;
        std::initializer_list<const char *> first;
        int firstMode;
        std::initializer_list<const char *> second;
        int secondMode;
        V inPlace;
        int inPlaceMode;
        // In every row, the in-place result keeps first's mode. The fresh list is sorted only when
        // both inputs share the same sorted mode, and otherwise it is 0.
        V fresh;
        int freshMode;
    } rows[] = {
        {"both unsorted", {"a", "b"}, 0, {"b", "c", "c"}, 0, {"a", "b", "c"}, 0,
         {"a", "b", "c", "c"}, 0},
        {"empty unsorted with sorted", {}, 0, {"a", "b"}, 1, {"a", "b"}, 0, {"a", "b"}, 0},
        {"unsorted with sorted", {"x", "a"}, 0, {"a", "b"}, 1, {"x", "a", "b"}, 0,
         {"a", "b", "x"}, 0},
        {"unsorted with case-sorted", {"X", "A", "y"}, 0, {"a", "b"}, 16, {"X", "y", "a", "b"},
         0, {"a", "b", "X", "y"}, 0},
        {"sorted with unsorted", {"a", "c"}, 1, {"d", "b", "a"}, 0, {"a", "b", "c", "d"}, 1,
         {"a", "c", "d", "b"}, 0},
        {"case-sorted with unsorted", {"B"}, 16, {"b", "d"}, 0, {"B", "d"}, 16, {"B", "d"}, 0},
        {"both sorted", {"a", "c"}, 1, {"b", "c"}, 1, {"a", "b", "c"}, 1, {"a", "b", "c"}, 1},
        {"both case-sorted", {"a", "C"}, 16, {"B", "c", "d"}, 16, {"a", "B", "C", "d"}, 16,
         {"a", "B", "C", "d"}, 16},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SZLIST *first = Make(r.first, r.firstMode);
        SZLIST *second = Make(r.second, r.secondMode);
        SZLIST *made = KOVACSzListOr(&first, second, 0x1000);
        ASSERT_NE(made, nullptr);
        // Flag 0x1000 builds a new list and leaves first's items and mode untouched, as the next
        // two checks confirm.
        ASSERT_NE(made, first);
        EXPECT_EQ(Items(made), r.fresh);
        EXPECT_EQ(made->nSortMode, r.freshMode);
        EXPECT_EQ(Items(first), V(r.first.begin(), r.first.end()));
        EXPECT_EQ(first->nSortMode, r.firstMode);
        // Flag 0 merges into *first and returns the same pointer.
        SZLIST *joined = KOVACSzListOr(&first, second, 0);
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(joined, first);
        EXPECT_EQ(Items(first), r.inPlace);
        EXPECT_EQ(first->nSortMode, r.inPlaceMode);
        KOVACSzListFree(made);
        KOVACSzListFree(first);
        KOVACSzListFree(second);
    }
}

TEST(SzListOr, InPlaceFollowsTheMovedBlockAndDropsFillers) {
    SZLIST *first = Make({"a"});
    // Inserting "z" at index 2 leaves a filler at index 1.
    ASSERT_EQ(KOVACSzListInsert(&first, 2, "z"), 2);  // a filler at 1
    SZLIST *second = KOVACSzListAlloc(0);
    std::vector<std::string> expect{"a", "z"};
    // The 200 items overflow first's 512-byte block, so the in-place union has to move it.
    for (int i = 0; i < 200; ++i) {
        const std::string item = "item-" + std::to_string(i);
        ASSERT_GE(KOVACSzListAppend(&second, item.c_str()), 0);
        expect.push_back(item);
    }
    // The fillers created at 200 and 201 are not expected in the result, so "last" directly
    // follows item-199.
    ASSERT_EQ(KOVACSzListInsert(&second, 202, "last"), 202);  // fillers of second are not taken
    expect.emplace_back("last");
    const SZLIST *before = first;
    SZLIST *joined = KOVACSzListOr(&first, second, 0);
    ASSERT_NE(joined, nullptr);
    // *first is rewritten to point at the grown block.
    EXPECT_NE(first, before);
    EXPECT_EQ(joined, first);
    EXPECT_EQ(Items(first), expect);
    KOVACSzListFree(first);
    KOVACSzListFree(second);
}

TEST(SzListOr, RefusesBadArgumentsAndMixedSortModes) {
    SZLIST *a = Make({"a"}, 1);
    SZLIST *b = Make({"b"}, 16);
    SZLIST *none = nullptr;
    // Each of these rows fails with 0x0D00 and the file name "list_or". Mixing byte order with
    // case order is refused.
    struct Row {
        const char *name;
        SZLIST **first;
        const SZLIST *second;
        int flags;
    } rows[] = {
        {"null first", nullptr, b, 0},
        {"null *first", &none, b, 0},
        {"null second", &a, nullptr, 0},
        {"strcmp with case order", &a, b, 0},
        {"unknown flag word", &a, a, 0x1001},
    };
    for (const Row &r : rows) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACSzListOr(r.first, r.second, r.flags), nullptr) << r.name;
        EXPECT_EQ(KOVACErrGet(), 0x0D00) << r.name;
        EXPECT_STREQ(KOVACErrFileGet(), "list_or") << r.name;
    }
    EXPECT_EQ(Items(a), V{"a"});
    // An unknown sort mode has no union: NULL without a code.
    b->nSortMode = 2;
    KOVACErrSet(0, nullptr, 0);
    SZLIST *c = Make({"c"});
    EXPECT_EQ(KOVACSzListOr(&c, b, 0), nullptr);
    EXPECT_EQ(KOVACErrGet(), 0);
    EXPECT_EQ(Items(c), V{"c"});
    KOVACSzListFree(a);
    KOVACSzListFree(b);
    KOVACSzListFree(c);
}

TEST(SzListOr, FailedCaseComparisonEndsTheUnion) {
    // Invalid UTF-8 cannot be compared ignoring case.
    SZLIST *first = Make({"a", "q"}, 16);
    SZLIST *second = Make({"\xff\xfe", "z"}, 0);
    KOVACErrSet(0, nullptr, 0);
    // The fresh union fails with code 0x8000.
    EXPECT_EQ(KOVACSzListOr(&first, second, 0x1000), nullptr);
    EXPECT_EQ(KOVACErrGet(), 0x8000);
    EXPECT_EQ(KOVACSzListOr(&first, second, 0), nullptr);
    // In place the list keeps what it had and is left unsorted.
    EXPECT_EQ(Items(first), (V{"a", "q"}));
    EXPECT_EQ(first->nSortMode, 0);
    KOVACSzListFree(first);
    KOVACSzListFree(second);
}

}  // namespace
