// The status and history files: the progress record written in place under a lock, the
// message file, the update log; fixed names in /tmp are never followed through a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "vexo_seccomp.hpp"
#include "updater.h"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/vexoupdate.log";

std::string Slurp(const char *path) { return vexo::test::ReadFile(path); }

struct ProgressCase {
    const char *name;
    const char *before;  // the file's content first; nullptr: no file
    std::vector<std::pair<char, int>> records;
    int result;          // of the last write
    const char *after;
};

const ProgressCase kProgressCases[] = {
    {"LaterShorterRecord", nullptr, {{'P', 100}, {'C', 0}}, 0, "C:0:        "},
    {"ValueCapped", nullptr, {{'P', 250}}, 0, "P:100:      "},
    {"NegativeKept", nullptr, {{'A', -21}}, 0, "A:-21:      "},
    {"ForeignTextKept", "0123456789abcdefghijklmnop", {{'R', 0}}, 0, "R:0:      abcdefghijklmnop"},
    // Whatever else stands at the name gives way to root's own file: the record is never
    // written through it, nor dropped.
    {"LinkNotFollowed", "@link", {{'A', 10}}, 0, "A:10:      "},
    {"HardLinkNotWrittenThrough", "@hardlink", {{'A', 10}}, 0, "A:10:      "},
    {"FifoReplaced", "@fifo", {{'A', 10}}, 0, "A:10:      "},
    {"OtherOwnersFileReplaced", "@user", {{'A', -12}}, 0, "A:-12:      "},
};

void PrintTo(const ProgressCase &c, std::ostream *os) { *os << c.name; }

class ProgressTest : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, RecordInPlace) {
    VEXO_REQUIRE_SANDBOX();
    const ProgressCase &c = GetParam();
    Fixture fx;
    fx.File("/etc/victim", "untouched");
    const std::string before = c.before != nullptr ? c.before : "";
    if (before == "@link") {
        fx.Link(kProgress, "/etc/victim");
    } else if (before == "@user") {
        fx.File(kProgress, "R:0:", 0666, 65534, 65534);
    } else if (before == "@hardlink") {
        fx.File("/tmp/victim", "untouched", 0600);
        fx.prepare = [] { ::link("/tmp/victim", kProgress); };
    } else if (before == "@fifo") {
        fx.prepare = [] { ::mkfifo(kProgress, 0644); };
    } else if (c.before != nullptr) {
        fx.File(kProgress, before);
    }
    fx.Collect("/etc/victim").Collect("/tmp/victim").Collect(kProgress);
    const Result r = Sandbox(fx).Run([&] {
        int result = 0;
        for (const auto &[letter, value] : c.records) result = UPDTSetProgress(letter, value);
        Sandbox::Note("result", std::to_string(result));
        if (c.after != nullptr) Sandbox::Note("after", Slurp(kProgress));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("result"), std::to_string(c.result));
    if (c.after != nullptr) {
        EXPECT_EQ(r.notes.at("after"), c.after);
    }
    EXPECT_EQ(r.File("/etc/victim").content, "untouched");
    if (before == "@hardlink") {
        EXPECT_EQ(r.File("/tmp/victim").content, "untouched");
    }
    // What stands at the name is root's own file that others cannot write.
    const vexo::test::FileState &f = r.File(kProgress);
    EXPECT_EQ(f.type, vexo::test::FileState::Regular);
    EXPECT_EQ(f.uid, 0u);
    EXPECT_EQ(f.mode & 022, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgressTest, testing::ValuesIn(kProgressCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A lock held past the retries, by a slow reader of root's or by another user (any user may
// open the 0644 files and hold one): the record still reaches the file readers find, in a
// new file of root's that replaces the locked one whole with the rest of its text; the
// holder keeps reading the old file whole.
TEST(StatusFiles, ALockHeldElsewhereKeepsNoRecordOut) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        const char *path;
        uid_t holder;
        int op;
        const char *before;
        std::function<int()> write;
        const char *after;
    };
    const Case cases[] = {
        {"progress, root's reader, exclusive", kProgress, 0, LOCK_EX, "P:100:      END",
         [] { return UPDTSetProgress('C', 0); }, "C:0:        END"},
        {"progress, another user, shared", kProgress, 65534, LOCK_SH, "P:100:      END",
         [] { return UPDTSetProgress('C', 0); }, "C:0:        END"},
        {"progress, another user, exclusive, no retries", kProgress, 65534, LOCK_EX,
         "P:100:      END", [] { return UPDTWriteFileLocked(kProgress, "R:0:      ", 0); },
         "R:0:        END"},
        {"message, another user, shared", kMessage, 65534, LOCK_SH, "extramsg=\"old\"\n",
         [] { return UPDTSetMessage("extramsg", "record"); }, "extramsg=\"record\""},
    };
    for (const Case &c : cases) {
        Fixture fx;
        fx.File(c.path, c.before).Collect(c.path);
        const Result r = Sandbox(fx).Run([&c] {
            const int keep = ::open(c.path, O_RDONLY);
            const vexo::test::LockHolder holder(c.path, c.holder, c.op);
            if (keep < 0 || !holder.held()) return 1;
            Sandbox::Note("result", std::to_string(c.write()));
            char old[64] = {};
            Sandbox::Note("old", std::string(old, static_cast<std::size_t>(
                                                     std::max<ssize_t>(0, ::pread(keep, old, sizeof old - 1, 0)))));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), "0") << c.name;
        EXPECT_EQ(r.File(c.path).content, c.after) << c.name;
        EXPECT_EQ(r.File(c.path).uid, 0u) << c.name;
        EXPECT_EQ(r.File(c.path).mode & 07777, 0644u) << c.name;
        EXPECT_EQ(r.notes.at("old"), c.before) << c.name;  // never half a record
        EXPECT_FALSE(r.Logged("Failed to write")) << c.name;
    }
}

// Another user uses up a small /tmp (no quotas on a tmpfs) around an earlier record: theirs
// at the name, or root's own under their shared lock. Their file never stands for the
// record: it becomes root's in place (never moved aside, where it would stay theirs, nor
// removed, which would free an inode for the next plant), their content blanked, and takes
// root's record; where there is room it is replaced. Where their process still holds it open
// for writing (a record written after the run took its names), the record goes in all the
// same and the log names the process, its name (theirs to choose, a line feed in it) escaped
// so that it never forges a line. Root's own file takes the new record in place.
TEST(StatusFiles, AFullTmpLeavesNoEarlierOrPlantedRecordStanding) {
    VEXO_REQUIRE_SANDBOX();
    using vexo::test::Room;
    enum class Before { kTheirs, kTheirsHeld, kRootsLocked, kRoots };
    struct Case {
        const char *path;
        Before before;
        Room room;
        const char *earlier;
        std::function<int()> write;
        int result;
        const char *after;
    };
    const auto progress = [] { return UPDTSetProgress('A', -10); };
    const auto message = [] { return UPDTSetExtraMessage("new"); };
    const char *const kR0 = "R:0:      ";
    const char *const kEarlierMessage = "other=\"1\"\nextramsg=\"an earlier sentence\"\n";
    // The new lines, padded with empty lines to the earlier file's size.
    const std::string newMessage = [&] {
        std::string text = "other=\"1\"\nextramsg=\"new\"\n";
        return text + std::string(std::strlen(kEarlierMessage) - text.size(), '\n');
    }();
    const char *const kNewMessage = newMessage.c_str();
    // Their content blanked, the new key after it.
    const std::string takenMessage = std::string(std::strlen(kEarlierMessage), '\n') +
                                     "extramsg=\"new\"\n";
    const Case cases[] = {
        {kProgress, Before::kTheirs, Room::kInodes, kR0, progress, 0, "A:-10:      "},
        {kProgress, Before::kTheirs, Room::kBoth, kR0, progress, 0, "A:-10:      "},
        // Room for a new file: theirs is replaced as on any /tmp.
        {kProgress, Before::kTheirs, Room::kBytes, kR0, progress, 0, "A:-10:      "},
        {kProgress, Before::kRootsLocked, Room::kInodes, kR0, progress, 0, "A:-10:      "},
        {kProgress, Before::kRootsLocked, Room::kBytes, kR0, progress, 0, "A:-10:      "},
        {kProgress, Before::kRootsLocked, Room::kBoth, kR0, progress, 0, "A:-10:      "},
        {kMessage, Before::kTheirs, Room::kInodes, kEarlierMessage, message, 1,
         takenMessage.c_str()},
        {kMessage, Before::kTheirs, Room::kBoth, kEarlierMessage, message, 1,
         takenMessage.c_str()},
        {kProgress, Before::kTheirsHeld, Room::kInodes, kR0, progress, 0, "A:-10:      "},
        {kMessage, Before::kTheirsHeld, Room::kInodes, kEarlierMessage, message, 1,
         takenMessage.c_str()},
        {kMessage, Before::kRoots, Room::kInodes, kEarlierMessage, message, 1, kNewMessage},
        {kMessage, Before::kRoots, Room::kBytes, kEarlierMessage, message, 1, kNewMessage},
        {kMessage, Before::kRootsLocked, Room::kBoth, kEarlierMessage, message, 1, kNewMessage},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.path) + ", " +
                                 (c.before == Before::kTheirs       ? "theirs"
                                  : c.before == Before::kTheirsHeld ? "theirs, held"
                                                                    : "root's") +
                                 ", " +
                                 vexo::test::RoomName(c.room) + " used up";
        const Result r = Sandbox(Fixture{}).Run([&] {
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k,nr_inodes=32,mode=1777") != 0) return 1;
            std::optional<vexo::test::SpareRenamer> theirs;
            if (c.before == Before::kTheirsHeld) {
                theirs.emplace(65534, c.path, c.earlier, 1, true, "their\nspares");
                if (!theirs->ready()) return 2;
                Sandbox::Note("holder", std::to_string(theirs->pid()));
            } else if (!vexo::test::WriteFile(c.path, c.earlier) || ::chmod(c.path, 0644) != 0) {
                return 2;
            }
            if (c.before == Before::kTheirs && ::chown(c.path, 65534, 65534) != 0) return 3;
            std::optional<vexo::test::LockHolder> holder;
            if (c.before == Before::kRootsLocked) {
                holder.emplace(c.path, 65534, LOCK_SH);
                if (!holder->held()) return 4;
            }
            if (!vexo::test::FillAs(65534, "/tmp", c.room)) return 5;
            Sandbox::Note("result", std::to_string(c.write()));
            struct stat st {};
            Sandbox::Note("after", ::lstat(c.path, &st) != 0 ? "(nothing)"
                                   : st.st_uid != 0          ? "(not root's)"
                                                             : Slurp(c.path));
            // Nothing of theirs is moved aside, where it would stay theirs.
            std::string aside;
            for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
                if (e.path().filename().string().rfind(std::string(c.path).substr(5) + ".aside.", 0) == 0 &&
                    ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == 65534) {
                    aside = Slurp(e.path().c_str());
                }
            }
            Sandbox::Note("aside", aside);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << name;
        EXPECT_EQ(r.notes.at("after"), c.after) << name;
        EXPECT_EQ(r.notes.at("aside"), "") << name;
        EXPECT_FALSE(r.Logged("Failed to")) << name << "\n" << r.Describe();
        if (c.before == Before::kTheirsHeld) {
            EXPECT_TRUE(r.Logged(std::string(c.path) + " is held open by process " +
                                     r.notes.at("holder") +
                                     " (their\\012spares) of user 65534, which can still "
                                     "write it",
                                 LOG_ERR))
                << name << "\n" << r.Describe();
        }
    }
}

// The record can be had neither under the lock, nor by replacing the file (a full /tmp),
// nor in place: -2, and the log says so.
TEST(StatusFiles, ARecordNotWrittenIsLogged) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=8k") != 0) return 1;
        if (UPDTSetProgress('P', 40) != 0) return 2;
        const vexo::test::LockHolder holder(kProgress, 65534, LOCK_SH);
        if (!holder.held()) return 3;
        vexo::test::WriteFile("/tmp/fill", std::string(64 << 10, 'x'));
        const int code = vexo::test::RunWithFailingSyscalls({{SYS_pwrite64}}, EIO, [] {
            Sandbox::Note("result", std::to_string(UPDTSetProgress('C', 0)));
            return 0;
        });
        if (code != 0) return code;
        Sandbox::Note("after", Slurp(kProgress));
        return 0;
    });
    if (r.exit_code() == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "seccomp filters cannot be installed here (qemu-user)";
    }
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("result"), "-2");
    EXPECT_EQ(r.notes.at("after"), "P:40:      ");
    EXPECT_TRUE(r.Logged("Failed to write /tmp/update.progress while its lock is held elsewhere",
                         LOG_ERR))
        << r.Describe();
}

// A failed write or close under the lock is reported as -3, not lost.
TEST(StatusFiles, WriteAndCloseFailuresAreReported) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        for (const long nr : {long{SYS_pwrite64}, long{SYS_close}}) {
            const int code = vexo::test::RunWithFailingSyscalls({{nr}}, EIO, [] {
                return UPDTWriteFileLocked(kProgress, "C:0:      ", 1) == -3 ? 0 : 1;
            });
            if (code == vexo::test::kFilterUnavailable) return code;
            Sandbox::Note(nr == SYS_close ? "close" : "write", std::to_string(code));
        }
        return 0;
    });
    if (r.exit_code() == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "seccomp filters cannot be installed here (qemu-user)";
    }
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("write"), "0");
    EXPECT_EQ(r.notes.at("close"), "0");
}

// A full /tmp: the record cannot be written, and says so.
TEST(StatusFiles, FullTmpGivesMinus3) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=8k") != 0) return 1;
        std::string fill(64 << 10, 'x');
        vexo::test::WriteFile("/tmp/fill", fill);
        Sandbox::Note("result", std::to_string(UPDTSetProgress('C', 0)));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("result"), "-3");
}

TEST(StatusFiles, MessageKeepsOtherKeysAndNeverFollowsALink) {
    VEXO_REQUIRE_SANDBOX();
    Fixture plain;
    plain.File(kMessage, "other=\"1\"\nextramsg=\"old text\"\n").Collect(kMessage);
    Result r = Sandbox(plain).Run([] { return UPDTSetExtraMessage("new text") == 1 ? 0 : 1; });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File(kMessage).content, "other=\"1\"\nextramsg=\"new text\"\n");

    // A link or another user's file at the name: both records reach root's own new file,
    // the link's target stays as it was and nothing planted is kept.
    for (const bool link : {true, false}) {
        Fixture planted;
        planted.File("/etc/victim", "untouched");
        if (link) {
            planted.Link(kMessage, "/etc/victim");
        } else {
            planted.File(kMessage, "extramsg=\"<b>planted</b>\"\nplanted=\"1\"\n", 0666, 65534, 65534);
        }
        planted.Collect("/etc/victim").Collect(kMessage);
        r = Sandbox(planted).Run([] {
            if (UPDTSetMessage("extramsg", "record") != 0) return 1;
            return UPDTSetExtraMessage("text") == 1 ? 0 : 2;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.File("/etc/victim").content, "untouched");
        const vexo::test::FileState &f = r.File(kMessage);
        EXPECT_EQ(f.type, vexo::test::FileState::Regular) << link;
        EXPECT_EQ(f.uid, 0u) << link;
        EXPECT_EQ(f.mode & 07777, 0644u) << link;
        EXPECT_EQ(f.content, "extramsg=\"text\"\n") << link;
    }

    Fixture record;
    record.File(kMessage, "0123456789012345678901234567890\n").Collect(kMessage);
    r = Sandbox(record).Run([] { return UPDTSetMessage("extramsg", "hi"); });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File(kMessage).content,
              "extramsg=\"hi\"" + std::string("0123456789012345678901234567890\n").substr(13));
}

TEST(StatusFiles, UpdateLogLines) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(kUpdateLog, "earlier\n").Collect(kUpdateLog);
    const Result r = Sandbox(fx).Run([] {
        UPDTLog("Start of the update...");
        UPDTLog(nullptr);
        UPDTLog("second");
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const std::regex expected(
        "earlier\n"
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\tStart of the update\\.\\.\\.\n"
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\tsecond\n");
    EXPECT_TRUE(std::regex_match(r.File(kUpdateLog).content, expected))
        << r.File(kUpdateLog).content;
}

// Shell commands of the run: only an exit status of 0 succeeds; a killed command fails.
TEST(StatusFiles, ExecuteResults) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Fixture{}).Run([] {
        Sandbox::Note("ok", std::to_string(UPDTExecute("exit 0")));
        Sandbox::Note("one", std::to_string(UPDTExecute("exit 1")));
        Sandbox::Note("null", std::to_string(UPDTExecute(nullptr)));
        Sandbox::Note("killed", std::to_string(UPDTExecute("kill -9 $$")));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("ok"), "0");
    EXPECT_EQ(r.notes.at("one"), "-1");
    EXPECT_EQ(r.notes.at("null"), "-1");
    EXPECT_EQ(r.notes.at("killed"), "-1");
    EXPECT_TRUE(r.Logged("UPDTExecute(", LOG_ERR));
    EXPECT_TRUE(r.Logged("failed to execute cmd=[exit 1], ret = 1", LOG_ERR)) << r.Describe();
}

}  // namespace
