// The public file rules (vexo_files.hpp): what each primitive accepts at a path, what it
// does with whatever another user planted there, and that a planted target stays unchanged.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexo_seccomp.hpp"
#include "vexo_files.hpp"

namespace {

using vexo::test::ReadFile;
using vexo::test::ScratchDir;
using vexo::test::WriteFile;

constexpr uid_t kOther = 65534;

// What is planted at the name, next to a precious root 0600 file in the same directory.
enum class Plant { kNothing, kRootFile, kRootFileOthersWrite, kSymlink, kHardLink, kFifo,
                   kDirectory, kOtherUsersFile };

struct Planted {
    const char *name;
    Plant plant;
};

constexpr Planted kPlants[] = {
    {"nothing", Plant::kNothing},
    {"root's own file", Plant::kRootFile},
    {"root's file others may write", Plant::kRootFileOthersWrite},
    {"link to a root 0600 file", Plant::kSymlink},
    {"hard link to a root 0600 file", Plant::kHardLink},
    {"FIFO", Plant::kFifo},
    {"directory with a link inside", Plant::kDirectory},
    {"uid 65534 file, mode 0666", Plant::kOtherUsersFile},
};

// A sticky directory every user may write, as /tmp is, holding "precious" (root, 0600).
class SharedDir {
public:
    SharedDir() {
        ok_ = dir_.ok() && ::chmod(dir_.path().c_str(), 01777) == 0 &&
              WriteFile(Precious(), "precious\n") && ::chmod(Precious().c_str(), 0600) == 0;
    }
    bool ok() const { return ok_; }
    std::string Name() const { return dir_ / "name"; }
    std::string Precious() const { return dir_ / "precious"; }
    const ScratchDir &dir() const { return dir_; }

    bool Put(Plant plant) const {
        const std::string name = Name();
        switch (plant) {
        case Plant::kNothing:
            return true;
        case Plant::kRootFile:
            return WriteFile(name, "kept\n") && ::chmod(name.c_str(), 0644) == 0;
        case Plant::kRootFileOthersWrite:
            return WriteFile(name, "kept\n") && ::chmod(name.c_str(), 0666) == 0;
        case Plant::kSymlink:
            return ::symlink(Precious().c_str(), name.c_str()) == 0;
        case Plant::kHardLink:
            return ::link(Precious().c_str(), name.c_str()) == 0;
        case Plant::kFifo:
            return ::mkfifo(name.c_str(), 0666) == 0;
        case Plant::kDirectory:
            return ::mkdir(name.c_str(), 0777) == 0 &&
                   ::symlink(Precious().c_str(), (name + "/link").c_str()) == 0 &&
                   ::mkdir((name + "/deeper").c_str(), 0777) == 0 &&
                   WriteFile(name + "/deeper/f", "x") &&
                   ::lchown(name.c_str(), kOther, kOther) == 0;
        case Plant::kOtherUsersFile:
            return WriteFile(name, "R:0\n") && ::chown(name.c_str(), kOther, kOther) == 0 &&
                   ::chmod(name.c_str(), 0666) == 0;
        }
        return false;
    }

    // The precious file is as it was: content, mode, one name.
    void ExpectPreciousUnchanged(const char *why) const {
        struct stat st;
        ASSERT_EQ(::lstat(Precious().c_str(), &st), 0) << why;
        EXPECT_EQ(ReadFile(Precious()), "precious\n") << why;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << why;
        EXPECT_EQ(st.st_uid, 0u) << why;
    }

    // What stands at the name is root's own regular file with one name, not writable by
    // group or others.
    void ExpectRootsOwn(const char *why) const {
        struct stat st;
        ASSERT_EQ(::lstat(Name().c_str(), &st), 0) << why;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << why;
        EXPECT_EQ(st.st_uid, 0u) << why;
        EXPECT_EQ(st.st_nlink, 1u) << why;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << why;
    }

private:
    ScratchDir dir_;
    bool ok_ = false;
};

TEST(OpenRegular, OpensOnlyWhatTheRulesAccept) {
    VEXO_REQUIRE_ROOT("files of another user are planted");
    struct Want {
        bool any, follow, rootOwn, rootOnly;  // no rule, kFollowLink, kRootOwn, kRootOnly
    };
    const Want wants[] = {
        {false, false, false, false},  // nothing
        {true, true, true, true},      // root's own file
        {true, true, true, false},     // root's file others may write
        {false, true, false, false},   // link
        {true, true, false, false},    // hard link: a second name
        {false, false, false, false},  // FIFO: refused, never waited on
        {false, false, false, false},  // directory
        {true, true, false, false},    // another user's file
    };
    for (std::size_t i = 0; i < std::size(kPlants); ++i) {
        SharedDir shared;
        ASSERT_TRUE(shared.ok());
        ASSERT_TRUE(shared.Put(kPlants[i].plant)) << kPlants[i].name;
        const std::pair<unsigned, bool> cases[] = {{0, wants[i].any},
                                                   {vexo::kFollowLink, wants[i].follow},
                                                   {vexo::kRootOwn, wants[i].rootOwn},
                                                   {vexo::kRootOnly, wants[i].rootOnly}};
        for (const auto &[rules, opens] : cases) {
            struct stat st {};
            vexo::UniqueFd fd(vexo::OpenRegular(shared.Name().c_str(), O_RDONLY, rules, &st));
            EXPECT_EQ(static_cast<bool>(fd), opens) << kPlants[i].name << " rules " << rules;
            if (fd) {
                EXPECT_TRUE(S_ISREG(st.st_mode)) << kPlants[i].name;
                EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << kPlants[i].name;
            }
            // The same through the directory's descriptor, as a walk opens its files.
            vexo::UniqueFd dir(::open(shared.dir().path().c_str(), O_PATH | O_DIRECTORY));
            vexo::UniqueFd at(vexo::OpenRegularAt(dir.get(), "name", O_RDONLY, rules));
            EXPECT_EQ(static_cast<bool>(at), opens) << kPlants[i].name << " at, rules " << rules;
        }
        EXPECT_EQ(vexo::OpenRegular(shared.Name().c_str(), O_RDWR | O_CREAT, 0), -1);
        shared.ExpectPreciousUnchanged(kPlants[i].name);
    }
}

TEST(TakeBackFixedName, WhateverWasPlantedRootGetsAFileOfItsOwn) {
    VEXO_REQUIRE_ROOT("files of another user are planted");
    for (const Planted &p : kPlants) {
        for (const int flags : {O_WRONLY, O_RDWR | O_TRUNC, O_WRONLY | O_APPEND}) {
            SharedDir shared;
            ASSERT_TRUE(shared.ok());
            ASSERT_TRUE(shared.Put(p.plant)) << p.name;
            vexo::UniqueFd fd(vexo::TakeBackFixedName(shared.Name().c_str(), flags, 0644));
            ASSERT_TRUE(fd) << p.name << ": " << std::strerror(errno);
            ASSERT_EQ(::write(fd.get(), "A:-12:\n", 7), 7) << p.name;
            shared.ExpectRootsOwn(p.name);
            shared.ExpectPreciousUnchanged(p.name);
            const bool kept = p.plant == Plant::kRootFile || p.plant == Plant::kRootFileOthersWrite;
            // Root's own file keeps its content unless emptied on request.
            const std::string content = ReadFile(shared.Name());
            if (kept && (flags & O_TRUNC) == 0) {
                EXPECT_EQ(content, (flags & O_APPEND) != 0 ? "kept\nA:-12:\n" : "A:-12:\n")
                    << p.name;
            } else {
                EXPECT_EQ(content, "A:-12:\n") << p.name << " flags " << flags;
            }
        }
    }
}

// A mount point at a fixed name, taken in one exchange: whatever stands there that is not
// root's own directory closed to others is left whole under the private name and reported;
// root's own directory is kept; the descriptor is of the directory that then stands at the
// name.
TEST(TakeBackFixedDir, WhateverWasPlantedIsMovedAsideForRootsOwnDirectory) {
    VEXO_REQUIRE_ROOT("files of another user are planted");
    for (const Planted &p : kPlants) {
        SharedDir shared;
        ASSERT_TRUE(shared.ok());
        ASSERT_TRUE(shared.Put(p.plant)) << p.name;
        struct stat planted {};
        const bool was = ::lstat(shared.Name().c_str(), &planted) == 0;
        vexo::MovedName moved;
        vexo::UniqueFd fd(vexo::TakeBackFixedDir(shared.Name().c_str(), 0755, &moved));
        ASSERT_TRUE(fd) << p.name << ": " << std::strerror(errno);
        struct stat held {}, named {};
        ASSERT_EQ(::fstat(fd.get(), &held), 0);
        ASSERT_EQ(::lstat(shared.Name().c_str(), &named), 0);
        EXPECT_TRUE(vexo::IsRootOnlyDir(named)) << p.name;
        EXPECT_EQ(held.st_ino, named.st_ino) << p.name;
        EXPECT_EQ(moved.moved, was) << p.name;
        if (was) {
            EXPECT_EQ(moved.st.st_ino, planted.st_ino) << p.name;
            EXPECT_EQ(moved.st.st_uid, planted.st_uid) << p.name;
            EXPECT_EQ(moved.aside.rfind(shared.Name() + ".aside.", 0), 0u) << moved.aside;
            struct stat aside {};
            ASSERT_EQ(::lstat(moved.aside.c_str(), &aside), 0) << p.name;
            EXPECT_EQ(aside.st_ino, planted.st_ino) << p.name;  // whole, not emptied
            if (p.plant == Plant::kDirectory) {
                EXPECT_EQ(ReadFile(moved.aside + "/deeper/f"), "x");
            }
        }
        shared.ExpectPreciousUnchanged(p.name);
    }
    // Root's own directory closed to others stays as it is.
    SharedDir shared;
    ASSERT_TRUE(shared.ok());
    ASSERT_EQ(::mkdir(shared.Name().c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(shared.Name() + "/kept", "x"));
    vexo::MovedName moved;
    vexo::UniqueFd fd(vexo::TakeBackFixedDir(shared.Name().c_str(), 0755, &moved));
    ASSERT_TRUE(fd);
    EXPECT_FALSE(moved.moved);
    EXPECT_EQ(ReadFile(shared.Name() + "/kept"), "x");
}

// A part above the name that another user owns is not the name's to take back: refused,
// nothing there moved.
TEST(TakeBackFixedDir, APartAboveTheNameIsNeverTakenBack) {
    VEXO_REQUIRE_ROOT("a directory of another user");
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    const std::string theirs = scratch / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::mkdir((theirs + "/mnt").c_str(), 0755), 0);
    vexo::MovedName moved;
    EXPECT_EQ(vexo::TakeBackFixedDir((theirs + "/mnt").c_str(), 0755, &moved), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(moved.moved);
    EXPECT_EQ(scratch.Names(), std::set<std::string>{"theirs"});
}

// A filesystem mounted at the name, even one whose root says it is root's own directory, is
// not taken for root's directory: refused with EBUSY (the mount is the caller's to judge),
// left mounted, and no private name is left behind.
TEST(TakeBackFixedDir, AMountAtTheNameIsRefusedAndLeft) {
    VEXO_REQUIRE_ROOT("a filesystem is mounted");
    SharedDir shared;
    ASSERT_TRUE(shared.ok());
    const std::string name = shared.Name();
    const int code = vexo::test::ExitCodeInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mkdir(name.c_str(), 0755) != 0 ||
            ::mount("tmpfs", name.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return 10;
        }
        vexo::MovedName moved;
        errno = 0;
        const int fd = vexo::TakeBackFixedDir(name.c_str(), 0755, &moved);
        if (fd >= 0 || errno != EBUSY || moved.moved) return 11;
        struct stat mounted {}, parent {};
        if (::stat(name.c_str(), &mounted) != 0 ||
            ::stat(shared.dir().path().c_str(), &parent) != 0 || mounted.st_dev == parent.st_dev) {
            return 12;
        }
        return shared.dir().Names() == std::set<std::string>{"name", "precious"} ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
}

// Another user recreating the name as fast as possible never gets root's writes.
TEST(TakeBackFixedName, ANameRacedByAnotherUserIsNeverTakenOver) {
    VEXO_REQUIRE_ROOT("another user races the name");
    SharedDir shared;
    ASSERT_TRUE(shared.ok());
    const std::string name = shared.Name();
    const pid_t racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
            ::_exit(1);
        }
        for (;;) {
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                ::fchmod(fd, 0666);
                ::close(fd);
            }
            ::unlink(name.c_str());
        }
    }
    int taken = 0;
    for (int i = 0; i < 300; ++i) {
        vexo::UniqueFd fd(vexo::TakeBackFixedName(name.c_str(), O_WRONLY | O_TRUNC, 0644));
        if (!fd) {
            continue;
        }
        ++taken;
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_TRUE(vexo::IsRootOwnFile(st));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        ::unlink(name.c_str());  // the next round starts from another user's name again
    }
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    // The name is had every time: the plant is replaced in one rename, no window between.
    EXPECT_EQ(taken, 300);
}

// Another user's tree deeper than a removal follows stands at the name: it is moved aside
// within the directory, whole, and root's file takes the name.
TEST(TakeBackFixedName, ATreeTooDeepToRemoveIsMovedAside) {
    VEXO_REQUIRE_ROOT("files of another user are planted");
    SharedDir shared;
    ASSERT_TRUE(shared.ok());
    std::string dir = shared.Name();
    for (int level = 0; level < 40; ++level, dir += "/d") {
        ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0) << level;
        ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    }
    ASSERT_TRUE(WriteFile(dir + "planted", "planted\n"));
    vexo::UniqueFd fd(vexo::TakeBackFixedName(shared.Name().c_str(), O_WRONLY, 0644));
    ASSERT_TRUE(fd) << std::strerror(errno);
    shared.ExpectRootsOwn("deep tree");
    shared.ExpectPreciousUnchanged("deep tree");
    // The tree now stands under a name of its own beside the fixed one, never guessed.
    std::set<std::string> others;
    for (const auto &entry : std::filesystem::directory_iterator(shared.dir().path())) {
        const std::string name = entry.path().filename();
        if (name != "name" && name != "precious") others.insert(name);
    }
    ASSERT_EQ(others.size(), 1u);
    const std::string aside = *others.begin();
    EXPECT_EQ(aside.rfind("name.aside.", 0), 0u) << aside;
    EXPECT_EQ(aside.size(), std::string("name.aside.").size() + 16) << aside;
    std::string moved = shared.dir() / aside;
    for (int level = 1; level < 40; ++level) moved += "/d";
    EXPECT_EQ(ReadFile(moved + "/dplanted"), "planted\n");
}

// Another user's process holding their file at the name: it opens the file (as uid 65534,
// under the name "their-holder") in the way asked, and holds it until the owner goes.
enum class Hold { kNone, kReader, kWriter, kMapping, kLease, kWriteLease };

void HoldTheirs(Hold hold, const std::string &path, std::optional<vexo::test::OtherProcess> &process) {
    if (hold == Hold::kNone) return;
    process.emplace(kOther, "their-holder", [&](const std::function<void()> &ready) {
        ::signal(SIGIO, SIG_IGN);  // a lease breaking must not end the holder
        const bool write = hold == Hold::kWriter || hold == Hold::kMapping;
        const int fd = ::open(path.c_str(), write ? O_RDWR : O_RDONLY);
        if (fd < 0) ::_exit(2);
        if (hold == Hold::kMapping) {
            // The mapping outlives its descriptor: no /proc/<pid>/fd shows it.
            if (::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(3);
            ::close(fd);
        }
        if (hold == Hold::kLease && ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) ::_exit(4);
        if (hold == Hold::kWriteLease && ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) ::_exit(5);
        ready();
    });
}

// A directory whose inodes another user has used up. Root keeps the name without a new
// inode and without freeing one: their regular file is made root's (0644) in place, its
// content never read as root's (blanked, or emptied with O_TRUNC), and the descriptor
// returned, unless a process can still write it (a descriptor open for writing, a shared
// mapping whose descriptor is gone, a lease that holds up every write): then ETXTBSY with
// that process named where /proc shows it, and the file root's all the same (moved aside
// where a lease keeps it from being emptied). A reader alone changes nothing. What cannot be
// taken over goes aside, made root's where that changes no other name, so it cannot come
// back; root's own file is used as it is.
TEST(TakeBackFixedName, AFullDirectoryKeepsTheNameRoots) {
    VEXO_REQUIRE_ROOT("a tmpfs is mounted and files of another user are planted");
    enum class What { kTheirFile, kRootsFile, kTheirHardLink, kTheirLink, kTheirFifo };
    struct Case {
        const char *name;
        What what;
        Hold holder;
        int flags;
        int err;                // 0: a descriptor of the same file
        const char *atName;     // what the name holds afterwards ("-": nothing)
        const char *aside;      // what went aside ("-": nothing)
        bool named;             // the holder named with its pid, command and user
    };
    const std::string blank(10, '\n');
    const std::string blanked = "file 0 0644: " + blank;
    const Case cases[] = {
        {"their file", What::kTheirFile, Hold::kNone, O_WRONLY, 0, blanked.c_str(), "-", false},
        {"their file, O_TRUNC", What::kTheirFile, Hold::kNone, O_WRONLY | O_TRUNC, 0,
         "file 0 0644: ", "-", false},
        {"their file read by them", What::kTheirFile, Hold::kReader, O_RDWR, 0,
         blanked.c_str(), "-", false},
        {"their file they write", What::kTheirFile, Hold::kWriter, O_RDWR, ETXTBSY,
         blanked.c_str(), "-", true},
        {"their file they map", What::kTheirFile, Hold::kMapping, O_RDWR, ETXTBSY,
         blanked.c_str(), "-", false},
        {"their file under their lease", What::kTheirFile, Hold::kLease, O_RDWR, ETXTBSY,
         "-", "file 0 0644: R:0:      ", true},
        {"their file under their write lease", What::kTheirFile, Hold::kWriteLease, O_RDWR,
         ETXTBSY, "-", "file 0 0644: R:0:      ", true},
        {"root's own file", What::kRootsFile, Hold::kNone, O_WRONLY, 0,
         "file 0 0644: R:0:      ", "-", false},
        {"their file with a second name", What::kTheirHardLink, Hold::kNone, O_WRONLY,
         ENOSPC, "-", "file 65534 0644: R:0:      ", false},
        {"their link", What::kTheirLink, Hold::kNone, O_WRONLY, ENOSPC, "-",
         "link 0 0777: /etc/passwd", false},
        {"their FIFO", What::kTheirFifo, Hold::kNone, O_WRONLY, ENOSPC, "-",
         "fifo 0 0644: ", false},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string name = dir / "name";
    // What stands at a path: "<kind> <uid> <mode>: <content or target>", "-" for nothing.
    const auto describe = [](const std::string &path) -> std::string {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return "-";
        char head[64];
        std::snprintf(head, sizeof head, " %u %04o: ", static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISLNK(st.st_mode)) return "link" + std::string(head) + std::filesystem::read_symlink(path).string();
        if (S_ISFIFO(st.st_mode)) return "fifo" + std::string(head);
        return "file" + std::string(head) + ReadFile(path);
    };
    for (const Case &c : cases) {
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        const int code = vexo::test::ExitCodeInChild([&] {
            ::close(pipeFd[0]);
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "nr_inodes=8,mode=1777") != 0) {
                return 10;
            }
            bool planted = false;
            switch (c.what) {
            case What::kTheirFile:
            case What::kRootsFile:
            case What::kTheirHardLink:
                planted = WriteFile(name, "R:0:      ") && ::chmod(name.c_str(), 0644) == 0 &&
                          (c.what == What::kRootsFile || ::chown(name.c_str(), kOther, kOther) == 0) &&
                          (c.what != What::kTheirHardLink || ::link(name.c_str(), (dir / "second").c_str()) == 0);
                break;
            case What::kTheirLink:
                planted = ::symlink("/etc/passwd", name.c_str()) == 0 &&
                          ::lchown(name.c_str(), kOther, kOther) == 0;
                break;
            case What::kTheirFifo:
                planted = ::mkfifo(name.c_str(), 0644) == 0 && ::chown(name.c_str(), kOther, kOther) == 0;
                break;
            }
            if (!planted) return 11;
            std::optional<vexo::test::OtherProcess> holder;
            HoldTheirs(c.holder, name, holder);
            if (c.holder != Hold::kNone && !holder->ready()) return 12;
            for (int i = 0; WriteFile(dir / ("fill" + std::to_string(i)), ""); ++i) {
            }
            struct stat before {};
            ::lstat(name.c_str(), &before);
            vexo::FileHolder found;
            found.pid = -1;
            errno = 0;
            const vexo::UniqueFd fd(vexo::TakeBackFixedName(name.c_str(), c.flags, 0644, &found));
            const int err = errno;
            struct statvfs fs {};
            if (::statvfs(dir.path().c_str(), &fs) != 0 || fs.f_ffree != 0) return 13;
            struct stat st {};
            if (c.err == 0 && (!fd || ::fstat(fd.get(), &st) != 0 || st.st_ino != before.st_ino)) return 14;
            if (c.err != 0 && (fd || err != c.err)) return 15;
            const pid_t holderPid = holder ? holder->pid() : -1;
            holder.reset();  // a lease of theirs would hold up the reads below
            std::string aside = "-";
            for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
                if (e.path().filename().string().rfind("name.aside.", 0) == 0) aside = describe(e.path());
            }
            const bool named = found.pid == holderPid && found.command == "their-holder" &&
                               found.uid == kOther;
            const std::string report = describe(name) + "|" + aside + "|" +
                                       (named ? "named" : found.pid > 0 ? "someone else named" : "unnamed");
            (void)!::write(pipeFd[1], report.data(), report.size());
            return 0;
        });
        ::close(pipeFd[1]);
        std::string report;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipeFd[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFd[0]);
        if (code == 10) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
        EXPECT_EQ(code, 0) << c.name;
        if (code != 0) continue;
        const std::string expected = std::string(c.atName) + "|" + c.aside + "|" +
                                     (c.named ? "named" : "unnamed");
        EXPECT_EQ(report, expected) << c.name;
    }
}

// A filesystem mounted on the name (another user's FUSE mount may report root as the owner
// of its file) is never written through, replaced or taken over, with room or without.
TEST(TakeBackFixedName, AMountAtTheNameIsNeverWrittenThrough) {
    VEXO_REQUIRE_ROOT("filesystems are mounted");
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const bool full : {false, true}) {
        const int code = vexo::test::ExitCodeInChild([&] {
            const std::string name = dir / "name";
            const std::string other = dir / "other";
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "nr_inodes=8,mode=1777") != 0 ||
                ::mkdir(other.c_str(), 0755) != 0 ||
                ::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=16k") != 0) {
                return 10;
            }
            // Root's own file with one name, as the mount reports it, on another filesystem.
            if (!WriteFile(other + "/f", "R:0:      ") || ::chmod((other + "/f").c_str(), 0644) != 0 ||
                !WriteFile(name, "") ||
                ::mount((other + "/f").c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return 11;
            }
            for (int i = 0; full && WriteFile(dir / ("fill" + std::to_string(i)), ""); ++i) {
            }
            errno = 0;
            const vexo::UniqueFd fd(vexo::TakeBackFixedName(name.c_str(), O_WRONLY | O_TRUNC, 0644));
            if (fd || errno != EBUSY) return 12;
            const vexo::UniqueFd lock(vexo::LockFixedName(name.c_str(), O_RDWR, 0644, LOCK_EX | LOCK_NB));
            if (lock || errno != EBUSY) return 13;
            struct stat st {};
            return ReadFile(other + "/f") == "R:0:      " && ::stat((other + "/f").c_str(), &st) == 0 &&
                           st.st_uid == 0 && (st.st_mode & 07777) == 0644
                       ? 0
                       : 14;
        });
        if (code == 10) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
        EXPECT_EQ(code, 0) << (full ? "a full directory" : "room for a new file");
    }
}

TEST(LockFixedName, NeverTwoHoldersAfterAPlant) {
    VEXO_REQUIRE_ROOT("files of another user are planted");
    SharedDir shared;
    ASSERT_TRUE(shared.ok());
    const std::string name = shared.Name();
    constexpr int kRounds = 400;
    std::atomic<int> holders{0};
    std::atomic<int> doubled{0};
    std::atomic<int> failed{0};
    std::atomic<int> done{0};
    std::atomic<int> round{-1};
    auto locker = [&] {
        for (int r = 0; r < kRounds; ++r) {
            for (int seen = round.load(); seen < r; seen = round.load()) {
                round.wait(seen);
            }
            {
                vexo::UniqueFd fd(vexo::LockFixedName(name.c_str(), O_RDWR, 0600, LOCK_EX));
                if (!fd) {
                    failed.fetch_add(1);
                } else {
                    if (holders.fetch_add(1) != 0) doubled.fetch_add(1);
                    ::usleep(100);  // long enough for the other to arrive meanwhile
                    holders.fetch_sub(1);
                }
            }
            done.fetch_add(1);
            done.notify_one();
        }
    };
    std::thread a(locker), b(locker);
    for (int r = 0; r < kRounds; ++r) {
        // Both let go of the previous round's lock.
        for (int seen = done.load(); seen < 2 * r; seen = done.load()) {
            done.wait(seen);
        }
        ::unlink(name.c_str());
        if (!WriteFile(name, "x\n") || ::chown(name.c_str(), kOther, kOther) != 0) {
            ADD_FAILURE() << "plant in round " << r;
            round.store(kRounds);
            round.notify_all();
            break;
        }
        round.store(r);
        round.notify_all();
    }
    a.join();
    b.join();
    EXPECT_EQ(doubled.load(), 0) << "rounds with two holders, of " << kRounds;
    EXPECT_EQ(failed.load(), 0);
    shared.ExpectRootsOwn("after the rounds");
}

// A lock another holds: LOCK_NB says so; it is had once given up, and always on the file
// the name refers to.
TEST(LockFixedName, ANonBlockingLockHeldElsewhereIsRefused) {
    VEXO_REQUIRE_ROOT("root's own lock file");
    SharedDir shared;
    ASSERT_TRUE(shared.ok());
    const std::string name = shared.Name();
    vexo::UniqueFd first(vexo::LockFixedName(name.c_str(), O_RDWR, 0600, LOCK_EX | LOCK_NB));
    ASSERT_TRUE(first) << std::strerror(errno);
    errno = 0;
    EXPECT_FALSE(vexo::UniqueFd(vexo::LockFixedName(name.c_str(), O_RDWR, 0600, LOCK_EX | LOCK_NB)));
    EXPECT_EQ(errno, EWOULDBLOCK);
    first.reset();
    vexo::UniqueFd second(vexo::LockFixedName(name.c_str(), O_RDWR, 0600, LOCK_EX | LOCK_NB));
    ASSERT_TRUE(second) << std::strerror(errno);
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(second.get(), &held), 0);
    ASSERT_EQ(::lstat(name.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
}

TEST(FileReplace, CommitOverReplacesWhateverStandsAtAFixedName) {
    VEXO_REQUIRE_ROOT("files of another user are planted");
    for (const Planted &p : kPlants) {
        SharedDir shared;
        ASSERT_TRUE(shared.ok());
        ASSERT_TRUE(shared.Put(p.plant)) << p.name;
        vexo::FileReplace out;
        ASSERT_EQ(out.Open(shared.Name().c_str()), 0) << p.name;
        std::fputs("can_continue=no\n", out.Stream());
        ASSERT_EQ(out.CommitOver(0, 0, 0644), 0) << p.name << ": " << std::strerror(errno);
        EXPECT_EQ(out.Failed(), vexo::FileStep::kNone);
        shared.ExpectRootsOwn(p.name);
        shared.ExpectPreciousUnchanged(p.name);
        EXPECT_EQ(ReadFile(shared.Name()), "can_continue=no\n") << p.name;
        EXPECT_EQ(shared.dir().Names(), (std::set<std::string>{"name", "precious"})) << p.name;
    }
}

TEST(FileReplace, PlainCommitNeverReplacesADirectoryAndLeavesNoTemporary) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(::mkdir((dir / "name").c_str(), 0755), 0);
    {
        vexo::FileReplace out;
        ASSERT_EQ(out.Open((dir / "name").c_str()), 0);
        EXPECT_EQ(out.Commit(::getuid(), ::getgid(), 0644), -1);
        EXPECT_EQ(out.Failed(), vexo::FileStep::kRename);
    }
    EXPECT_EQ(dir.Names(), std::set<std::string>{"name"});
}

TEST(OpenScratch, LeavesNoNameAndReadsBackWhatWasWritten) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    vexo::UniqueFd fd(vexo::OpenScratch(dir.path().c_str()));
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_TRUE(dir.Names().empty());
    ASSERT_EQ(::write(fd.get(), "1 2\n", 4), 4);
    char text[8] = {};
    ASSERT_EQ(::pread(fd.get(), text, sizeof text, 0), 4);
    EXPECT_STREQ(text, "1 2\n");
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace

namespace {

// A directory of the table: made with its mode and owner, or a link or a file in its place.
struct DirPart {
    const char *path;  // relative to the scratch directory
    enum { kDir, kLink, kFile } kind;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

struct DirRow {
    const char *name;
    std::vector<DirPart> parts;
    const char *checked;  // the path checked, relative to the scratch directory
    unsigned rules;
    vexo::DirCheck::Fault fault;  // kNone: opened
    const char *at;               // the part at fault, relative (or absolute: above it)
    int err;
    mode_t mode;  // of the part refused for its owner or mode
    uid_t uid;
};

const DirRow kDirRows[] = {
    {"root's own, closed to others", {{"d", DirPart::kDir, 0755, 0, 0}}, "d", vexo::kStickyAbove,
     vexo::DirCheck::kNone, "", 0, 0, 0},
    {"group of another user may write", {{"d", DirPart::kDir, 0775, 0, kOther}}, "d",
     vexo::kStickyAbove, vexo::DirCheck::kOthersWrite, "d", EPERM, 0775, 0},
    {"others may write", {{"d", DirPart::kDir, 0757, 0, 0}}, "d", vexo::kStickyAbove,
     vexo::DirCheck::kOthersWrite, "d", EPERM, 0757, 0},
    {"sticky as the last part", {{"d", DirPart::kDir, 01777, 0, 0}}, "d", vexo::kStickyAbove,
     vexo::DirCheck::kOthersWrite, "d", EPERM, 01777, 0},
    {"sticky as the last part, allowed", {{"d", DirPart::kDir, 01777, 0, 0}}, "d",
     vexo::kStickyAbove | vexo::kStickyLast, vexo::DirCheck::kNone, "", 0, 0, 0},
    {"writable by all as the last part, not sticky", {{"d", DirPart::kDir, 0777, 0, 0}}, "d",
     vexo::kStickyAbove | vexo::kStickyLast, vexo::DirCheck::kOthersWrite, "d", EPERM, 0777, 0},
    {"sticky above, allowed",
     {{"d", DirPart::kDir, 01777, 0, 0}, {"d/e", DirPart::kDir, 0755, 0, 0}}, "d/e",
     vexo::kStickyAbove, vexo::DirCheck::kNone, "", 0, 0, 0},
    {"sticky above, not allowed",
     {{"d", DirPart::kDir, 01777, 0, 0}, {"d/e", DirPart::kDir, 0755, 0, 0}}, "d/e", 0,
     vexo::DirCheck::kOthersWrite, "/tmp", EPERM, 01777, 0},
    {"writable by all above, not sticky",
     {{"d", DirPart::kDir, 0777, 0, 0}, {"d/e", DirPart::kDir, 0755, 0, 0}}, "d/e",
     vexo::kStickyAbove, vexo::DirCheck::kOthersWrite, "d", EPERM, 0777, 0},
    {"another user's", {{"d", DirPart::kDir, 0755, kOther, kOther}}, "d", vexo::kStickyAbove,
     vexo::DirCheck::kOwner, "d", EPERM, 0755, kOther},
    {"another user's above",
     {{"d", DirPart::kDir, 0755, kOther, kOther}, {"d/e", DirPart::kDir, 0755, 0, 0}}, "d/e",
     vexo::kStickyAbove, vexo::DirCheck::kOwner, "d", EPERM, 0755, kOther},
    {"a link to root's own directory",
     {{"real", DirPart::kDir, 0755, 0, 0}, {"d", DirPart::kLink, 0, 0, 0}}, "d", vexo::kStickyAbove,
     vexo::DirCheck::kOpen, "d", ELOOP, 0, 0},
    {"a link above", {{"real", DirPart::kDir, 0755, 0, 0}, {"real/e", DirPart::kDir, 0755, 0, 0},
                      {"d", DirPart::kLink, 0, 0, 0}},
     "d/e", vexo::kStickyAbove, vexo::DirCheck::kOpen, "d", ELOOP, 0, 0},
    {"a file", {{"d", DirPart::kFile, 0644, 0, 0}}, "d", vexo::kStickyAbove, vexo::DirCheck::kOpen, "d", ENOTDIR,
     0, 0},
    {"missing below root's own", {{"d", DirPart::kDir, 0755, 0, 0}}, "d/e", vexo::kStickyAbove,
     vexo::DirCheck::kOpen, "d/e", ENOENT, 0, 0},
    {"a dot-dot part", {{"d", DirPart::kDir, 0755, 0, 0}}, "d/..", vexo::kStickyAbove, vexo::DirCheck::kOpen,
     "d/..", EINVAL, 0, 0},
};

}  // namespace

// The one directory check: every part from "/" down, the last one without the sticky
// exception, no link followed, and the descriptor it returns is the directory it checked.
// The scratch directories lie below the sticky /tmp, which every row but one allows above.
TEST(OpenRootOnlyDir, EveryPartFromTheRootIsRootsOnly) {
    VEXO_REQUIRE_ROOT("directories of another user are made");
    for (const DirRow &row : kDirRows) {
        ScratchDir scratch;  // root's 0700 directory below the sticky /tmp
        ASSERT_TRUE(scratch.ok());
        for (const DirPart &part : row.parts) {
            const std::string path = scratch / part.path;
            bool made = false;
            switch (part.kind) {
                case DirPart::kDir:
                    made = ::mkdir(path.c_str(), 0700) == 0 &&
                           ::chown(path.c_str(), part.uid, part.gid) == 0 &&
                           ::chmod(path.c_str(), part.mode) == 0;
                    break;
                case DirPart::kLink: made = ::symlink((scratch / "real").c_str(), path.c_str()) == 0; break;
                case DirPart::kFile: made = WriteFile(path, "x"); break;
            }
            ASSERT_TRUE(made) << row.name << ": " << part.path;
        }
        const std::string checked = scratch / row.checked;
        vexo::DirCheck check;
        vexo::UniqueFd fd(vexo::OpenRootOnlyDir(checked.c_str(), row.rules, &check));
        EXPECT_EQ(check.fault, row.fault) << row.name << ": " << check.dir;
        EXPECT_EQ(vexo::DirIsRootOnly(checked.c_str(), row.rules),
                  row.fault == vexo::DirCheck::kNone)
            << row.name;
        if (row.fault == vexo::DirCheck::kNone) {
            ASSERT_TRUE(fd) << row.name;
            struct stat opened {}, named {};
            ASSERT_EQ(::fstat(fd.get(), &opened), 0);
            ASSERT_EQ(::stat(checked.c_str(), &named), 0);
            EXPECT_EQ(opened.st_ino, named.st_ino) << row.name;
            continue;
        }
        EXPECT_FALSE(fd) << row.name;
        EXPECT_EQ(check.dir, row.at[0] == '/' ? std::string(row.at) : scratch / row.at)
            << row.name;
        EXPECT_EQ(check.err, row.err) << row.name;
        if (row.fault != vexo::DirCheck::kOpen) {
            EXPECT_EQ(check.mode, row.mode) << row.name;
            EXPECT_EQ(check.uid, row.uid) << row.name;
        }
    }
    // Only an absolute path names one directory whatever the working directory.
    vexo::DirCheck check;
    EXPECT_EQ(vexo::OpenRootOnlyDir("tmp", 0, &check), -1);
    EXPECT_EQ(check.err, EINVAL);
    EXPECT_EQ(vexo::OpenRootOnlyDir(nullptr, 0, &check), -1);
}
