/*
 * Tests the general file helpers of the KOVAC API: appending to an error log, listing ini
 * sections, touching a marker file, enumerating a directory by kind and name, matching a single
 * line against a pattern, and reading a file into an SZLIST line by line. Lists are held in the
 * List wrapper, which allocates the SZLIST and frees it on scope exit; Items and Sorted copy the
 * entries out for comparison. Each failure row resets the error state with KOVACErrSet, then
 * checks the code from KOVACErrGet and the routine tag from KOVACErrFileGet.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "kovac.h"
#include "vexo_seccomp.hpp"

namespace {

using vexo::test::ExitCodeInChild;
using vexo::test::ReadFile;
using vexo::test::ScratchDir;
using vexo::test::WriteFile;
using V = std::vector<std::string>;

// Copies the list's nItem entries in list order.
V Items(const SZLIST *list) {
    V out;
    for (int i = 0; i < list->nItem; ++i) {
        out.emplace_back(KOVACSzListGet(list, i));
    }
    return out;
}

// Directory order is not fixed, so enumeration results are compared after sorting.
V Sorted(V v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Owns one SZLIST from allocation to destruction. Tests pass &p so callee functions can append to
// it.
struct List {
    SZLIST *p = KOVACSzListAlloc(0);
    ~List() { KOVACSzListFree(p); }
};

// Each call appends its text followed by a line feed. A missing parent directory fails with
// 0x0900, and KOVACErrFileGet reports "error_log_set" for it.
TEST(ErrorLogSet, AppendsLinesAndReportsEveryWriteFailure) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string log = dir / "update.log";
    EXPECT_EQ(KOVACErrorLogSet(log.c_str(), "first"), 0);
    EXPECT_EQ(KOVACErrorLogSet(log.c_str(), "second"), 0);
    EXPECT_EQ(ReadFile(log), "first\nsecond\n");

    EXPECT_EQ(KOVACErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_EQ(KOVACErrorLogSet(log.c_str(), nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_EQ(KOVACErrorLogSet((dir / "missing/update.log").c_str(), "x"), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0900);
    EXPECT_STREQ(KOVACErrFileGet(), "error_log_set");

}

// This runs in a child, so the 20-byte file-size limit does not stay on the test process. SIGXFSZ
// is ignored so that writing past the limit fails with an error instead of killing the child.
TEST(ErrorLogSet, FullDiskAndFailedSyncAreFailures) {
    ScratchDir dir;
    const std::string log = dir / "update.log";
    // The file may grow by only a few bytes, as on a disk that is full.
    EXPECT_EQ(ExitCodeInChild([&] {
                  std::signal(SIGXFSZ, SIG_IGN);
                  rlimit limit{20, 20};
                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                      return 2;
                  }
                  const int r = KOVACErrorLogSet(log.c_str(), "a line longer than the limit");
                  return r == -1 && KOVACErrGet() == 0x0B00 ? 0 : 1;
              }),
              0);
    // If fsync fails, the call must report failure even though the line was written.
    const int rc = vexo::test::RunWithFailingSyscalls({{SYS_fsync}}, EIO, [&] {
        return KOVACErrorLogSet(log.c_str(), "x") == -1 && KOVACErrGet() == 0x0B00 ? 0 : 1;
    });
    if (rc == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "system calls cannot be made to fail here (no seccomp filters)";
    }
    EXPECT_EQ(rc, 0);
}

// The expected list shows the rules. A line indented before '[' is not a section. Blanks after ']'
// are allowed, and blanks inside the brackets are kept. An unclosed "[open" is skipped, as is a
// commented section. "[]" gives an empty name, and a last line without a line feed still counts.
TEST(FileEnumSection, ListsSectionNamesInFileOrder) {
    ScratchDir dir;
    const std::string conf = dir / "smb.conf";
    WriteFile(conf,
              "[global]\n"
              "key=1\n"
              "  [x]\n"
              "[ a b ]  \n"
              "[open\n"
              "# [comment]\n"
              "[]\n"
              "[last]");
    List list;
    ASSERT_EQ(KOVACSzListAppend(&list.p, "before"), 0);
    // The result, 5, counts the entry that was already in the list ("before") as well as the four
    // new names.
    EXPECT_EQ(KOVACFileEnumSection(conf.c_str(), &list.p), 5);
    EXPECT_EQ(Items(list.p), (V{"before", "global", " a b ", "", "last"}));
}

// The 2000-byte key line does not end the listing. The section line is '[', 1021 's', ']' and a
// line feed, 1024 bytes in all, and it makes the call fail while keeping "one".
TEST(FileEnumSection, OverlongSectionLineEndsTheListing) {
    ScratchDir dir;
    const std::string conf = dir / "long.conf";
    WriteFile(conf, "[one]\n" + std::string(2000, 'k') + "=v\n[" + std::string(1021, 's') +
                        "]\n[two]\n");
    List list;
    EXPECT_EQ(KOVACFileEnumSection(conf.c_str(), &list.p), -1);
    EXPECT_EQ(Items(list.p), V{"one"});
    // One byte shorter (1023 with its line feed) is still a name.
    WriteFile(conf, "[" + std::string(1020, 's') + "]\n[two]\n");
    // The list is emptied so that the count of 2 covers only this file.
    KOVACSzListReset(list.p);
    EXPECT_EQ(KOVACFileEnumSection(conf.c_str(), &list.p), 2);
}

TEST(FileEnumSection, RefusesBadArgumentsMissingFilesAndDirectories) {
    ScratchDir dir;
    List list;
    SZLIST *none = nullptr;
    struct Row {
        const char *name;
        std::string path;
        SZLIST **list;
        int code;
    } rows[] = {
        {"null path", "", &list.p, 0x0D00},
        {"null list", dir / "x", nullptr, 0x0D00},
        {"null *list", dir / "x", &none, 0x0D00},
        {"missing file", dir / "missing", &list.p, 0x0900},
        {"directory", dir.path(), &list.p, 0x0900},
    };
    for (const Row &r : rows) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileEnumSection(r.path.empty() ? nullptr : r.path.c_str(), r.list), -1)
            << r.name;
        EXPECT_EQ(KOVACErrGet(), r.code) << r.name;
        EXPECT_STREQ(KOVACErrFileGet(), "file_enum_section") << r.name;
    }
}

// With umask 022 the new marker gets mode 0644 and size zero.
TEST(FileTouch, CreatesMissingFileAndLeavesExistingOneAlone) {
    ScratchDir dir;
    const std::string marker = dir / ".marker";
    const mode_t old = ::umask(022);
    EXPECT_EQ(KOVACFileTouch(marker.c_str()), 0);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);

    WriteFile(marker, "content");
    // Known timestamps are set first. The second touch must leave them and the content unchanged,
    // so an existing file is not updated.
    const timespec times[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    EXPECT_EQ(KOVACFileTouch(marker.c_str()), 0);
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    EXPECT_EQ(ReadFile(marker), "content");
}

// Each refused path returns -1 but leaves the error code at 0. Only the null argument records
// 0x0D00 under the tag "file_touch".
TEST(FileTouch, RefusesDirectoriesLinksAndSpecialFiles) {
    ScratchDir dir;
    const std::string target = dir / "target";
    const std::string link = dir / "link";
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    // In a directory only root may write, what stands at the name is refused as it is.
    for (const std::string &path : {dir / "sub", link, fifo, dir / "missing/x"}) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileTouch(path.c_str()), -1) << path;
        EXPECT_EQ(KOVACErrGet(), 0) << path;  // logged, not recorded
    }
    // The link was not followed: its target was never created.
    EXPECT_EQ(::access(target.c_str(), F_OK), -1);
    EXPECT_EQ(KOVACFileTouch(nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_STREQ(KOVACErrFileGet(), "file_touch");
}

// The fixture holds directories, regular files, a FIFO, three symlinks and, when its path fits, a
// socket. The expectations show that the FIFO, the socket and the dangling link are never listed,
// while a link is listed by the kind of its target.
class FileEnumDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ / "abDir").c_str(), 0755), 0);
        for (const char *name : {"a.conf", "b.conf.bak", "ABcd", "abx.conf", "#ab"}) {
            WriteFile(dir_ / name, "x");
        }
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("sub", (dir_ / "link-to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("a.conf", (dir_ / "link-to-file").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
        // The socket is bound only if its path fits in sun_path. Closing it still leaves the
        // socket file in the directory.
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock = dir_ / "sock";
        if (s >= 0 && sock.size() < sizeof addr.sun_path) {
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
            ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        if (s >= 0) {
            ::close(s);
        }
    }

    // Checks that the returned count equals the list length before sorting the names.
    V Enum(const char *pattern, int flags) {
        List list;
        const int n = KOVACFileEnumDir(dir_.path().c_str(), pattern, &list.p, flags);
        EXPECT_EQ(n, list.p->nItem);
        return Sorted(Items(list.p));
    }

    ScratchDir dir_;
};

// With flags 0 the result matches both kind bits together. A leading '#' in a name does not hide
// it from the listing. Going by the row names, 0x40 selects directories, 0x80 regular files, 0x2 a
// prefix match, 0x4 a suffix match, and 0x400 ignores case.
TEST_F(FileEnumDirTest, FiltersByKindAndName) {
    struct Row {
        const char *name;
        const char *pattern;
        int flags;
        V expect;
    } rows[] = {
        {"everything", nullptr, 0,
         {"#ab", "ABcd", "a.conf", "abDir", "abx.conf", "b.conf.bak", "link-to-dir",
          "link-to-file", "sub"}},
        {"directories", nullptr, 0x40, {"abDir", "link-to-dir", "sub"}},
        {"regular files", nullptr, 0x80,
         {"#ab", "ABcd", "a.conf", "abx.conf", "b.conf.bak", "link-to-file"}},
        {"both bits", nullptr, 0xC0,
         {"#ab", "ABcd", "a.conf", "abDir", "abx.conf", "b.conf.bak", "link-to-dir",
          "link-to-file", "sub"}},
        {"files ending in .conf", ".conf", 0x84, {"a.conf", "abx.conf"}},
        {"files containing .conf", ".conf", 0x80, {"a.conf", "abx.conf", "b.conf.bak"}},
        {"files beginning with ab, any case", "ab", 0x482, {"ABcd", "abx.conf"}},
        {"files beginning with ab", "ab", 0x82, {"abx.conf"}},
        {"directories beginning with AB, any case", "AB", 0x442, {"abDir"}},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(Enum(r.pattern, r.flags), r.expect) << r.name;
    }
}

// Each bad argument must fail with 0x0D00, and each missing or non-directory path with 0x0900,
// both under "file_enum_dir". Negative flags count as a bad argument.
TEST_F(FileEnumDirTest, RefusesBadArgumentsAndMissingDirectory) {
    List list;
    SZLIST *none = nullptr;
    const std::string d = dir_.path();
    const std::string missing = dir_ / "missing";
    const std::string file = dir_ / "a.conf";
    struct Row {
        const char *name;
        const char *directory;
        SZLIST **list;
        int flags;
        int code;
    } rows[] = {
        {"null directory", nullptr, &list.p, 0, 0x0D00},
        {"null list", d.c_str(), nullptr, 0, 0x0D00},
        {"null *list", d.c_str(), &none, 0, 0x0D00},
        {"negative flags", d.c_str(), &list.p, -1, 0x0D00},
        {"missing directory", missing.c_str(), &list.p, 0, 0x0900},
        {"a file", file.c_str(), &list.p, 0, 0x0900},
    };
    for (const Row &r : rows) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileEnumDir(r.directory, nullptr, r.list, r.flags), -1) << r.name;
        EXPECT_EQ(KOVACErrGet(), r.code) << r.name;
        EXPECT_STREQ(KOVACErrFileGet(), "file_enum_dir") << r.name;
    }
}

// Lines starting with '#' or ';' never match, even against an empty pattern, but a blank before
// '#' makes it an ordinary line. With 0x6, "abcab" matches on its start alone. With 0x400, the
// text is upper-cased with full mapping, so sharp s becomes "SS". Bytes that are not valid UTF-8
// never match.
TEST(FileLineMatch, MatchesAtStartEndOrAnywhere) {
    struct Row {
        const char *text;
        const char *pattern;
        int flags;
        int match;
    } rows[] = {
        {"abc\n", "bc", 0x4, 1},   // the end is before the last line feed
        {"abc\n", "c\n", 0x4, 0},
        {"abc", "bc", 0x4, 1},
        {"abc", "abcd", 0x4, 0},   // longer than the text
        {"bc", "bc", 0x4, 1},
        {"a\nbc\nd", "bc", 0x4, 1},  // the end is the last line feed
        {"abc\nd", "d", 0x4, 0},
        {"abc", "ab", 0x2, 1},
        {"xabc", "ab", 0x2, 0},
        {"abc", "abc", 0x6, 1},    // 0x2 is tested first
        {"abcab", "ab", 0x6, 1},
        {"xab", "ab", 0x6, 0},
        {"xaby", "ab", 0, 1},
        {"xy", "ab", 0, 0},
        {"abc", "", 0, 1},
        {"#abc", "abc", 0, 0},     // comment lines never match
        {";abc", "", 0x2, 0},
        {" #abc", "abc", 0, 1},
        {"ABC", "abc", 0, 0},
        {"xAbC", "abc", 0x404, 1},
        {"stra\xc3\x9f" "e", "SS", 0x400, 1},  // full upper-case mapping: sharp s is SS
        {"stra\xc3\x9f" "e", "SS", 0, 0},
        {"\xff\xfe", "a", 0x400, 0},  // cannot be upper-cased
    };
    for (const Row &r : rows) {
        EXPECT_EQ(KOVACFileLineMatch(r.text, r.pattern, r.flags), r.match)
            << '"' << r.text << "\" / \"" << r.pattern << "\" / 0x" << std::hex << r.flags;
    }
    // Bad arguments return 0, the same as no match, so only the recorded 0x0D00 tells them apart.
    for (auto [text, pattern, flags] : {std::tuple<const char *, const char *, int>{nullptr, "a", 0},
                                        {"a", nullptr, 0},
                                        {"a", "a", -1}}) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileLineMatch(text, pattern, flags), 0);
        EXPECT_EQ(KOVACErrGet(), 0x0D00);
        EXPECT_STREQ(KOVACErrFileGet(), "file_line_match");
    }
}

// The 1500-byte line splits into 1023 bytes and then 477 bytes with the line feed. Each complete
// line keeps its line feed, and the last line without one is added as it is. Success returns 0,
// not a count, and an empty file adds nothing.
TEST(FileReadLines, AppendsLinesInPiecesOfAtMost1023Bytes) {
    ScratchDir dir;
    const std::string path = dir / "lines";
    const std::string longLine(1500, 'x');
    WriteFile(path, "one\n\n" + longLine + "\nlast");
    List list;
    ASSERT_EQ(KOVACSzListAppend(&list.p, "before"), 0);
    EXPECT_EQ(KOVACFileReadLines(path.c_str(), &list.p), 0);
    EXPECT_EQ(Items(list.p),
              (V{"before", "one\n", "\n", std::string(1023, 'x'), std::string(477, 'x') + "\n",
                 "last"}));

    WriteFile(path, "");
    KOVACSzListReset(list.p);
    EXPECT_EQ(KOVACFileReadLines(path.c_str(), &list.p), 0);
    EXPECT_EQ(list.p->nItem, 0);
}

// Every row fails with its code under "file_read_lines", and none of them may add an entry to the
// list.
TEST(FileReadLines, RefusesBadArgumentsMissingFilesAndDirectories) {
    ScratchDir dir;
    List list;
    SZLIST *none = nullptr;
    const std::string missing = dir / "missing";
    struct Row {
        const char *name;
        const char *path;
        SZLIST **list;
        int code;
    } rows[] = {
        {"null path", nullptr, &list.p, 0x0D00},
        {"null list", missing.c_str(), nullptr, 0x0D00},
        {"null *list", missing.c_str(), &none, 0x0D00},
        {"missing file", missing.c_str(), &list.p, 0x0900},
        {"directory", dir.path().c_str(), &list.p, 0x0900},
    };
    for (const Row &r : rows) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileReadLines(r.path, r.list), -1) << r.name;
        EXPECT_EQ(KOVACErrGet(), r.code) << r.name;
        EXPECT_STREQ(KOVACErrFileGet(), "file_read_lines") << r.name;
    }
    EXPECT_EQ(list.p->nItem, 0);
}

}  // namespace
