// The mount table as the kernel writes it, made by another user's real FUSE mounts
// (fusermount3) whose mount points and sources hold the characters a naive reader splits at
// (vertical tab, form feed, carriage return) or that the kernel escapes (blank, tab, line
// feed, backslash), an empty source and one that looks like a comment, before and after
// root's own mount at /tmp/bootmnt. Who owns a file is what the kernel knows: their server
// says everything is root's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kovac.h"
#include "vexo_files.hpp"
#include "vexo_other_user.hpp"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::FusePlant;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr uid_t kOther = 65534;
constexpr char kRootsDir[] = "/tmp/bootmnt";

struct Plant {
    const char *dir;
    const char *source;
};

// A mount point that reads, split at any blank, as a mount of uid 0 at /tmp/bootmnt.
const Plant kPlants[] = {
    {"/tmp/bootmnt\vOPT\v-\vfuse.x\vsrc\vuser_id=0", "src"},
    {"/tmp/a blank", "a source with blanks"},
    {"/tmp/form\ffeed", "/dev/sda4\fx"},
    {"/tmp/carriage\rreturn", "cr\rsource"},
    {"/tmp/a\ttab", "tab\tsource"},
    {"/tmp/back\\slash", "back\\slash"},
    {"/tmp/line\nfeed", "line\nfeed"},
    {"/tmp/blank source", " "},
    {"/tmp/comment", "#/dev/sda4"},
    {"/tmp/bootmnt\vx", "/dev/vexoboot2"},
};

// What the readers made of every plant and of root's own mount, one line each.
std::string Read() {
    std::vector<vexo::MountEntry> info, list;
    if (vexo::ReadMountInfo(&info) != 0 || vexo::ReadMountList("/proc/mounts", &list) != 0) {
        return "unreadable";
    }
    std::string out;
    auto count = [](const std::vector<vexo::MountEntry> &table, const std::string &dir) {
        int n = 0;
        for (const vexo::MountEntry &e : table) n += e.dir == dir ? 1 : 0;
        return n;
    };
    std::vector<std::string> dirs{kRootsDir};
    for (const Plant &p : kPlants) dirs.push_back(p.dir);
    for (const std::string &dir : dirs) {
        vexo::MountEntry top, listed;
        for (const vexo::MountEntry &e : list) {
            if (e.dir == dir) listed = e;
        }
        const int found = vexo::TopMountAt(dir.c_str(), &top);
        out += vexo::Printable(dir) + ": " + std::to_string(count(info, dir)) + "/" +
               std::to_string(count(list, dir)) + " " + std::to_string(found) + " [" +
               vexo::Printable(top.source) + "] " + top.type + " uid " +
               std::to_string(static_cast<int>(vexo::MountOwner(top))) + ", listed [" +
               vexo::Printable(listed.source) + "] " + listed.type + "\n";
    }
    return out;
}

std::string Expected() {
    std::string out = "/tmp/bootmnt: 1/1 1 [roots] tmpfs uid 0, listed [roots] tmpfs\n";
    for (const Plant &p : kPlants) {
        out += vexo::Printable(p.dir) + ": 1/1 1 [" + vexo::Printable(p.source) +
               "] fuse.plant uid 65534, listed [" + vexo::Printable(p.source) + "] fuse.plant\n";
    }
    return out;
}

TEST(MountTable, AnotherUsersNamesReadAsTheKernelWritesThem) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Fixture fx;
    vexo::test::FusePlantFixture(fx, true);
    const Result r = Sandbox(fx).Run([] {
        std::vector<std::unique_ptr<FusePlant>> plants;
        std::string failed;
        const std::size_t half = std::size(kPlants) / 2;
        for (std::size_t i = 0; i < std::size(kPlants); ++i) {
            // Root's own mount comes between their first and second half.
            if (i == half && (::mkdir(kRootsDir, 0755) != 0 ||
                              ::mount("roots", kRootsDir, "tmpfs", 0, "size=16k") != 0)) {
                return 1;
            }
            // fusermount3 reads a backslash in its options as an escape.
            std::string source;
            for (const char c : std::string(kPlants[i].source)) {
                source += c == '\\' ? "\\\\" : std::string(1, c);
            }
            plants.push_back(std::make_unique<FusePlant>());
            const std::string why = plants.back()->Mount(
                kPlants[i].dir, kOther, "fsname=" + source + ",subtype=plant,allow_other");
            if (!why.empty()) failed += vexo::Printable(kPlants[i].dir) + ": " + why;
        }
        Sandbox::Note("failed", failed);
        Sandbox::Note("read", Read());
        // Their directories and files are theirs, whatever the server says; a marker there
        // does not count.
        std::string owners;
        for (const Plant &p : kPlants) {
            vexo::DirCheck check;
            const int fd = vexo::OpenRootOnlyDir(p.dir, vexo::kStickyAbove, &check);
            owners += std::to_string(fd) + " " + std::to_string(static_cast<int>(check.uid)) + ";";
        }
        Sandbox::Note("owners", owners);
        std::string asked;
        for (const auto &plant : plants) asked += plant->Requests();
        Sandbox::Note("asked", asked);
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    ASSERT_EQ(r.notes.at("failed"), "");
    EXPECT_EQ(r.notes.at("read"), Expected());
    std::string owners;
    for (std::size_t i = 0; i < std::size(kPlants); ++i) owners += "-1 65534;";
    EXPECT_EQ(r.notes.at("owners"), owners);
    EXPECT_EQ(r.notes.at("asked"), "");
}

// Another user's FUSE mounts that say their file is root's 0644 file with one name, their
// directory root's 0755 one: with allow_other or not, no root-only opener takes the file, no
// marker counts, the directory is one others may write, and no server is ever asked
// anything. A marker's reader takes their mount off the name.
TEST(MountTable, AFileOnAnotherUsersMountIsTheirs) {
    VEXO_REQUIRE_SANDBOX();
    if (const std::string why = vexo::test::FusePlantUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const bool allowOther : {true, false}) {
        SCOPED_TRACE(allowOther ? "allow_other" : "root kept out");
        Fixture fx;
        vexo::test::FusePlantFixture(fx, allowOther);
        fx.Dir("/srv/theirs", 0755, kOther, kOther);
        const Result r = Sandbox(fx).Run([allowOther] {
            FusePlant file, marker, dir;
            const std::string options = allowOther ? "allow_other" : "";
            std::string why = file.Mount("/srv/theirs/f", kOther, options, true);
            why += marker.Mount("/tmp/.dualhead", kOther, options, true);
            why += dir.Mount("/srv/theirs/d", kOther, options);
            if (!why.empty()) {
                Sandbox::Note("plant", why);
                return 1;
            }
            struct stat st {};
            const int opened = vexo::OpenRegularAt(AT_FDCWD, "/srv/theirs/f", O_RDONLY,
                                                   vexo::kRootOwn, &st);
            const int err = errno;
            Sandbox::Note("open", std::to_string(opened) + " " + std::strerror(err) + " uid " +
                                      std::to_string(static_cast<int>(st.st_uid)));
            const vexo::UniqueFd path(::open("/srv/theirs/f", O_PATH | O_CLOEXEC));
            struct stat known {};
            const int rc = vexo::StatKnown(path.get(), &known);
            Sandbox::Note("known", std::to_string(rc) + " uid " +
                                       std::to_string(static_cast<int>(known.st_uid)));
            Sandbox::Note("marker", std::to_string(KOVACFileIsRootMarker("/tmp/.dualhead")));
            Sandbox::Note("mounted", std::to_string(vexo::IsMountRoot("/tmp/.dualhead")));
            Sandbox::Note("others", std::to_string(vexo::OthersMayWrite("/srv/theirs/d")));
            Sandbox::Note("asked", file.Requests() + marker.Requests() + dir.Requests());
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("open"), "-1 Operation not permitted uid 65534");
        EXPECT_EQ(r.notes.at("known"), "0 uid 65534");
        EXPECT_EQ(r.notes.at("marker"), "0");
        EXPECT_EQ(r.notes.at("mounted"), "0");
        EXPECT_EQ(r.notes.at("others"), "1");
        EXPECT_EQ(r.notes.at("asked"), "");
        EXPECT_TRUE(r.Logged("/tmp/.dualhead taken back: a mount of [/dev/fuse] (fuse) by uid "
                             "65534 detached",
                             LOG_ERR))
            << r.Describe();
    }
}

}  // namespace
