// The power-cut model proves itself: a run stopped at a chosen call, the disk copied as it
// stands and booted, loses what a power cut loses and keeps what was synced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "vexo_appliance.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"

namespace {

using vexo::test::ApplianceDevices;
using vexo::test::Fixture;
using vexo::test::Sandbox;

// A file made and synced empty; a second file written and synced; then the first written
// without a sync, after every sync (a filesystem may write a file's data with a later sync of
// its directory, as btrfs's log does); then the call the power is cut at, a rename.
constexpr char kScript[] =
    "import os\n"
    "for n in ('unsynced', 'synced', 'renamed'):\n"
    "    if os.path.exists('/disk/' + n): os.unlink('/disk/' + n)\n"
    "d = os.open('/disk', os.O_RDONLY)\n"
    "u = os.open('/disk/unsynced', os.O_WRONLY | os.O_CREAT, 0o644)\n"
    "os.fsync(u); os.fsync(d)\n"
    "s = os.open('/disk/synced', os.O_WRONLY | os.O_CREAT, 0o644)\n"
    "os.write(s, b's' * 65536); os.fsync(s); os.close(s); os.fsync(d)\n"
    "os.write(u, b'u' * 65536); os.close(u)\n"
    "os.rename('/disk/synced', '/disk/renamed')\n";

std::string SizeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "absent";
}

TEST(PowerCut, AFileWrittenWithoutASyncComesOutEmpty) {
    VEXO_REQUIRE_SANDBOX();
    for (const std::string fstype : {"ext4", "btrfs"}) {
        SCOPED_TRACE(fstype);
        if (const std::string why = ApplianceDevices::FilesystemUnavailable(fstype);
            !why.empty()) {
            std::printf("%s: skipped, %s\n", fstype.c_str(), why.c_str());
            continue;
        }
        Fixture fx;
        ApplianceDevices dev;
        std::string error;
        ASSERT_TRUE(dev.Block(fx, {.node = "/dev/md5", .fstype = fstype,
                                   .mib = fstype == "btrfs" ? 128u : 16u,
                                   .mount_point = "/disk"},
                              &error))
            << error;
        // A machine-wide sync or writeback by another process between the write and the cut
        // writes the unsynced file too (a power cut then would not lose it either): the
        // model shows the loss in one of a few tries.
        vexo::test::Result r;
        for (int attempt = 0; attempt < 3; ++attempt) {
        r = Sandbox(fx).Run([&] {
            const auto cut = vexo::test::RunUntilCut(
                dev, "/usr/bin/python3", {"-c", kScript},
                {vexo::test::RenameCalls(), "/disk/renamed"});
            if (!cut.unavailable.empty()) {
                Sandbox::Note("unavailable", cut.unavailable);
                return 0;
            }
            Sandbox::Note("cut", cut.cut ? cut.call : "no: " + std::to_string(cut.exit_code));
            Sandbox::Note("error", cut.error);
            Sandbox::Note("live", SizeOf("/disk/unsynced") + " " + SizeOf("/disk/synced"));
            std::string boot;
            if (!vexo::test::BootCopies(dev, &boot)) {
                Sandbox::Note("boot", boot);
                return 1;
            }
            Sandbox::Note("booted", SizeOf("/disk/unsynced") + " " + SizeOf("/disk/synced") +
                                        " " + SizeOf("/disk/renamed"));
            Sandbox::Note("synced_whole", vexo::test::ReadFile("/disk/synced") ==
                                                  std::string(65536, 's')
                                              ? "yes"
                                              : "no");
            return 0;
        });
        if (r.notes.count("booted") == 0 || r.notes.at("booted") == "0 65536 absent") break;
        }
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        if (r.notes.count("unavailable") != 0) GTEST_SKIP() << r.notes.at("unavailable");
        EXPECT_EQ(r.notes.at("cut"), "rename /disk/synced /disk/renamed") << r.Describe();
        EXPECT_EQ(r.notes.at("error"), "");
        // The running system saw both files whole; the disk holds the synced one alone, and
        // the rename the power was cut at never happened.
        EXPECT_EQ(r.notes.at("live"), "65536 65536");
        EXPECT_EQ(r.notes.at("booted"), "0 65536 absent");
        EXPECT_EQ(r.notes.at("synced_whole"), "yes");
    }
}

// A listing names, in order, each call that changes what the disk holds, with the device it
// changes, and nothing done on /tmp; a cut at the ith listed call stops the same script there.
TEST(PowerCut, AListingNamesEachStateChangeOfTheDisksInOrder) {
    VEXO_REQUIRE_SANDBOX();
    constexpr char kCalls[] =
        "import os\n"
        "os.mkdir('/disk/d')\n"
        "t = os.open('/tmp/scratch', os.O_WRONLY | os.O_CREAT, 0o644); os.fsync(t)\n"
        "f = os.open('/disk/d/f', os.O_WRONLY | os.O_CREAT, 0o644)\n"
        "os.write(f, b'x' * 4096); os.fsync(f); os.close(f)\n"
        "r = os.open('/disk/d/f', os.O_RDONLY); os.close(r)\n"
        "os.rename('/disk/d/f', '/disk/d/g')\n"
        "os.unlink('/disk/d/g')\n"
        "os.rmdir('/disk/d')\n"
        "os.sync()\n";
    Fixture fx;
    ApplianceDevices dev;
    std::string error;
    ASSERT_TRUE(dev.Block(fx, {.node = "/dev/md5", .fstype = "ext4", .mib = 16,
                               .mount_point = "/disk"},
                          &error))
        << error;
    // A call's paths, without its name (mkdir or mkdirat ..., as the target has them).
    const auto paths = [](const std::string &call) {
        const auto blank = call.find(' ');
        return blank == std::string::npos ? std::string() : call.substr(blank + 1);
    };
    const auto r = Sandbox(fx).Run([&] {
        const auto listing = vexo::test::ListStateCalls(dev, "/usr/bin/python3", {"-c", kCalls});
        if (!listing.unavailable.empty()) {
            Sandbox::Note("unavailable", listing.unavailable);
            return 0;
        }
        std::string text;
        for (const auto &c : listing.calls) {
            text += paths(c.call) + " on " + c.on + "\n";
        }
        Sandbox::Note("listed", text);
        Sandbox::Note("exit", std::to_string(listing.exit_code));
        // The rename, the fourth: the file is synced, the rename never happened.
        const auto cut = vexo::test::RunUntilCut(dev, "/usr/bin/python3", {"-c", kCalls},
                                                 vexo::test::StateCallAt(4));
        Sandbox::Note("cut", cut.cut ? paths(cut.call) : "none");
        std::string boot;
        if (!vexo::test::BootCopies(dev, &boot)) Sandbox::Note("boot", boot);
        Sandbox::Note("booted", SizeOf("/disk/d/f") + " " + SizeOf("/disk/d/g"));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    if (r.notes.count("unavailable") != 0) GTEST_SKIP() << r.notes.at("unavailable");
    EXPECT_EQ(r.notes.at("exit"), "0");
    // The mkdir, the create, its sync, the rename, the unlink, the rmdir and the machine-wide
    // sync; nothing of /tmp, of the write or of the read.
    EXPECT_EQ(r.notes.at("listed"),
              "/disk/d on /dev/md5\n"
              "/disk/d/f on /dev/md5\n"
              "/disk/d/f on /dev/md5\n"
              "/disk/d/f /disk/d/g on /dev/md5\n"
              "/disk/d/g on /dev/md5\n"
              "/disk/d on /dev/md5\n"
              " on every disk\n")
        << r.Describe();
    EXPECT_EQ(r.notes.at("cut"), "/disk/d/f /disk/d/g");
    EXPECT_EQ(r.notes.count("boot"), 0u) << r.Describe();
    EXPECT_EQ(r.notes.at("booted"), "4096 absent");
}

}  // namespace
