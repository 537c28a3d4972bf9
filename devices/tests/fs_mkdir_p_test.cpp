// VEXOFSMkdirP in a private temporary directory: modes, owners, force, links.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace fs = std::filesystem;

namespace {

using vexo::test::ReadFile;
using vexo::test::WriteFile;

// Each test gets a fresh scratch directory. The umask is pinned to 022 in SetUp and the caller's
// umask is put back in TearDown.
class MkdirP : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // A fixed umask keeps the mode expectations independent of the environment that runs the
        // tests.
        oldMask_ = ::umask(022);
    }
    void TearDown() override { ::umask(oldMask_); }
    std::string P(const std::string &rel) const { return dir_ / rel; }
    // lstat reports a link as a link, which the S_ISLNK checks rely on.
    static mode_t Mode(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }
    // Calls VEXOFSMkdirP and returns the failure position as an offset into path.
    static int Mkdir(const std::string &path, long *offset, int force, int mode = 0755,
                     uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1)) {
        // The error slot and errno are cleared so the checks see only this call. The offset is pos
        // minus the start of path, or -1 if pos stays null. A full success leaves pos at the end,
        // giving an offset equal to path.size().
        const char *pos = nullptr;
        KOVACErrSet(0, nullptr, 0);
        errno = 0;
        int rc = VEXOFSMkdirP(path.c_str(), &pos, force, uid, gid, mode);
        *offset = pos != nullptr ? pos - path.c_str() : -1;
        return rc;
    }

    vexo::test::ScratchDir dir_;
    mode_t oldMask_ = 022;
};

TEST_F(MkdirP, CreatesParentsWithTheExactModeAndKeepsTheUmask) {
    long at = 0;
    const std::string path = P("a/b/c");
    ASSERT_EQ(Mkdir(path, &at, 0, 0750), 0);
    EXPECT_EQ(at, static_cast<long>(path.size()));
    for (const char *d : {"a", "a/b", "a/b/c"}) {
        EXPECT_TRUE(S_ISDIR(Mode(P(d))));
        EXPECT_EQ(Mode(P(d)) & 07777, 0750u) << d;
    }
    // 0777 with group and other write bits: the umask of 022 must not cut them.
    ASSERT_EQ(Mkdir(P("w"), &at, 0, 0777), 0);
    EXPECT_EQ(Mode(P("w")) & 07777, 0777u);
    // umask returns the previous mask, so getting 022 back proves VEXOFSMkdirP left the mask as
    // the fixture set it.
    EXPECT_EQ(::umask(022), 022u) << "umask not restored";
}

TEST_F(MkdirP, DefaultModeFollowsTheUmask) {
    ::umask(027);
    long at = 0;
    ASSERT_EQ(Mkdir(P("x/y"), &at, 0, -1), 0);
    EXPECT_EQ(Mode(P("x")) & 07777, 0750u);
    EXPECT_EQ(Mode(P("x/y")) & 07777, 0750u);
}

TEST_F(MkdirP, ExistingDirectoryIsLeftAsItIs) {
    ASSERT_EQ(::mkdir(P("e").c_str(), 0700), 0);
    long at = 0;
    // Even with force and an owner of 0:0, an existing directory keeps its 0700 mode.
    ASSERT_EQ(Mkdir(P("e"), &at, 1, 0755, 0, 0), 0);
    EXPECT_EQ(Mode(P("e")) & 07777, 0700u);
}

TEST_F(MkdirP, TrailingSlashAndDoubleSlashes) {
    long at = 0;
    const std::string path = P("t//u/");
    ASSERT_EQ(Mkdir(path, &at, 0), 0);
    EXPECT_TRUE(S_ISDIR(Mode(P("t/u"))));
    EXPECT_EQ(at, static_cast<long>(path.size()) - 1);  // the slash that ends the text
}

// Each case starts with a regular file at f. failAt is compared with the text of path from the
// returned offset onward: "/c" means the failure stopped at the slash after f, and "" means the
// end.
TEST_F(MkdirP, FileInTheWay) {
    const struct {
        const char *name;
        const char *create;  // relative path asked for
        int force;
        int rc;
        int code;
        int err;
        const char *failAt;  // the rest of the path from the failure position
    } cases[] = {
        {"middle, no force", "f/c", 0, -1, 0xA100, ENOTDIR, "/c"},
        {"last, no force", "f", 0, -1, 0x0800, EEXIST, ""},
        {"middle, force", "f/c", 1, 0, -1, -1, ""},
        {"last, force", "f", 1, 0, -1, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code overload keeps remove_all from throwing, whether f is missing or is a
        // directory left by a forced case.
        fs::remove_all(P("f"), ec);
        WriteFile(P("f"), "data");
        long at = 0;
        const std::string path = P(c.create);
        const int rc = Mkdir(path, &at, c.force);
        // errno is saved at once, before the EXPECT macros can run code that changes it.
        const int err = errno;
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(path.substr(static_cast<std::size_t>(at)), c.failAt);
        // With force the file at f is replaced by a directory, so both f and the full path must be
        // directories.
        if (rc == 0) {
            EXPECT_TRUE(S_ISDIR(Mode(path)));
            EXPECT_TRUE(S_ISDIR(Mode(P("f"))));
            continue;
        }
        EXPECT_EQ(KOVACErrGet(), c.code);
        EXPECT_EQ(err, c.err);
        // On failure the file keeps its content, so nothing was unlinked or written.
        EXPECT_EQ(ReadFile(P("f")), "data");
    }
}

TEST_F(MkdirP, LinksAreFollowedToDirectoriesAndNeverRemoved) {
    ASSERT_EQ(::mkdir(P("real").c_str(), 0755), 0);
    WriteFile(P("file"), "keep");
    ASSERT_EQ(::symlink(P("real").c_str(), P("todir").c_str()), 0);
    ASSERT_EQ(::symlink(P("file").c_str(), P("tofile").c_str()), 0);
    ASSERT_EQ(::symlink(P("missing").c_str(), P("dangling").c_str()), 0);

    long at = 0;
    // A link to a directory is a directory, with or without force.
    for (int force : {0, 1}) {
        // The subdirectory is created in the link's target, and the link itself stays a link.
        ASSERT_EQ(Mkdir(P("todir/sub" + std::to_string(force)), &at, force), 0);
        EXPECT_TRUE(S_ISDIR(Mode(P("real/sub" + std::to_string(force)))));
        EXPECT_TRUE(S_ISLNK(Mode(P("todir"))));
    }
    // Force does not unlink a link to a file, in the middle or at the end.
    EXPECT_EQ(Mkdir(P("tofile/x"), &at, 1), -1);
    EXPECT_EQ(KOVACErrGet(), 0xA100);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(Mkdir(P("tofile"), &at, 1), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0800);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(S_ISLNK(Mode(P("tofile"))));
    EXPECT_EQ(ReadFile(P("file")), "keep");
    // A dangling link stays, and nothing is created where it points.
    EXPECT_EQ(Mkdir(P("dangling/x"), &at, 1), -1);
    // A dangling link fails with 0x3C00, unlike a link to a file.
    EXPECT_EQ(KOVACErrGet(), 0x3C00);
    EXPECT_TRUE(S_ISLNK(Mode(P("dangling"))));
    EXPECT_FALSE(fs::exists(P("missing")));
}

TEST_F(MkdirP, OwnerOfCreatedDirectoriesOnly) {
    VEXO_REQUIRE_ROOT("changing owners needs root");
    ASSERT_EQ(::mkdir(P("old").c_str(), 0755), 0);
    long at = 0;
    // Only the uid is given. The new n1 and n2 get uid 1234 and keep the effective gid, while the
    // existing "old" keeps owner 0.
    ASSERT_EQ(Mkdir(P("old/n1/n2"), &at, 0, 0755, 1234, static_cast<gid_t>(-1)), 0);
    struct stat st {};
    ASSERT_EQ(::stat(P("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    for (const char *d : {"old/n1", "old/n1/n2"}) {
        ASSERT_EQ(::stat(P(d).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u) << d;
        EXPECT_EQ(st.st_gid, ::getegid()) << d;
    }
    // Both -1: owner left alone.
    ASSERT_EQ(Mkdir(P("mine"), &at, 0), 0);
    ASSERT_EQ(::stat(P("mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(MkdirP, BadArguments) {
    long at = 0;
    // Both an empty path and a null path are rejected with 0x0D00. The null call also passes a
    // null pos pointer.
    EXPECT_EQ(Mkdir("", &at, 0), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(VEXOFSMkdirP(nullptr, nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1),
              -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
}

TEST(MkdirPLog, ArgumentCheckLines) {
    VEXO_REQUIRE_SANDBOX();
    auto r = vexo::test::Sandbox(vexo::test::Fixture{}).Run([] {
        const uid_t uid = static_cast<uid_t>(-1);
        const gid_t gid = static_cast<gid_t>(-1);
        // Each bad argument should log its own ERR line; every log line must start with
        // "fs_mkdir_p:".
        return VEXOFSMkdirP(nullptr, nullptr, 0, uid, gid, -1) == -1 &&
                       VEXOFSMkdirP("", nullptr, 0, uid, gid, -1) == -1
                   ? 0
                   : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(r.Logged("Invaild Argument (((void *)0) != szPath)=[0]", LOG_ERR))
        << r.Describe();
    EXPECT_TRUE(r.Logged("Invaild Argument (0 != *szPath)=[0]", LOG_ERR)) << r.Describe();
    for (const auto &line : r.log) {
        EXPECT_EQ(line.text.rfind("fs_mkdir_p:", 0), 0u) << line.text;
    }
}

}  // namespace
