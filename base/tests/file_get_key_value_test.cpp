/*
 * Checks how KOVACFileGetKeyValue finds a key in a text file and what it returns, copies into the
 * buffer and leaves in the error slot, driven mostly by a table of file contents. The KeyValueRead
 * fixture writes each content to a new file in a scratch directory. A shared table of all the
 * library's readers is run against FIFOs, device links, directories and an injected read error,
 * each in a child process. The remaining tests cover the case-insensitive KOVACFileCheckKeyValue
 * and the line helpers for key matching, section headers and regular files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "../kovac_internal.h"
#include "vexo_seccomp.hpp"

namespace {

using vexo::test::ScratchDir;
using vexo::test::WriteFile;
using namespace std::string_literals;

class KeyValueRead : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string File(const std::string &content) {
        // The counter gives every call a new name (f0, f1, …), so the table cases of one test
        // never overwrite each other's content.
        const std::string path = dir_ / ("f" + std::to_string(n_++));
        WriteFile(path, content);
        return path;
    }
    ScratchDir dir_;
    int n_ = 0;
};

// On success result is the value's length plus its terminator; it is 0 when no value is found and
// -1 when the value does not fit. size must stay within the 16-byte buffer the loop passes.
struct ReadCase {
    const char *name;
    std::string content;
    const char *key;
    int flags;
    int size;
    int result;
    const char *buffer;  // the buffer afterwards
    int code;            // the error slot afterwards (0: untouched)
};

TEST_F(KeyValueRead, ReadsTheConvention) {
    // Worked example: "key=abc" needs 4 bytes, so size 4 fits and returns 4, while size 3 returns
    // -1 with 0x0100 and leaves the buffer empty. An empty quoted value still returns 1 with "".
    const ReadCase cases[] = {
        {"plain", "key=abc\n", "key", 0, 16, 4, "abc", 0},
        {"too small", "key=abc\n", "key", 0, 3, -1, "", 0x0100},
        {"exact fit", "key=abc\n", "key", 0, 4, 4, "abc", 0},
        {"no value", "key=\n", "key", 0, 16, 0, "", 0x2000},
        {"no value at the end", "key=", "key", 0, 16, 0, "", 0x2000},
        {"empty quoted value", "key=\"\"\n", "key", 0, 16, 1, "", 0},
        {"spaces and quotes", " key = \"a b\" \n", "key", 0, 16, 4, "a b", 0},
        {"later equals belong to the value", "key = a=b\n", "key", 0, 16, 4, "a=b", 0},
        {"leading equals are skipped", "==key=v\n", "key", 0, 16, 2, "v", 0},
        {"comments", "#key=1\n;key=2\n", "key", 0, 16, 0, "", 0x2000},
        {"indented hash is a key", "  #key=1\n", "#key", 0, 16, 2, "1", 0},
        {"first wins", "key=1\nkey=2\n", "key", 0, 16, 2, "1", 0},
        {"last wins with flag", "key=1\nkey=2\n", "key", 1, 16, 2, "2", 0},
        {"first line without value ends the search", "key=\nkey=2\n", "key", 0, 16, 0, "",
         0x2000},
        {"valueless line then value, last wins", "key=1\nkey\nkey=2\n", "key", 1, 16, 2, "2", 0},
        {"valueless line last keeps the earlier value", "key=1\nkey=\n", "key", 1, 16, 2, "1", 0},
        {"later value too long leaves the earlier", "key=1\nkey=12345\n", "key", 1, 3, -1, "1",
         0x0100},
        {"earlier value too long, later fits", "key=12345\nkey=12\n", "key", 1, 3, 3, "12", 0},
        {"line without equals", "key\n", "key", 0, 16, 0, "", 0x2000},
        {"keys differ by case", "Key=1\n", "key", 0, 16, 0, "", 0x2000},
        {"caller's key is not trimmed", "key=1\n", " key", 0, 16, 0, "", 0x2000},
        {"sections are ignored", "[a]\nx=1\n[b]\nkey=2\n", "key", 0, 16, 2, "2", 0},
        {"no final line feed", "a=1\nkey=last", "key", 0, 16, 5, "last", 0},
        {"CR LF endings", "a=1\r\nkey=v\r\nb=2\r\n", "key", 0, 16, 2, "v", 0},
        {"NUL bytes", "a=1\0junk\nkey=v\0x=y\nb\0key=z\n"s, "key", 1, 16, 2, "v", 0},
        {"NUL before the key", "\0key=1\n"s, "key", 0, 16, 0, "", 0x2000},
        {"empty file", "", "key", 0, 16, 0, "", 0x2000},
        {"key is a prefix of another", "keyboard=1\nkey=2\n", "key", 0, 16, 2, "2", 0},
    };
    // With flag 1 the last value wins. A later line without a value keeps the earlier one, and so
    // does a later value too long for size, though the result is then -1.
    for (const auto &c : cases) {
        const std::string path = File(c.content);
        char buffer[16] = "";
        // Zeroing the slot before each call lets code 0 in a case mean the call left the slot
        // alone; buffer starts as "" for the same reason.
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), c.key, buffer, c.size, c.flags), c.result)
            << c.name;
        EXPECT_STREQ(buffer, c.buffer) << c.name;
        EXPECT_EQ(KOVACErrGet(), c.code) << c.name;
    }
}

TEST_F(KeyValueRead, NullBufferWithSizeZeroAsksForTheSize) {
    const std::string path = File("a=1\nkey=abc\n");
    // With a null buffer and size 0 the call only measures: 4, for "abc" and its terminator.
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 4);
    char buffer[4] = "zz";
    // A real buffer with size 0 counts as too small: -1, 0x0100, and "zz" left as it was.
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "key", buffer, 0, 0), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0100);
    EXPECT_STREQ(buffer, "zz");
}

TEST_F(KeyValueRead, MissingKeyNamesThisFileAndLine) {
    const std::string path = File("a=1\n");
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 0);
    EXPECT_EQ(KOVACErrGet(), 0x2000);
    // The stem names the library source that recorded the miss, not this test; since its line is
    // not fixed, only that it is positive is checked.
    EXPECT_STREQ(KOVACErrFileGet(), "file_get_key_value");
    EXPECT_GT(KOVACErrLineGet(), 0);
    char text[64];
    std::snprintf(text, sizeof text, "[0x%04X %s:%d]", static_cast<unsigned>(KOVACErrGet()),
                  KOVACErrFileGet(), KOVACErrLineGet());
    EXPECT_EQ(std::string(text),
              "[0x2000 file_get_key_value:" + std::to_string(KOVACErrLineGet()) + "]");
}

TEST_F(KeyValueRead, LongLinesAreReadWhole) {
    // Each line is 1 << 20 bytes, so the reader must keep reading past any short fixed chunk; the
    // value after the junk line comes back whole with big.size() + 1.
    const std::string big(1 << 20, 'x');
    const std::string path = File("junk=" + big + "\nkey=" + big + "\ntail=1");
    std::string buffer(big.size() + 1, '\0');
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "key", buffer.data(), (int)buffer.size(), 0),
              (int)big.size() + 1);
    EXPECT_EQ(std::strlen(buffer.c_str()), big.size());
    char small[8];
    // The last line has no line feed, yet "tail" still yields "1" and 2.
    EXPECT_EQ(KOVACFileGetKeyValue(path.c_str(), "tail", small, sizeof small, 0), 2);
    EXPECT_STREQ(small, "1");
}

TEST_F(KeyValueRead, RefusesBadArgumentsAndMissingFiles) {
    const std::string path = File("key=1\n");
    char buffer[8];
    const struct {
        const char *name;
        const char *path;
        const char *key;
        char *buffer;
        int size;
        int flags;
        int code;
    } cases[] = {
        {"no path", nullptr, "key", buffer, 8, 0, 0x0D00},
        {"no key", path.c_str(), nullptr, buffer, 8, 0, 0x0D00},
        {"negative flags", path.c_str(), "key", buffer, 8, -1, 0x0D00},
        {"negative size", path.c_str(), "key", buffer, -1, 0, 0x0D00},
        {"no buffer with a size", path.c_str(), "key", nullptr, 8, 0, 0x0D00},
        {"missing file", "/nonexistent/kovac/file", "key", buffer, 8, 0, 0x0900},
    };
    for (const auto &c : cases) {
        KOVACErrSet(0, nullptr, 0);
        // Every case fails with -1; the argument cases must record 0x0D00 and the nonexistent path
        // 0x0900.
        EXPECT_EQ(KOVACFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1) << c.name;
        EXPECT_EQ(KOVACErrGet(), c.code) << c.name;
    }
}

// Every reader of the library, run on one path: its result and error code.
struct Reader {
    const char *name;
    int (*read)(const char *path);
};

// Captureless lambdas convert to Reader's plain function pointer; each returns its reader's own
// result, so callers can compare it with -1.
const Reader kReaders[] = {
    {"KOVACFileGetKeyValue",
     [](const char *path) {
         char buffer[16];
         return KOVACFileGetKeyValue(path, "key", buffer, sizeof buffer, 0);
     }},
    {"KOVACFileGetKeys",
     [](const char *path) {
         vexo::SzHashOwner hash(KOVACSzHashAlloc(16));
         return KOVACFileGetKeys(path, nullptr, hash.addr(), "=");
     }},
    {"KOVACFileGetPair",
     [](const char *path) {
         vexo::SzHashOwner hash(KOVACSzHashAlloc(16));
         return KOVACFileGetPair(path, hash.addr());
     }},
    {"KOVACFileEnumSection",
     [](const char *path) {
         vexo::SzListOwner list(KOVACSzListAlloc(512));
         return KOVACFileEnumSection(path, list.addr());
     }},
    {"KOVACFileReadLines",
     [](const char *path) {
         vexo::SzListOwner list(KOVACSzListAlloc(512));
         return KOVACFileReadLines(path, list.addr());
     }},
};

// Anyone may plant a FIFO or a link to a device at a fixed name: reading it must neither
// block nor run through memory. Each read runs in a child with an alarm, so a reader that
// blocks fails the case instead of hanging the test.
TEST_F(KeyValueRead, ReadersRefuseAnythingButARegularFile) {
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir_ / "zero";
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::string linked = dir_ / "linked";
    ASSERT_EQ(::symlink(File("key=1\n[s]\n").c_str(), linked.c_str()), 0);
    const struct {
        const char *name;
        std::string path;
        bool refused;
    } paths[] = {
        {"FIFO", fifo, true},
        {"link to /dev/zero", zero, true},
        {"directory", dir_.path(), true},
        {"link to a regular file", linked, false},
    };
    for (const auto &p : paths) {
        for (const Reader &reader : kReaders) {
            // The body runs in a forked child whose exit code is the lambda's value: 1 means a
            // refused path was read or left another code, and 2 means the regular file behind the
            // link was refused.
            const int rc = vexo::test::ExitCodeInChild([&] {
                ::alarm(10);
                KOVACErrSet(0, nullptr, 0);
                const int got = reader.read(p.path.c_str());
                if (p.refused) {
                    return got == -1 && KOVACErrGet() == 0x0900 ? 0 : 1;
                }
                return got >= 0 ? 0 : 2;
            });
            EXPECT_EQ(rc, 0) << reader.name << " on a " << p.name;
        }
    }
}

// A read error is no end of the file: a caller must not take its default for the answer.
TEST_F(KeyValueRead, ReadErrorIsAFailure) {
    const std::string path = File("key=yes\n");
    // Every read system call fails with EIO inside the callback. Each reader must return -1 and
    // record 0x0A00; the return values 1 and 2 tell the two checks apart.
    const int rc = vexo::test::RunWithFailingSyscalls({{SYS_read}}, EIO, [&] {
        for (const Reader &reader : kReaders) {
            KOVACErrSet(0, nullptr, 0);
            if (reader.read(path.c_str()) != -1 || KOVACErrGet() != 0x0A00) {
                return 1;
            }
        }
        // Not the caller's default (1) that an absent key gets.
        return KOVACFileCheckKeyValue(path.c_str(), "key", "no", 1) == 0 ? 0 : 2;
    });
    if (rc == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "no seccomp filter under this emulator";
    }
    EXPECT_EQ(rc, 0);
}

TEST_F(KeyValueRead, CheckKeyValueComparesIgnoringCase) {
    // "YES" and "Yes" must match "yes" despite case; d is empty, and long holds 600 y's.
    const std::string path = File("a=YES\nb=Yes\nc=no\nd=\nlong=" + std::string(600, 'y') + "\n");
    const struct {
        const char *key;
        int expected;
    } cases[] = {{"a", 1}, {"b", 1}, {"c", 0}, {"d", 7}, {"absent", 7}, {"long", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(KOVACFileCheckKeyValue(path.c_str(), c.key, "yes", 7), c.expected) << c.key;
    }
    // A nonexistent file gives 0, not the default.
    EXPECT_EQ(KOVACFileCheckKeyValue((dir_ / "missing").c_str(), "a", "yes", 7), 0);
    KOVACErrSet(0, nullptr, 0);
    // A null compare value is refused, with 0x0D00 recorded under the stem file_check_key_value.
    EXPECT_EQ(KOVACFileCheckKeyValue(path.c_str(), "a", nullptr, 7), 0);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_STREQ(KOVACErrFileGet(), "file_check_key_value");
}

TEST(KeyValueLine, MatchCutsAtTheEqualsThatEndsTheKey) {
    const struct {
        const char *line;
        const char *key;
        int match;
        const char *after;  // the line afterwards
    } cases[] = {
        {" b = 1\n", "b", 1, " b "},     {"b=1", "b", 1, "b"},
        {"b\n", "b", 1, "b\n"},          {"\"b\"=1", "b", 1, "\"b\""},
        {"#b=1", "b", 0, "#b=1"},        {";b=1", "b", 0, ";b=1"},
        {"bb=1", "b", 0, "bb"},          {"=b=1", "b", 1, ""},
        {"===", "b", 0, ""},             {"  =1", "", 1, "  "},
    };
    // The line is copied into a writable buffer because the match cuts it in place at the equals
    // sign; 32 bytes hold the longest case. Examples: " b = 1\n" is cut to " b " and matches b.
    // "bb=1" is cut to "bb" but does not match. "=b=1" skips the leading equals, matches, and
    // leaves "". Lines starting with # or ; stay whole and never match.
    for (const auto &c : cases) {
        char line[32];
        std::strcpy(line, c.line);
        EXPECT_EQ(KOVACFileLineKeyMatch(line, c.key), c.match) << c.line;
        EXPECT_STREQ(line, c.after) << c.line;
    }
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(KOVACFileLineKeyMatch(nullptr, "b"), 0);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_STREQ(KOVACErrFileGet(), "file_line_key_match");
}

TEST(KeyValueLine, SectionLines) {
    const struct {
        const char *line;
        int expected;
    } cases[] = {{"[a]", 1},   {"[a]  \n", 1}, {"[]", 1},  {"[", 0},      {"a]", 0},
                 {"[a] x", 0}, {"[a", 0},      {" [a]", 0}, {"[]\t\r\n", 1}, {"", 0}};
    // A section needs '[' as the first byte and ']' followed only by whitespace up to the given
    // length, so " [a]", "[a] x" and "[a" fail while "[]\t\r\n" passes.
    for (const auto &c : cases) {
        EXPECT_EQ(KOVAIFileLineIsSection(c.line, (int)std::strlen(c.line)), c.expected) << c.line;
    }
    // A null line yields 0 for any length.
    EXPECT_EQ(KOVAIFileLineIsSection(nullptr, 3), 0);
}

TEST_F(KeyValueRead, IsRegularFollowsLinks) {
    const std::string file = File("x");
    const std::string link = dir_ / "link";
    const std::string dangling = dir_ / "dangling";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/x", dangling.c_str()), 0);
    // Links are followed: a link to a file counts as regular, while a dangling link and a
    // directory do not.
    EXPECT_EQ(KOVACFileIsRegular(file.c_str()), 1);
    EXPECT_EQ(KOVACFileIsRegular(link.c_str()), 1);
    EXPECT_EQ(KOVACFileIsRegular(dangling.c_str()), 0);
    EXPECT_EQ(KOVACFileIsRegular(dir_.path().c_str()), 0);
    EXPECT_EQ(KOVACFileIsRegular(nullptr), 0);
}

}  // namespace
