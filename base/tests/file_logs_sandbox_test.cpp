// The system-log lines of the file utilities and the many-key files, as the appliance's
// log receives them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>

#include "kovac.h"
#include "vexo_seccomp.hpp"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// A directory at the name makes KOVACFileTouch fail and log the name with the errno text, and a
// null name logs the parameter message.
TEST(FileLogs, TouchSaysWhyItRefused) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // In root's own directory a directory at the name is refused, not removed.
    fx.Dir("/run/marker-dir");
    const Result r = Sandbox(fx).Run([] {
        return KOVACFileTouch("/run/marker-dir") == -1 && KOVACFileTouch(nullptr) == -1 ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(r.LoggedAt("file_touch", "file exist: /run/marker-dir, errno=File exists"))
        << r.Describe();
    EXPECT_TRUE(r.LoggedAt("file_touch", "Bad parameters")) << r.Describe();
}

TEST(FileLogs, SetKeysNamesTheLineThatCouldNotBeWritten) {
    VEXO_REQUIRE_SANDBOX();
    // Enough lines to fill the stream's buffer, on a disk that takes 100 bytes.
    std::string content;
    // Each line is 21 to 23 bytes, about 6.8 KB in all, far past the 100-byte size limit set in
    // the child.
    for (int i = 0; i < 300; ++i) {
        content += "key" + std::to_string(i) + "=a value to copy\n";
    }
    Fixture fx;
    fx.File("/tmp/conf", content).Collect("/tmp/conf").Collect("/tmp");
    const Result r = Sandbox(fx).Run([] {
        // Ignoring SIGXFSZ turns writes past the limit into errors, so the routine can log and
        // return -1 instead of being killed.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        SZHASH *set = KOVACSzHashAlloc(0);
        KOVACSzHashSetValue(&set, "key1", "new");
        const int rc = KOVACFileSetKeys("/tmp/conf", set, nullptr, nullptr);
        KOVACSzHashFree(set);
        return rc == -1 && KOVACErrGet() == 0x0B00 ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The logged line names the key line that could not be written, with that line's own newline
    // inside it, and shows the null format as (null).
    const std::regex line(
        "file_set_keys:[0-9]+ KOVAILineKeyMoveHash2File\\(\\) failed! szBuf=key[0-9]+=a value "
        "to copy\n, szFormat=\\(null\\)\n?");
    bool found = false;
    // Any error-priority entry that matches the pattern is enough.
    for (const auto &l : r.log) {
        found = found || (l.priority == LOG_ERR && std::regex_match(l.text, line));
    }
    EXPECT_TRUE(found) << r.Describe();
    // The file keeps its content, and no name starting with conf. remains in /tmp.
    EXPECT_EQ(r.File("/tmp/conf").content, content);
    for (const std::string &e : r.File("/tmp").entries) {
        EXPECT_EQ(e.rfind("conf.", 0), std::string::npos) << "temporary file left: " << e;
    }
}

TEST(FileLogs, SetKeysReportsAFailedRename) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File("/tmp/conf", "a=1\n").Collect("/tmp/conf");
    const Result r = Sandbox(fx).Run([] {
        // The rename calls fail with EXDEV, so the log carries that errno number and its message
        // text.
        return vexo::test::RunWithFailingSyscalls(
            {{SYS_rename}, {SYS_renameat}, {SYS_renameat2}}, EXDEV, [] {
                SZHASH *set = KOVACSzHashAlloc(0);
                KOVACSzHashSetValue(&set, "a", "2");
                const int rc = KOVACFileSetKeys("/tmp/conf", set, nullptr, nullptr);
                KOVACSzHashFree(set);
                return rc == -1 && KOVACErrGet() == 0x2800 ? 0 : 1;
            });
    });
    if (r.exit_code() == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "system calls cannot be made to fail here (no seccomp filters)";
    }
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(r.LoggedAt("file_set_keys",
                         "file set keys rename fail " + std::to_string(EXDEV) +
                             " [Invalid cross-device link]"))
        << r.Describe();
    EXPECT_EQ(r.File("/tmp/conf").content, "a=1\n");
}

TEST(FileLogs, GetKeysReportsAWantedListItCannotCopy) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File("/tmp/conf", "a=1\n");
    const Result r = Sandbox(fx).Run([] {
        SZLIST *wanted = KOVACSzListAlloc(0);
        KOVACSzListAppend(&wanted, "a");
        wanted->nSortMode = 2;  // no union is defined for it
        SZHASH *hash = KOVACSzHashAlloc(0);
        // An error state is set before the call, so the logged vexoerr shows the code that is
        // current when the list union fails, which here is still 0x0200.
        KOVACErrSet(0x0200, "earlier", 1);
        const int rc = KOVACFileGetKeys("/tmp/conf", wanted, &hash, "=");
        const int keys = hash->nKey;
        KOVACSzHashFree(hash);
        KOVACSzListFree(wanted);
        // Nothing may be read into the hash when the wanted list cannot be copied.
        return rc == -1 && keys == 0 ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(r.LoggedAt("file_get_keys", "KOVACSzListOr() failed!! vexoerr=[0x0200]"))
        << r.Describe();
}

}  // namespace
