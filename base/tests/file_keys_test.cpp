/*
 * Exercises the key-file routines of kovac.h against real files in a scratch directory.
 * KOVACFileGetKeys and KOVACFileGetPair read key/value lines into an SZHASH, and KOVACFileSetKeys
 * rewrites a file from one hash of keys to set and one of keys to remove. Hash and List each own
 * one library container per test, so a hash passed by address can be replaced by the library and
 * is still freed at scope end. Each failure case clears the error state first, then checks the -1
 * result, the code KOVACErrGet reports and the function name KOVACErrFileGet reports. The writer's
 * failure tests also check that the file is unchanged and that no temporary name is left.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "kovac.h"
#include "vexo_seccomp.hpp"

namespace {

using vexo::test::ExitCodeInChild;
using vexo::test::ReadFile;
using vexo::test::ScratchDir;
using vexo::test::WriteFile;
using Map = std::map<std::string, std::string>;

// Owns one SZHASH for a test; p is allocated at member initialisation, before the constructor body
// adds the given pairs.
struct Hash {
    explicit Hash(std::initializer_list<std::pair<const char *, const char *>> pairs = {}) {
        for (const auto &[k, v] : pairs) {
            // The address of p is passed because setting a value may replace the hash; a negative
            // return fails the test, but the remaining pairs are still tried.
            EXPECT_GE(KOVACSzHashSetValue(&p, k, v), 0);
        }
    }
    ~Hash() { KOVACSzHashFree(p); }
    // Flattens the buckets into a std::map so that comparisons do not depend on bucket order;
    // empty buckets have a null szKey and are skipped.
    Map Pairs() const {
        Map m;
        for (int i = 0; i < p->nBucket; ++i) {
            if (p->rgBucket[i].szKey != nullptr) {
                m[p->rgBucket[i].szKey] = p->rgBucket[i].szValue;
            }
        }
        return m;
    }
    SZHASH *p = KOVACSzHashAlloc(0);
};

// Owns one SZLIST in the same way as Hash, appending items through the address of p.
struct List {
    explicit List(std::initializer_list<const char *> items = {}) {
        for (const char *item : items) {
            EXPECT_GE(KOVACSzListAppend(&p, item), 0);
        }
    }
    ~List() { KOVACSzListFree(p); }
    SZLIST *p = KOVACSzListAlloc(0);
};

TEST(FileGetKeys, LaterLineWinsWithoutWantedListFirstLineWithIt) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path, "a=1\n# b=comment\n;c=comment\na=2\nb=\nnovalue\n  d = \"x y\" \ne=f=g");
    Hash all;
    // Without a wanted list each later line overwrites its key, so a=2 wins. Lines starting with #
    // or ; and the line without a separator are dropped, and surrounding spaces and quotes are
    // trimmed. Only the first '=' splits a line, so e gets f=g; b= gives an empty value, and the
    // result counts the four keys a, b, d and e.
    EXPECT_EQ(KOVACFileGetKeys(path.c_str(), nullptr, &all.p, "="), 4);
    EXPECT_EQ(all.Pairs(), (Map{{"a", "2"}, {"b", ""}, {"d", "x y"}, {"e", "f=g"}}));

    Hash some;
    List wanted{"a", "e", "zz"};
    // With a wanted list the first matching line is kept, so a stays 1. Unlisted keys are skipped
    // and the absent zz adds nothing, which gives 2.
    EXPECT_EQ(KOVACFileGetKeys(path.c_str(), wanted.p, &some.p, "="), 2);
    EXPECT_EQ(some.Pairs(), (Map{{"a", "1"}, {"e", "f=g"}}));
    EXPECT_EQ(wanted.p->nItem, 3);  // the caller's list is only read

    // A sorted wanted list, and other separators.
    WriteFile(path, "name  alpha beta\nother\tx\nname gamma\n");
    Hash spaced;
    List sorted{"name"};
    KOVACSzListSort(sorted.p, 1);
    // Separators are a set of characters here: the run of spaces after name is consumed and alpha
    // beta is kept whole, while the later name gamma is ignored because a wanted list keeps the
    // first match.
    EXPECT_EQ(KOVACFileGetKeys(path.c_str(), sorted.p, &spaced.p, " \t"), 1);
    EXPECT_EQ(spaced.Pairs(), (Map{{"name", "alpha beta"}}));

    // An empty wanted list reads every key; keys already in the hash stay.
    List none;
    // The hash from the previous read is reused: with no list restricting the read, name is
    // overwritten by the later line gamma, and other is added.
    EXPECT_EQ(KOVACFileGetKeys(path.c_str(), none.p, &spaced.p, " \t"), 2);
    EXPECT_EQ(spaced.Pairs(), (Map{{"name", "gamma"}, {"other", "x"}}));
}

TEST(FileGetKeys, FailuresAreReportedNotTakenForTheFile) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path, "a=1\nb=2\n");
    Hash h;
    SZHASH *none = nullptr;
    struct Row {
        const char *name;
        const char *path;
        SZHASH **hash;
        const char *separators;
        int code;
    } rows[] = {
        {"null path", nullptr, &h.p, "=", 0x0D00},
        {"null hash", path.c_str(), nullptr, "=", 0x0D00},
        {"null *hash", path.c_str(), &none, "=", 0x0D00},
        {"null separators", path.c_str(), &h.p, nullptr, 0x0D00},
        {"missing file", "/nonexistent-dir-for-test/conf", &h.p, "=", 0x0900},
        {"directory", dir.path().c_str(), &h.p, "=", 0x0900},
    };
    // Clearing the error state before each call ensures the code checked is the one this call set.
    for (const Row &r : rows) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileGetKeys(r.path, nullptr, r.hash, r.separators), -1) << r.name;
        EXPECT_EQ(KOVACErrGet(), r.code) << r.name;
        EXPECT_STREQ(KOVACErrFileGet(), "file_get_keys") << r.name;
    }
    // A key that cannot be stored (a one-bucket hash holds one key) fails the read; what
    // was stored before stays.
    SZHASH *tiny = KOVAISzHashAllocBuckets(1, 0);
    // With one bucket, a is stored and storing b fails, so the read returns -1 with the first pair
    // already in the hash.
    EXPECT_EQ(KOVACFileGetKeys(path.c_str(), nullptr, &tiny, "="), -1);
    EXPECT_STREQ(KOVACSzHashGetValue(tiny, "a"), "1");
    KOVACSzHashFree(tiny);
    // A wanted list that cannot be united with the private list.
    List odd{"a"};
    // Setting nSortMode to 2 makes uniting the wanted list with the routine's own list fail, and
    // that fails the whole read.
    odd.p->nSortMode = 2;
    EXPECT_EQ(KOVACFileGetKeys(path.c_str(), odd.p, &h.p, "="), -1);
}

TEST(FileGetPair, ReadsEveryPairAndPassesOverLinesWithoutOne) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path, "[section]\nnovalue\n a = \"1\" \n=x\nb=\n#c=3\nd=e=f\na=2");
    Hash h;
    KOVACErrSet(0, nullptr, 0);
    // The section header, the line without '=', the empty key in =x and the # comment give no
    // pair. The later a=2 overwrites the trimmed, unquoted 1, and d keeps everything after its
    // first '='.
    EXPECT_EQ(KOVACFileGetPair(path.c_str(), &h.p), 3);
    EXPECT_EQ(h.Pairs(), (Map{{"a", "2"}, {"b", ""}, {"d", "e=f"}}));
    EXPECT_EQ(KOVACErrGet(), 0x0D00);  // left by the lines without a pair

    WriteFile(path, "");
    // An empty file adds nothing, and the result is still 3, the number of keys the reused hash
    // already holds.
    EXPECT_EQ(KOVACFileGetPair(path.c_str(), &h.p), 3);

    SZHASH *none = nullptr;
    // A null path, a null hash pointer, a null hash and a directory as the path each fail with -1.
    for (auto [p, hash, code] : {std::tuple<const char *, SZHASH **, int>{nullptr, &h.p, 0x0D00},
                                 {path.c_str(), nullptr, 0x0D00},
                                 {path.c_str(), &none, 0x0D00},
                                 {dir.path().c_str(), &h.p, 0x0900}}) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileGetPair(p, hash), -1);
        EXPECT_EQ(KOVACErrGet(), code);
        EXPECT_STREQ(KOVACErrFileGet(), "file_get_pair");
    }
    WriteFile(path, "a=1\nb=2\n");
    SZHASH *tiny = KOVAISzHashAllocBuckets(1, 0);
    // As with KOVACFileGetKeys, a one-bucket hash cannot take the second key, so the read fails.
    EXPECT_EQ(KOVACFileGetPair(path.c_str(), &tiny), -1);
    KOVACSzHashFree(tiny);
}

TEST(FileSetKeys, ReplacesFirstLineDropsRemovedAndAppendsTheRest) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path, "a=1\nb=2\na=3\n");
    Hash set{{"a", "9"}, {"c", "4"}};
    Hash remove{{"b", ""}};
    // Only the first a line is replaced, and the later a=3 is kept as it is. The line for b is
    // dropped, and c, found nowhere in the file, is appended at the end.
    EXPECT_EQ(KOVACFileSetKeys(path.c_str(), set.p, remove.p, nullptr), 3);
    EXPECT_EQ(ReadFile(path), "a=9\na=3\nc=4\n");
    // Both hashes come back empty because each key that is handled is taken out of its hash.
    EXPECT_EQ(set.p->nKey, 0);
    EXPECT_EQ(remove.p->nKey, 0);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
}

TEST(FileSetKeys, KeepsEverythingItDoesNotTouch) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path,
              "[global]\n"
              "# a=comment\n"
              "   ;a=comment\n"
              "\n"
              "  a = old  \n"
              "\"q=r\"=quoted\n"
              "==b== = x\n"
              "other line\n"
              "z=\n");
    Hash set{{"a", "new"}, {"b", "2"}, {"z", "26"}, {"k", "v"}};
    // Lines the routine does not change keep their exact text, while replaced and appended lines
    // use the given format, which here quotes the value. The spaced a line and the line with '='
    // signs around b are matched and rewritten. The quoted key "q=r" matches nothing in the set,
    // and k is appended last.
    EXPECT_EQ(KOVACFileSetKeys(path.c_str(), set.p, nullptr, "%s=\"%s\"\n"), 4);
    EXPECT_EQ(ReadFile(path),
              "[global]\n"
              "# a=comment\n"
              "   ;a=comment\n"
              "\n"
              "a=\"new\"\n"
              "\"q=r\"=quoted\n"
              "b=\"2\"\n"
              "other line\n"
              "z=\"26\"\n"
              "k=\"v\"\n");
}

TEST(FileSetKeys, AppendedKeysStartOnALineOfTheirOwn) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    // A file whose last line lacks a newline gets one before an appended key, and a replaced last
    // line is written with its own newline.
    for (auto [before, after] : {std::pair<const char *, const char *>{"x=1", "x=1\nb=2\n"},
                                 {"x=1\n", "x=1\nb=2\n"},
                                 {"", "b=2\n"},
                                 {"b=1", "b=2\n"},
                                 {"x=1\nb=1", "x=1\nb=2\n"}}) {
        WriteFile(path, before);
        Hash set{{"b", "2"}};
        EXPECT_EQ(KOVACFileSetKeys(path.c_str(), set.p, nullptr, nullptr), 1) << before;
        EXPECT_EQ(ReadFile(path), after) << before;
    }
}

TEST(FileSetKeys, NewFileGetsMode0644AndKeysInBucketOrder) {
    ScratchDir dir;
    const std::string path = dir / "new.conf";
    // Even with umask 077 in force the new file ends up 0644, so the mode does not depend on the
    // umask; the umask is restored before the checks.
    const mode_t old = ::umask(077);
    // "b" has home bucket 5 of 31, "a" 4, "abc" 25.
    Hash set{{"abc", "3"}, {"b", "2"}, {"a", "1"}};
    // Keys missing from the file are appended in bucket order, a (4), b (5), abc (25), not in the
    // order they were set.
    EXPECT_EQ(KOVACFileSetKeys(path.c_str(), set.p, nullptr, nullptr), 3);
    ::umask(old);
    EXPECT_EQ(ReadFile(path), "a=1\nb=2\nabc=3\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(FileSetKeys, KeepsOwnerAndMode) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path, "a=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Changing the owner needs root, so the owner check runs only as root, while the mode 0600 is
    // checked in every case.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }
    Hash set{{"a", "2"}};
    EXPECT_EQ(KOVACFileSetKeys(path.c_str(), set.p, nullptr, nullptr), 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(ReadFile(path), "a=2\n");
}

TEST(FileSetKeys, RefusesWhatItCannotReadAndLeavesItAsItWas) {
    ScratchDir dir;
    const std::string loop = dir / "loop";
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    const std::string sub = dir / "sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Hash set{{"a", "1"}};
    Hash none;
    SZHASH *null = nullptr;
    struct Row {
        const char *name;
        const char *path;
        SZHASH *set;
        int code;
    } rows[] = {
        {"null path", nullptr, set.p, 0x0D00},
        {"null set", loop.c_str(), null, 0x0D00},
        {"link loop", loop.c_str(), set.p, 0x0900},
        {"directory", sub.c_str(), set.p, 0x0900},
        {"fifo", fifo.c_str(), set.p, 0x0900},
        {"missing directory", "/nonexistent-dir-for-test/conf", set.p, 0x0900},
    };
    // Each case fails before anything is written: a null path or set, a symbolic link that loops,
    // a directory, a FIFO, and a path under a missing directory.
    for (const Row &r : rows) {
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVACFileSetKeys(r.path, r.set, none.p, nullptr), -1) << r.name;
        EXPECT_EQ(KOVACErrGet(), r.code) << r.name;
        EXPECT_STREQ(KOVACErrFileGet(), "file_set_keys") << r.name;
    }
    // The loop is still a link, nothing was created beside the planted entries, and the set keeps
    // its key because no key was handled.
    struct stat st;
    ASSERT_EQ(::lstat(loop.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"fifo", "loop", "sub"}));
    EXPECT_EQ(set.p->nKey, 1);
}

TEST(FileSetKeys, FailedWriteLeavesTheFileAndNoTemporary) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    const std::string before = "a=1\n" + std::string(200, '#') + "\n";
    WriteFile(path, before);
    // The body runs in a child so the file-size limit and the ignored SIGXFSZ stay out of the test
    // process. With the signal ignored, a write past 100 bytes fails with an error instead of
    // ending the process. The file is 205 bytes, so copying it cannot fit; 2 means the limit could
    // not be set and 1 a wrong result.
    EXPECT_EQ(ExitCodeInChild([&] {
                  std::signal(SIGXFSZ, SIG_IGN);
                  rlimit limit{100, 100};
                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                      return 2;
                  }
                  Hash set{{"a", "2"}};
                  const int r = KOVACFileSetKeys(path.c_str(), set.p, nullptr, nullptr);
                  return r == -1 && KOVACErrGet() == 0x0B00 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
}

TEST(FileSetKeys, FailedRenameIsReported) {
    ScratchDir dir;
    const std::string path = dir / "conf";
    WriteFile(path, "a=1\n");
    // Making rename, renameat and renameat2 fail with EXDEV makes the last step of the rewrite
    // fail after the temporary file is written, so the file and the directory must look as they
    // did before.
    const int rc = vexo::test::RunWithFailingSyscalls(
        {{SYS_rename}, {SYS_renameat}, {SYS_renameat2}}, EXDEV, [&] {
            Hash set{{"a", "2"}};
            const int r = KOVACFileSetKeys(path.c_str(), set.p, nullptr, nullptr);
            return r == -1 && KOVACErrGet() == 0x2800 ? 0 : 1;
        });
    // kFilterUnavailable means the filters could not be installed, so the test is skipped rather
    // than failed.
    if (rc == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "system calls cannot be made to fail here (no seccomp filters)";
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(path), "a=1\n");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
}

}  // namespace
