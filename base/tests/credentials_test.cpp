// Identity switches change the process for good: every case runs in a forked child.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <vector>

#include "child_support.hpp"
#include "kovac.h"
#include "vexo_seccomp.hpp"

namespace {

using vexo::test::ReadStream;
using vexo::test::ReadText;
using vexo::test::RunInChild;
using vexo::test::ScratchDir;
using vexo::test::WriteText;

// Real, effective and saved ids for user and group; the defaulted equality compares a whole
// identity in one check.
struct Ids {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    bool operator==(const Ids &) const = default;
};

// Reads all six ids through getresuid and getresgid, so a test can compare them against one Ids
// literal.
Ids CurrentIds() {
    Ids ids{};
    getresuid(&ids.ru, &ids.eu, &ids.su);
    getresgid(&ids.rg, &ids.eg, &ids.sg);
    return ids;
}

// The first call, with size 0, only returns the count; the second fills the vector, which is
// trimmed to what was written. Sorting makes the comparison with GroupsOf independent of order.
std::vector<gid_t> SupplementaryGroups() {
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

// n goes in as the capacity of the 64-entry vector and comes back from getgrouplist as the group
// count, which includes pw_gid; the list is sorted to match SupplementaryGroups.
std::vector<gid_t> GroupsOf(const passwd &pw) {
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n);
    groups.resize(static_cast<size_t>(n));
    std::sort(groups.begin(), groups.end());
    return groups;
}

// The identities used below, copied out of the passwd database.
struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// getpwnam returns storage that the next lookup may overwrite, so the fields are copied out. An
// unknown name leaves a default User whose empty name SetUp reads as absent.
User Lookup(const char *name) {
    User user;
    if (const passwd *pw = getpwnam(name)) {
        user = {pw->pw_name, pw->pw_uid, pw->pw_gid, GroupsOf(*pw)};
    }
    return user;
}

// Scans upward from 54321 until getpwuid finds no entry, giving the orphan file an owner that
// resolves to no user.
uid_t UnusedUid() {
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr) {
        ++uid;
    }
    return uid;
}

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        VEXO_REQUIRE_ROOT("identity switches need root");
        daemon_ = Lookup("daemon");
        nobody_ = Lookup("nobody");
        // If daemon's primary group were 100, the files' group and the passwd group would be
        // equal, and the checks against daemon_.gid could not tell them apart.
        if (daemon_.name.empty() || nobody_.name.empty() || daemon_.gid == 100) {
            GTEST_SKIP() << "needs the system users daemon and nobody";
        }
        // Opens the scratch directory to 0755 so that programs running as daemon or nobody can
        // still reach the files inside it.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        // Owned by daemon, group 100: a program whose owner it runs as for good.
        program_ = dir_ / "program";
        ASSERT_TRUE(WriteText(program_, "#!/bin/sh\nid -u; id -g\n", 0755));
        ASSERT_EQ(chown(program_.c_str(), daemon_.uid, 100), 0);
        // Group 1: the owner's identity is lent, effective ids only.
        lending_ = dir_ / "lending";
        ASSERT_TRUE(WriteText(lending_, "#!/bin/sh\n", 0755));
        ASSERT_EQ(chown(lending_.c_str(), daemon_.uid, 1), 0);
        // Owned by a uid that no passwd entry has; running it would leave a mark.
        orphan_ = dir_ / "orphan";
        ASSERT_TRUE(WriteText(orphan_, "#!/bin/sh\necho ran > " + dir_ / "mark" + "\n", 0755));
        // Once chowned, the file's owner maps to no passwd entry, which every switch and starter
        // below must refuse.
        ASSERT_EQ(chown(orphan_.c_str(), UnusedUid(), 100), 0);
        // A link owned by nobody, to the daemon's program.
        link_ = dir_ / "link";
        ASSERT_EQ(symlink(program_.c_str(), link_.c_str()), 0);
        // lchown changes the link itself, not program_, so the link and its target have different
        // owners for the follow test.
        ASSERT_EQ(lchown(link_.c_str(), nobody_.uid, nobody_.gid), 0);
    }

    ScratchDir dir_;
    // Filled in SetUp; each forked child sees a copy through the lambdas' reference captures.
    User daemon_;
    User nobody_;
    std::string program_;
    std::string lending_;
    std::string orphan_;
    std::string link_;
};

TEST_F(Credentials, ExecutableOwnerTakesOverForGood) {
    EXPECT_CHILD_OK(RunInChild([&] {
        // The unchecked form on program_ (group 100) sets all six ids and the supplementary groups
        // from daemon's passwd entry, not from the file's group.
        CHILD_CHECK(ResetCredentialsByExecutableNoCheck(program_.c_str(), 1) == 1);
        const uid_t u = daemon_.uid;
        const gid_t g = daemon_.gid;
        CHILD_CHECK((CurrentIds() == Ids{u, u, u, g, g, g}));
        CHILD_CHECK(SupplementaryGroups() == daemon_.groups);
        // There is no way back.
        CHILD_CHECK(ResetEffectiveIds(0, 0) == 0);
        CHILD_CHECK(ResetCredentialsByExecutable(program_.c_str(), 1) == 0);
        CHILD_CHECK(ResetCredentialsByName("root", 0) == 0);
        CHILD_CHECK(ResetCredentials(getpwnam("root"), 0) == 0);
        CHILD_CHECK(geteuid() == u);
    }));
}

TEST_F(Credentials, GroupOneLendsTheEffectiveIdsOnly) {
    EXPECT_CHILD_OK(RunInChild([&] {
        // The same call on lending_, whose group is 1, moves only the effective uid and gid; real
        // and saved stay 0.
        CHILD_CHECK(ResetCredentialsByExecutableNoCheck(lending_.c_str(), 1) == 1);
        const uid_t u = daemon_.uid;
        const gid_t g = daemon_.gid;
        CHILD_CHECK((CurrentIds() == Ids{0, u, 0, 0, g, 0}));
        CHILD_CHECK(SupplementaryGroups() == daemon_.groups);
        // Because the saved uid is still 0, the effective ids can return to root, which the 1
        // reports.
        CHILD_CHECK(ResetEffectiveIds(0, 0) == 1);
        CHILD_CHECK((CurrentIds() == Ids{0, 0, 0, 0, 0, 0}));
        // With root regained, the checked form switches again.
        CHILD_CHECK(ResetCredentialsByName(std::string("nobody"), 0) == 1);
        const uid_t n = nobody_.uid;
        const gid_t ng = nobody_.gid;
        CHILD_CHECK((CurrentIds() == Ids{n, n, n, ng, ng, ng}));
    }));
}

TEST_F(Credentials, FailedLookupsChangeNothing) {
    EXPECT_CHILD_OK(RunInChild([&] {
        // Snapshot taken before the failing calls; each call below must leave both the ids and the
        // group list exactly as they were.
        const Ids before = CurrentIds();
        const std::vector<gid_t> groups = SupplementaryGroups();
        CHILD_CHECK(ResetCredentialsByExecutableNoCheck(orphan_.c_str(), 1) == 0);
        CHILD_CHECK(ResetCredentialsByExecutableNoCheck((dir_ / "missing").c_str(), 1) == 0);
        CHILD_CHECK(ResetCredentialsByExecutableNoCheck(nullptr, 1) == 0);
        // PATH_MAX + 10 characters after the slash make the string longer than any path the system
        // accepts.
        const std::string longPath = "/" + std::string(PATH_MAX + 10, 'a');
        CHILD_CHECK(ResetCredentialsByExecutableNoCheck(longPath, 1) == 0);
        // The checked form on the orphan fails too, as do a name with no passwd entry and the null
        // pointers.
        CHILD_CHECK(ResetCredentialsByExecutable(std::string(orphan_), 0) == 0);
        CHILD_CHECK(ResetCredentialsByNameNoCheck("no-such-user-vexo", 0) == 0);
        CHILD_CHECK(ResetCredentialsByNameNoCheck(static_cast<const char *>(nullptr), 0) == 0);
        CHILD_CHECK(ResetCredentialsNoCheck(nullptr, 0) == 0);
        CHILD_CHECK(CurrentIds() == before);
        CHILD_CHECK(SupplementaryGroups() == groups);
    }));
}

TEST_F(Credentials, LinkIsJudgedByItsOwnOwnerUnlessFollowed) {
    // 0 judges the link by its own owner, nobody; 1 follows it to program_ and takes daemon.
    // SCOPED_TRACE labels any failure with the value.
    for (const int follow : {0, 1}) {
        SCOPED_TRACE(follow);
        EXPECT_CHILD_OK(RunInChild([&] {
            CHILD_CHECK(ResetCredentialsByExecutableNoCheck(link_, follow) == 1);
            CHILD_CHECK(geteuid() == (follow != 0 ? daemon_.uid : nobody_.uid));
        }));
    }
}

TEST_F(Credentials, PasswdRecordSwitch) {
    EXPECT_CHILD_OK(RunInChild([&] {
        // Zero-initialised, so only name, uid and gid are set. pw_name is char *, hence the
        // const_cast; nobody_ outlives the calls.
        passwd record{};
        record.pw_name = const_cast<char *>(nobody_.name.c_str());
        record.pw_uid = nobody_.uid;
        record.pw_gid = nobody_.gid;
        // With 1 only the effective uid moves, as the getuid check after it shows.
        CHILD_CHECK(ResetCredentials(&record, 1) == 1);
        CHILD_CHECK(geteuid() == nobody_.uid && getuid() == 0);
        // The checked form first takes root back, then gives it away for good.
        CHILD_CHECK(ResetCredentials(&record, 0) == 1);
        CHILD_CHECK(getuid() == nobody_.uid);
        // With the real uid now nobody, no root is left to take back, so the checked form fails.
        CHILD_CHECK(ResetCredentials(&record, 0) == 0);
    }));
}

// The process starters run a program as its owner, with the lookups done before fork.
TEST_F(Credentials, StartersRunTheProgramAsItsOwner) {
    // The program's two id lines when run as daemon: daemon's passwd uid and gid, not the file's
    // group 100.
    const std::string expected =
        std::to_string(daemon_.uid) + "\n" + std::to_string(daemon_.gid) + "\n";
    EXPECT_CHILD_OK(RunInChild([&] {
        // Mode "rp" runs program_ as its owner; the plain "r" below runs it as the caller, root,
        // which prints 0 twice.
        FILE *f = KOVACProcPopen(program_.c_str(), "rp", nullptr);
        CHILD_CHECK(f != nullptr);
        if (f != nullptr) {
            CHILD_CHECK(ReadStream(f) == expected);
            CHILD_CHECK(KOVACProcPclose(f) == 0);
        }
        f = KOVACProcPopen(program_.c_str(), "r", nullptr);
        // f != nullptr guards the read and the close, so a failed start fails the check instead of
        // passing a null stream on.
        CHILD_CHECK(f != nullptr && ReadStream(f) == "0\n0\n");
        CHILD_CHECK(f != nullptr && KOVACProcPclose(f) == 0);
        // Owner without a passwd entry: never run, as neither root nor anyone else.
        f = KOVACProcPopen(orphan_.c_str(), "rp", nullptr);
        // 127 << 8 is exit status 127 in the wait-status layout that pclose returns.
        // KOVACProcExecl returns 255 for both flag values, and the absent mark shows the script
        // never ran.
        CHILD_CHECK(f != nullptr && KOVACProcPclose(f) == 127 << 8);
        CHILD_CHECK(KOVACProcExecl(orphan_.c_str(), 0x100, nullptr) == 255);
        CHILD_CHECK(KOVACProcExecl(orphan_.c_str(), 0x100 | 0x04, nullptr) == 255);
        CHILD_CHECK(access((dir_ / "mark").c_str(), F_OK) != 0);
        // The parent keeps its identity.
        CHILD_CHECK(geteuid() == 0 && getuid() == 0);
    }));
    // KOVACProcExecl with 0x100: the program's output goes to a file daemon may write.
    const std::string out = dir_ / "shared";
    // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly, letting the script
    // write there as daemon.
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    const std::string script = dir_ / "writer";
    ASSERT_TRUE(WriteText(script, "#!/bin/sh\n{ id -u; id -g; } > " + out + "/ids\n", 0755));
    ASSERT_EQ(chown(script.c_str(), daemon_.uid, 100), 0);
    EXPECT_CHILD_OK(RunInChild([&] {
        // The writer runs as daemon, so the ids it records must match expected, while the caller
        // stays root.
        CHILD_CHECK(KOVACProcExecl(script.c_str(), 0x100 | 0xBB, nullptr) == 0);
        CHILD_CHECK(ReadText(out + "/ids") == expected);
        CHILD_CHECK(geteuid() == 0);
    }));
}

// The group switch may succeed and the user switch then fail: the program must not run, as
// root with the owner's group or at all.
TEST_F(Credentials, StartersDoNotRunTheProgramWhenTheUserSwitchFails) {
    const std::string shared = dir_ / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string mark = shared + "/mark";
    const std::string script = dir_ / "marker";
    ASSERT_TRUE(WriteText(script, "#!/bin/sh\necho ran >> " + mark + "\n", 0755));
    ASSERT_EQ(chown(script.c_str(), daemon_.uid, 100), 0);
    // setresuid fails with EPERM; where a separate setresuid32 call exists it is made to fail as
    // well, so the fault is hit whichever one is called.
    std::vector<vexo::test::FailRule> rules = {{SYS_setresuid}};
#ifdef SYS_setresuid32
    rules.push_back({SYS_setresuid32});
#endif
    // The distinct returns 1, 2 and 3 name the check that failed; kFilterUnavailable means no
    // seccomp filter could be used.
    const int rc = vexo::test::RunWithFailingSyscalls(rules, EPERM, [&] {
        FILE *f = KOVACProcPopen(script.c_str(), "rp", nullptr);
        if (f == nullptr || KOVACProcPclose(f) != 127 << 8) {
            return 1;
        }
        if (KOVACProcExecl(script.c_str(), 0x100, nullptr) != 255) {
            return 2;
        }
        // Besides refusing to run the script, the starters must leave the caller's effective uid
        // and gid at root.
        return geteuid() == 0 && getegid() == 0 ? 0 : 3;
    });
    if (rc == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "no seccomp filter under this emulator";
    }
    EXPECT_EQ(rc, 0);
    // The mark's content is streamed so that a failure shows what the script wrote.
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << ReadText(mark);
    // Without the fault the same script runs: the mark is a real witness.
    EXPECT_CHILD_OK(
        RunInChild([&] { CHILD_CHECK(KOVACProcExecl(script.c_str(), 0x100, nullptr) == 0); }));
    // A single line shows the script ran once, in the child without the fault only.
    EXPECT_EQ(ReadText(mark), "ran\n");
}

}  // namespace
