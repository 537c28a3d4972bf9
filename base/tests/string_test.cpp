/*
 * Exercises the string helpers through tables of cases: trimming of white space and quotes in
 * place or into a separate buffer, a token cursor, splitting into an SZLIST that skips or keeps
 * empty fields, and key=value pairs. Refused calls are checked for -1, error code 0x0D00 and the
 * name KOVACErrFileGet returns. KOVACErrSet(0, nullptr, 0) clears the error first, so a value left
 * from an earlier call cannot make the check pass.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../kovac_internal.h"

namespace {

// Copies the first nItem entries of rgszItem, so whole lists compare with EXPECT_EQ and print on
// mismatch.
std::vector<std::string> Items(const SZLIST *list) {
    std::vector<std::string> v;
    for (int i = 0; i < list->nItem; ++i) {
        v.emplace_back(list->rgszItem[i]);
    }
    return v;
}

struct TrimCase {
    const char *name;
    const char *text;
    const char *expected;
};

// Only space, tab, CR and LF are stripped, as the vertical tab and form feed case shows. Quotes go
// only as one pair enclosing the rest, so a doubled pair keeps its inner quotes.
TEST(StrTrimSpace, StripsFourSpaceCharactersAndOnePairOfQuotes) {
    const TrimCase cases[] = {
        {"quoted, spaces and CR LF", "  \"yes\"\r\n", "yes"},
        {"only white space", "\t \n", ""},
        {"empty", "", ""},
        {"vertical tab and form feed stay", "\va\f", "\va\f"},
        {"two quotes become empty", "\"\"", ""},
        {"a lone quote stays", "\"", "\""},
        {"space inside quotes stays", "\" a \"", " a "},
        {"inner quotes stay", "a\"b\"", "a\"b\""},
        {"only one pair goes", "\"\"x\"\"", "\"x\""},
        {"quote on one end only", "\"abc", "\"abc"},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        // With a null out the text is trimmed in place, and the result is the trimmed length.
        EXPECT_EQ(KOVACStrTrimSpace(text.data(), nullptr), (int)std::strlen(c.expected)) << c.name;
        EXPECT_STREQ(text.c_str(), c.expected) << c.name;
        std::string again = c.text;
        // Sized to the source and filled with 'z', so output left without its terminator fails
        // EXPECT_STREQ.
        std::vector<char> out(again.size() + 1, 'z');
        EXPECT_EQ(KOVACStrTrimSpace(again.data(), out.data()), (int)std::strlen(c.expected));
        EXPECT_STREQ(out.data(), c.expected) << c.name;
        EXPECT_EQ(again, c.text) << c.name;  // the source stays when out is elsewhere
    }
}

// A null set strips white space but, unlike KOVACStrTrimSpace, leaves the quotes; an empty set
// strips nothing.
TEST(StrTrim, StripsTheCallersSet) {
    const struct {
        const char *text;
        const char *set;
        const char *expected;
    } cases[] = {{"xxabcxx", "x", "abc"},
                 {"\"a\"", nullptr, "\"a\""},
                 {" \t a b \r\n", nullptr, "a b"},
                 {"--", "-", ""},
                 {"abc", "", "abc"}};
    for (const auto &c : cases) {
        char text[32];
        std::strcpy(text, c.text);
        EXPECT_EQ(KOVACStrTrim(text, text, c.set), (int)std::strlen(c.expected)) << c.text;
        EXPECT_STREQ(text, c.expected);
    }
}

// The source "  abc  " spans eight bytes with its terminator. Out at offset 1 or 7 lands inside it
// and is refused. Offset 8, just past it, and offset 0, trimming in place, both give "abc", length
// 3.
TEST(StrTrim, RefusesOverlapAndNull) {
    char text[] = "  abc  ";
    const struct {
        char *out;
        bool refused;
    } cases[] = {{text + 1, true}, {text + 7, true}, {text + 8, false}, {text, false}};
    for (const auto &c : cases) {
        char copy[sizeof text + 8];
        std::strcpy(copy, text);
        // Rebases the offset onto copy, whose eight spare bytes give offset 8 room for the result.
        char *out = c.out == nullptr ? nullptr : copy + (c.out - text);
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACStrTrimSpace(copy, out), c.refused ? -1 : 3) << (c.out - text);
        EXPECT_EQ(KOVACErrGet(), c.refused ? 0x0D00 : 0);
        if (c.refused) {
            EXPECT_STREQ(KOVACErrFileGet(), "string_trim_space");
        }
        // Restored because the in-place case has already trimmed copy.
        std::strcpy(copy, text);
        EXPECT_EQ(KOVACStrTrim(copy, out, nullptr), c.refused ? -1 : 3);
        if (c.refused) {
            EXPECT_STREQ(KOVACErrFileGet(), "string_trim");
        }
    }
    EXPECT_EQ(KOVACStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_EQ(KOVACStrTrim(nullptr, nullptr, "x"), -1);
}

// Leading delimiters are skipped, and the cursor becomes null after the last token. A null cursor,
// a null cursor pointer or a null delimiter set all yield nullptr.
TEST(StrTokNext, SkipsEmptyFields) {
    char text[] = "==a=b";
    char *cursor = text;
    EXPECT_STREQ(KOVAIStrTokNext(&cursor, "="), "a");
    EXPECT_STREQ(KOVAIStrTokNext(&cursor, "="), "b");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(KOVAIStrTokNext(&cursor, "="), nullptr);
    char other[] = "x";
    cursor = other;
    EXPECT_EQ(KOVAIStrTokNext(&cursor, nullptr), nullptr);
    EXPECT_EQ(KOVAIStrTokNext(nullptr, "="), nullptr);
}

struct SplitCase {
    const char *name;
    const char *text;
    const char *delimiters;
    std::vector<std::string> tok;
    std::vector<std::string> sep;
};

// For ",a,,b," Tok keeps the two non-empty tokens, while Sep keeps every field. With Sep, n
// delimiters give n + 1 fields, so four commas give five and empty text gives one empty field.
TEST(StrSplit, TokSkipsEmptyTokensSepKeepsThem) {
    const SplitCase cases[] = {
        {"edges and doubles", ",a,,b,", ",", {"a", "b"}, {"", "a", "", "b", ""}},
        {"empty text", "", ",", {}, {""}},
        {"no delimiter", "abc", ",", {"abc"}, {"abc"}},
        {"two delimiters", "a b;c", " ;", {"a", "b", "c"}, {"a", "b", "c"}},
        {"only delimiters", ",,", ",", {}, {"", "", ""}},
    };
    for (const auto &c : cases) {
        SZLIST *list = KOVACSzListAlloc(0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(KOVACStrTok(c.text, c.delimiters, &list), (int)c.tok.size()) << c.name;
        EXPECT_EQ(Items(list), c.tok) << c.name;
        // Emptied between the calls so that Sep's fields are not counted after Tok's.
        KOVACSzListReset(list);
        EXPECT_EQ(KOVACStrSep(c.text, c.delimiters, &list), (int)c.sep.size()) << c.name;
        EXPECT_EQ(Items(list), c.sep) << c.name;
        KOVACSzListFree(list);
    }
}

// 500 tokens outgrow a list allocated with capacity 0, so the call hands back a different list
// through the pointer, and that is the one freed.
TEST(StrSplit, ManyTokensGrowTheCallersList) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text += "token" + std::to_string(i) + ",";
    }
    SZLIST *list = KOVACSzListAlloc(0);
    SZLIST *first = list;
    ASSERT_EQ(KOVACStrTok(text.c_str(), ",", &list), 500);
    EXPECT_NE(list, first);
    EXPECT_STREQ(KOVACSzListGet(list, 499), "token499");
    KOVACSzListFree(list);
}

TEST(StrSplit, RefusesBadArguments) {
    SZLIST *list = KOVACSzListAlloc(0);
    SZLIST *none = nullptr;
    using Split = int (*)(const char *, const char *, SZLIST **);
    const struct {
        Split split;
        const char *file;
    } fns[] = {{KOVACStrTok, "string_tok"}, {KOVACStrSep, "string_sep"}};
    for (const auto &f : fns) {
        // Unary plus turns each captureless lambda into a plain function pointer, giving the
        // braced list a single element type. The four calls pass a null text, null delimiters, a
        // null list pointer and a pointer to a null list.
        for (auto call : {+[](Split s, SZLIST **l, SZLIST **) { return s(nullptr, ",", l); },
                          +[](Split s, SZLIST **l, SZLIST **) { return s("a", nullptr, l); },
                          +[](Split s, SZLIST **, SZLIST **) { return s("a", ",", nullptr); },
                          +[](Split s, SZLIST **, SZLIST **n) { return s("a", ",", n); }}) {
            KOVACErrSet(0, nullptr, 0);
            EXPECT_EQ(call(f.split, &list, &none), -1) << f.file;
            EXPECT_EQ(KOVACErrGet(), 0x0D00);
            EXPECT_STREQ(KOVACErrFileGet(), f.file);
        }
    }
    // None of the refused calls added anything to the caller's list.
    EXPECT_EQ(list->nItem, 0);
    KOVACSzListFree(list);
}

// Only the first '=' splits, and each side is trimmed of white space and one pair of quotes. An
// empty value is kept, while a missing key or a missing '=' gives -1 and an empty list.
TEST(StrSepPair, CutsAtTheFirstEquals) {
    const struct {
        const char *text;
        int result;
        std::vector<std::string> items;
    } cases[] = {{" key = a=b ", 0, {"key", "a=b"}},
                 {"key=", 0, {"key", ""}},
                 {"\"k\" = \"v\"", 0, {"k", "v"}},
                 {"=x", -1, {}},
                 {"  =x", -1, {}},
                 {"novalue", -1, {}}};
    for (const auto &c : cases) {
        SZLIST *list = KOVACSzListAlloc(0);
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACStrSepPair(c.text, &list), c.result) << c.text;
        EXPECT_EQ(Items(list), c.items) << c.text;
        if (c.result < 0) {
            EXPECT_EQ(KOVACErrGet(), 0x0D00) << c.text;
            EXPECT_STREQ(KOVACErrFileGet(), "string_sep_pair");
        }
        KOVACSzListFree(list);
    }
    SZLIST *none = nullptr;
    EXPECT_EQ(KOVACStrSepPair("a=b", &none), -1);
    EXPECT_EQ(KOVACStrSepPair("a=b", nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
}

}  // namespace
