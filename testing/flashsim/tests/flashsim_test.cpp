// The flash simulator through the kernel's real file path: NOR rules, device requests,
// FIS directory fixtures, fault injection, journal and state, dd and cksum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "vexo_owners.hpp"

namespace vexo::flashsim {
namespace {

constexpr uint32_t kBlock = 0x10000;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t> &v, size_t at, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(at),
                                v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

void PutFile(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

std::string Shell(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    *status = pclose(p);
    return out;
}

class FlashSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Simulator::SkipReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Starts the simulator on a layout; the test fails (and stops) when it cannot.
    void Start(const FlashLayout &layout) {
        layout_ = layout;
        std::string error;
        ASSERT_TRUE(sim_.Start(layout, &error)) << error;
    }

    // Skips the test when device requests cannot reach the simulator from this process.
    bool SkipWithoutRequests() {
        std::string why = Simulator::RequestSkipReason();
        if (!why.empty()) {
            skip_reason_ = why;
            return true;
        }
        return false;
    }

    UniqueFd OpenDev(const std::string &name, int flags = O_RDWR) {
        return UniqueFd(open(sim_.Path(name).c_str(), flags | O_CLOEXEC));
    }

    // A request on a device: 0 or more, else -errno.
    int Request(const std::string &dev, uint32_t request, void *arg) {
        UniqueFd fd = OpenDev(dev);
        if (!fd) {
            return -errno;
        }
        int r = ioctl(fd.get(), request, arg);
        return r < 0 ? -errno : r;
    }

    int Erase(const std::string &dev, uint32_t start, uint32_t length) {
        EraseInfoUser e{start, length};
        return Request(dev, kMemErase, &e);
    }

    // pwrite on a device: bytes written or -errno.
    ssize_t WriteAt(const std::string &dev, off_t at, const std::vector<uint8_t> &data) {
        UniqueFd fd = OpenDev(dev);
        ssize_t n = pwrite(fd.get(), data.data(), data.size(), at);
        return n < 0 ? -errno : n;
    }

    std::vector<uint8_t> ReadAt(const std::string &dev, off_t at, size_t n) {
        UniqueFd fd = OpenDev(dev, O_RDONLY);
        std::vector<uint8_t> buf(n);
        ssize_t got = pread(fd.get(), buf.data(), n, at);
        buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return buf;
    }

    State GetState() {
        State s;
        EXPECT_TRUE(sim_.ReadState(&s));
        return s;
    }

    FlashLayout layout_;
    Simulator sim_;
    std::string skip_reason_;
};

#define SKIP_WITHOUT_REQUESTS()          \
    do {                                 \
        if (SkipWithoutRequests()) {     \
            GTEST_SKIP() << skip_reason_; \
        }                                \
    } while (0)

TEST_F(FlashSimTest, FisDirectoryFixturesAndBrokenVariants) {
    struct Case {
        const char *name;
        FlashLayout layout;
        std::vector<std::string> names;  // the records the directory holds, in order
        int end_index;
    };
    FlashLayout std_layout = FlashLayout::Standard();
    const std::vector<std::string> all = {"RedBoot", "zImage", "rd.gz", "vendor",
                                          "RedBoot Config", "FIS Directory"};
    FisRecord unknown{"Unknown Part", 0xFF7C0000u, 0, 0x20000, 0, 0x100};
    std::vector<Case> cases = {
        {"standard", std_layout, all, 6},
        {"missing vendor", FlashLayout::Standard().WithoutRecord("vendor"),
         {"RedBoot", "zImage", "rd.gz", "RedBoot Config", "FIS Directory"}, 5},
        {"unknown name", FlashLayout::Standard().WithRecord(unknown),
         {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory",
          "Unknown Part"}, 7},
        {"no end record", FlashLayout::Standard().WithoutEndRecord(), all, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.layout);
        State s = GetState();
        ASSERT_EQ(s.records.size(), c.end_index < 0 ? kBlock / kFisRecordSize : c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(s.records[i].name, c.names[i]);
        }
        EXPECT_EQ(s.end_index, c.end_index);
        // The directory device reads back exactly what the builder wrote.
        std::vector<uint8_t> dir = ReadAt("mtd5", 0, kBlock + 1);
        EXPECT_EQ(dir, c.layout.BuildDirectory());
        bool any_end = false;
        for (size_t at = 0; at < dir.size(); at += kFisRecordSize) {
            any_end = any_end || dir[at] == 0xFF;
        }
        EXPECT_EQ(any_end, c.end_index >= 0);
        ASSERT_EQ(sim_.Stop(), 0);
    }
    // The records carry flash addresses in the FIS space and little-endian fields.
    Start(std_layout);
    State s = GetState();
    const FisRecord *z = s.Record("zImage");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->flash_base, 0xFF840000u);
    EXPECT_EQ(z->size, 0x300000u);
    std::vector<uint8_t> rec = ReadAt("mtd5", kFisRecordSize, kFisRecordSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data())), "zImage");
    EXPECT_EQ(rec[kFisFlashBase], 0x00);
    EXPECT_EQ(rec[kFisFlashBase + 2], 0x84);
    EXPECT_EQ(rec[kFisFlashBase + 3], 0xFF);
}

TEST_F(FlashSimTest, WritesOnlyClearBitsAndRespectLocksAndTheEnd) {
    FlashLayout l = FlashLayout::Standard();
    l.Find("zImage")->content = Pattern(0x20000, 3);
    Start(l);
    const uint32_t size = 0x300000;
    std::vector<uint8_t> before = sim_.Image();

    // Blocks start locked: nothing is written.
    EXPECT_EQ(WriteAt("mtd1", 0x30000, Pattern(16, 1)), -EROFS);
    EXPECT_EQ(sim_.Image(), before);
    ASSERT_EQ(sim_.Control("unlock mtd1"), 0);
    EXPECT_FALSE(GetState().Locked(0x40000));
    EXPECT_TRUE(GetState().Locked(0x0));  // mtd0 stays locked

    // Erased cells take any value; no violation.
    std::vector<uint8_t> fresh = Pattern(4096, 9);
    EXPECT_EQ(WriteAt("mtd1", 0x30000, fresh), 4096);
    EXPECT_EQ(ReadAt("mtd1", 0x30000, 4096), fresh);
    EXPECT_TRUE(GetState().violations.empty());

    // A write without erase over old data: the cells keep old AND new, and it is recorded.
    std::vector<uint8_t> over(256, 0xF0);
    EXPECT_EQ(WriteAt("mtd1", 0x100, over), 256);
    std::vector<uint8_t> now = ReadAt("mtd1", 0x100, 256);
    std::vector<uint8_t> old = Slice(before, 0x40100, 256);
    size_t needed = 0;
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(now[i], old[i] & 0xF0) << i;
        needed += (0xF0 & ~old[i]) != 0 ? 1 : 0;
    }
    ASSERT_GT(needed, 0u);
    State s = GetState();
    ASSERT_EQ(s.violations.size(), 1u);
    EXPECT_EQ(s.violations[0].device, "mtd1");
    EXPECT_EQ(s.violations[0].count, needed);
    EXPECT_GE(s.violations[0].window_offset, 0x100u);
    EXPECT_EQ(s.violations[0].flash_offset, 0x40000u + s.violations[0].window_offset);

    // Past the end: ENOSPC; across the end: cut short as on an MTD device.
    EXPECT_EQ(WriteAt("mtd1", size, Pattern(16, 0)), -ENOSPC);
    EXPECT_EQ(WriteAt("mtd1", size - 8, std::vector<uint8_t>(16, 0)), 8);
    auto entries = sim_.Journal("mtd1", "write");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].result, "EROFS (locked)");
    EXPECT_TRUE(Contains(entries[2].result, "violation=")) << entries[2].result;
    EXPECT_EQ(entries[3].result, "ENOSPC (past the end)");
    EXPECT_EQ(entries[4].args, "offset=0x2ffff8 length=0x10");
    EXPECT_EQ(entries[4].result, "8");
    // Nothing outside mtd1 changed.
    std::vector<uint8_t> after = sim_.Image();
    EXPECT_EQ(Slice(after, 0, 0x40000), Slice(before, 0, 0x40000));
    EXPECT_EQ(Slice(after, 0x340000, 0x4C0000), Slice(before, 0x340000, 0x4C0000));
}

TEST_F(FlashSimTest, EraseRules) {
    SKIP_WITHOUT_REQUESTS();
    FlashLayout l = FlashLayout::Standard();
    l.Find("zImage")->content = Pattern(0x40000, 5);
    Start(l);
    std::vector<uint8_t> before = sim_.Image();

    MtdInfoUser info{};
    ASSERT_EQ(Request("mtd1", kMemGetInfo, &info), 0);
    EXPECT_EQ(info.type, kMtdNorFlash);
    EXPECT_EQ(info.size, 0x300000u);
    EXPECT_EQ(info.erasesize, kBlock);

    // A locked block refuses erase until MEMUNLOCK.
    EXPECT_EQ(Erase("mtd1", 0, kBlock), -EROFS);
    EXPECT_EQ(sim_.Image(), before);
    EraseInfoUser all{0, 0x300000};
    ASSERT_EQ(Request("mtd1", kMemUnlock, &all), 0);

    // As the kernel answers: the range is checked first, a length of 0 is nothing to do
    // (wherever it starts inside the device), and the chip refuses a partial block.
    struct Case {
        const char *name;
        uint32_t start, length;
        int rc;
    };
    for (const Case &c : {Case{"misaligned start", 0x100, kBlock, -EINVAL},
                          Case{"partial block", 0, 0x8000, -EINVAL},
                          Case{"zero length", 0, 0, 0},
                          Case{"zero length, misaligned start", 0x100, 0, 0},
                          Case{"zero length at the end", 0x300000, 0, -EINVAL},
                          Case{"past the end", 0x2F0000, 2 * kBlock, -EINVAL},
                          Case{"start at the end", 0x300000, kBlock, -EINVAL},
                          Case{"wrapping length", kBlock, 0xFFFF0000u, -EINVAL}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Erase("mtd1", c.start, c.length), c.rc);
    }
    EXPECT_EQ(sim_.Image(), before);

    // Whole aligned blocks become 0xFF, nothing around them changes.
    ASSERT_EQ(Erase("mtd1", kBlock, 2 * kBlock), 0);
    std::vector<uint8_t> after = sim_.Image();
    EXPECT_EQ(Slice(after, 0x50000, 2 * kBlock), std::vector<uint8_t>(2 * kBlock, 0xFF));
    EXPECT_EQ(Slice(after, 0x40000, kBlock), Slice(before, 0x40000, kBlock));
    EXPECT_EQ(Slice(after, 0x70000, 0x790000), Slice(before, 0x70000, 0x790000));

    // MEMLOCK locks again.
    ASSERT_EQ(Request("mtd1", kMemLock, &all), 0);
    EXPECT_EQ(Erase("mtd1", 0, kBlock), -EROFS);
    EXPECT_EQ(WriteAt("mtd1", 0x10000, Pattern(4, 0)), -EROFS);

    auto erases = sim_.Journal("mtd1", "MEMERASE");
    ASSERT_EQ(erases.size(), 11u);
    EXPECT_EQ(erases[0].result, "EROFS (locked)");
    EXPECT_EQ(erases[1].args, "start=0x100 length=0x10000");
    EXPECT_EQ(erases[1].result, "EINVAL (misaligned or out of range)");
    EXPECT_EQ(erases[3].result, "0 (nothing to do)");
    EXPECT_EQ(erases[9].args, "start=0x10000 length=0x20000");
    EXPECT_EQ(erases[9].result, "0");
}

// NOR flash erases and programs block by block and stops at the first block that fails:
// the blocks before it are done, and the MTD device returns the error. A rollback that took
// a failed erase or write for an untouched partition would leave them so.
TEST_F(FlashSimTest, FailingOperationsStopAtTheFailingBlock) {
    SKIP_WITHOUT_REQUESTS();
    enum Kind { kErase, kWrite };
    constexpr uint32_t kNone = UINT32_MAX;
    struct Case {
        const char *name;
        Kind kind;
        const char *dev;
        uint32_t start, length;
        const char *fault;    // control command, or empty
        uint32_t locked;      // the one locked block of the window, or kNone
        int rc;
        uint32_t done;        // bytes of the range erased or written
        const char *journal;  // the operation's result in the journal
    } cases[] = {
        {"erase: injected at a block", kErase, "mtd1", 0, 4 * kBlock,
         "fail mtd1 erase 1 EIO block=2", kNone, -EIO, 2 * kBlock, "EIO (injected) done=0x20000"},
        {"erase: a fault without a block fails at the first", kErase, "mtd1", kBlock,
         3 * kBlock, "fail mtd1 erase 1 EIO", kNone, -EIO, 0, "EIO (injected)"},
        {"erase: a block the range does not reach", kErase, "mtd1", 0, 2 * kBlock,
         "fail mtd1 erase 1 EIO block=2", kNone, 0, 2 * kBlock, "0"},
        {"erase: a locked block in the middle", kErase, "mtd1", 0, 4 * kBlock, "", 2, -EROFS,
         2 * kBlock, "EROFS (locked) done=0x20000"},
        {"write: injected at a block, starting inside the one before", kWrite, "mtd2", 0x18000,
         0x18000, "fail mtd2 write 1 EIO block=2", kNone, -EIO, 0x8000,
         "EIO (injected) done=0x8000"},
        {"write: the second write that reaches the block", kWrite, "mtd2", 0x20000, 0x100,
         "fail mtd2 write 2 EIO block=2", kNone, 0x100, 0x100, "256"},
        {"write: a locked block in the middle", kWrite, "mtd2", kBlock, 2 * kBlock, "", 2,
         -EROFS, kBlock, "EROFS (locked) done=0x10000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlashLayout l = FlashLayout::Standard();
        l.unlocked = true;
        l.Find("zImage")->content = Pattern(0x50000, 5);
        Start(l);
        ASSERT_FALSE(HasFatalFailure());
        if (c.locked != kNone) {
            EraseInfoUser one{c.locked * kBlock, kBlock};
            ASSERT_EQ(Request(c.dev, kMemLock, &one), 0);
        }
        if (c.fault[0] != '\0') {
            ASSERT_EQ(sim_.Control(c.fault), 0);
        }
        const std::string window = c.dev;
        const uint64_t at = GetState().Window(window)->offset + c.start;
        std::vector<uint8_t> expect = sim_.Image();
        const std::vector<uint8_t> data = Pattern(c.length, 42);
        if (c.kind == kErase) {
            EXPECT_EQ(Erase(c.dev, c.start, c.length), c.rc);
            std::fill_n(expect.begin() + static_cast<std::ptrdiff_t>(at), c.done, 0xFF);
        } else {
            EXPECT_EQ(WriteAt(c.dev, c.start, data), c.rc);
            std::copy_n(data.begin(), c.done, expect.begin() + static_cast<std::ptrdiff_t>(at));
            if (c.rc > 0) {  // the rule still waits for its second write, from block 2 on
                EXPECT_EQ(WriteAt(c.dev, 0x2FF00, Pattern(0x200, 1)), -EIO);
            }
        }
        EXPECT_EQ(sim_.Image(), expect);
        const auto ops = sim_.Journal(c.dev, c.kind == kErase ? "MEMERASE" : "write");
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops.front().result, c.journal);
        ASSERT_EQ(sim_.Stop(), 0);
    }
}

// A "kill" rule signals the operation's caller (a forked child here): SIGKILL stops an
// erase or a write at the rule's block, as a power cut would; a signal the caller holds
// lets the operation finish and stays pending; a request is done before its caller hears.
TEST_F(FlashSimTest, KillRulesSignalTheCaller) {
    SKIP_WITHOUT_REQUESTS();
    struct Case {
        const char *name;
        const char *rule;
        bool erase;       // a 4-block erase of mtd1, else a 4-block write
        int signal;       // what ends or reaches the child
        uint32_t done;    // bytes of the range erased or written
    } cases[] = {
        {"SIGKILL inside an erase", "kill mtd1 erase 1 KILL block=2", true, SIGKILL,
         2 * kBlock},
        {"SIGKILL inside a write", "kill mtd1 write 1 KILL block=1", false, SIGKILL, kBlock},
        {"SIGTERM held by the caller", "kill mtd1 erase 1 TERM block=2", true, SIGTERM,
         4 * kBlock},
        {"SIGTERM after a request", "kill mtd1 0x40084D06 1 TERM", true, SIGTERM, 4 * kBlock},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlashLayout l = FlashLayout::Standard();
        l.unlocked = true;
        l.Find("zImage")->content = Pattern(0x50000, 5);
        Start(l);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(sim_.Control(c.rule), 0);
        const uint64_t at = GetState().Window("mtd1")->offset;
        std::vector<uint8_t> expect = sim_.Image();
        const std::vector<uint8_t> data = Pattern(4 * kBlock, 0);  // clears bits only
        for (uint32_t i = 0; i < c.done; ++i) {
            uint8_t &b = expect[at + i];
            b = c.erase ? 0xFF : static_cast<uint8_t>(b & data[i]);
        }
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, SIGTERM);
            sigprocmask(SIG_BLOCK, &held, nullptr);
            if (std::string(c.rule).find("0x40084D06") != std::string::npos) {
                EraseInfoUser all{0, 4 * kBlock};
                if (Request("mtd1", kMemUnlock, &all) != 0) _exit(3);
            }
            const long rc = c.erase ? Erase("mtd1", 0, 4 * kBlock) : WriteAt("mtd1", 0, data);
            sigset_t pending;
            sigpending(&pending);
            // Status 0: the operation was done whole and SIGTERM waits for the caller.
            _exit(rc >= 0 && sigismember(&pending, SIGTERM) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(sim_.Image(), expect);
        EXPECT_NE(sim_.JournalText().find("kill SIG"), std::string::npos);
        ASSERT_EQ(sim_.Stop(), 0);
    }
}

// Strict: a write that needs a bit to go from 0 to 1 fails EIO, as many chips' drivers
// answer, at the block that holds it. A writer that forgets the erase then fails, where
// otherwise it succeeds and leaves old AND new behind (a violation in the state either way).
TEST_F(FlashSimTest, StrictWritesFailWhereABitMustRise) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        FlashLayout l = FlashLayout::Standard();
        l.unlocked = true;
        l.strict = strict;
        // Block 1 of zImage holds an old image; block 0 is erased.
        std::vector<uint8_t> old(2 * kBlock, 0xFF);
        const std::vector<uint8_t> written = Pattern(kBlock, 3);
        std::copy(written.begin(), written.end(), old.begin() + kBlock);
        l.Find("zImage")->content = old;
        Start(l);
        ASSERT_FALSE(HasFatalFailure());
        TempPath scratch("/tmp/flashsim_strict." + std::to_string(getpid()));
        const std::vector<uint8_t> fresh = Pattern(2 * kBlock, 77);
        PutFile(scratch.c_str(), fresh);
        int status = 0;
        const std::string out = Shell("dd if=" + std::string(scratch.c_str()) + " of=" +
                                          sim_.Path("mtd1") + " bs=131072 conv=notrunc 2>&1",
                                      &status);
        std::vector<uint8_t> now = Slice(sim_.Image(), 0x40000, 2 * kBlock);
        // The erased block takes the new data in both modes.
        EXPECT_EQ(Slice(now, 0, kBlock), Slice(fresh, 0, kBlock));
        std::vector<uint8_t> second(kBlock);
        for (size_t i = 0; i < kBlock; ++i) {
            second[i] = strict ? written[i] : written[i] & fresh[kBlock + i];
        }
        EXPECT_EQ(Slice(now, kBlock, kBlock), second);
        EXPECT_EQ(status != 0, strict) << out;
        EXPECT_EQ(Contains(out, "Input/output error"), strict) << out;
        State s = GetState();
        ASSERT_EQ(s.violations.size(), 1u);
        EXPECT_EQ(s.violations[0].window_offset / kBlock, 1u);
        auto writes = sim_.Journal("mtd1", "write");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_TRUE(Contains(writes[0].result, strict ? "EIO (a bit must rise) done=0x10000"
                                                      : "131072 violation="))
            << writes[0].result;
        ASSERT_EQ(sim_.Stop(), 0);
    }
}

// MEMLOCK and MEMUNLOCK take whole blocks inside the device, as the chip driver does: a
// range that is not is refused, never rounded out. An unlock of just the data's length
// leaves the partition locked, and the write after it fails.
TEST_F(FlashSimTest, LockRangesAreWholeBlocks) {
    SKIP_WITHOUT_REQUESTS();
    struct Case {
        const char *name;
        uint32_t request, start, length;
        int rc;
        int write;  // result of a 16-byte write at 0x10000 after it
    } cases[] = {
        {"unlock one block", kMemUnlock, kBlock, kBlock, 0, 16},
        {"unlock the data's length", kMemUnlock, kBlock, 0x8000, -EINVAL, -EROFS},
        {"unlock from inside a block", kMemUnlock, 0x8000, 2 * kBlock, -EINVAL, -EROFS},
        {"unlock nothing", kMemUnlock, kBlock, 0, 0, -EROFS},
        {"unlock past the end", kMemUnlock, 0x2F0000, 2 * kBlock, -EINVAL, -EROFS},
        {"unlock at the end", kMemUnlock, 0x300000, 0, -EINVAL, -EROFS},
        {"lock a partial block", kMemLock, kBlock, 0x100, -EINVAL, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlashLayout l = FlashLayout::Standard();
        l.unlocked = c.request == kMemLock;
        Start(l);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<std::pair<uint64_t, uint64_t>> before = GetState().locked;
        EraseInfoUser range{c.start, c.length};
        EXPECT_EQ(Request("mtd1", c.request, &range), c.rc);
        if (c.rc != 0 || c.length == 0) {
            EXPECT_EQ(GetState().locked, before);
        }
        EXPECT_EQ(WriteAt("mtd1", kBlock, Pattern(16, 0)), c.write);
        ASSERT_EQ(sim_.Stop(), 0);
    }
}

// The kernel makes no writeable MTD partition of a range that is not whole erase blocks.
TEST_F(FlashSimTest, LayoutsWithMisalignedWindowsAreRefused) {
    struct Case {
        const char *name;
        uint32_t offset, size;
    } cases[] = {
        {"start inside a block", 0x48000, 0x2F8000},
        {"end inside a block", 0x40000, 0x2F8000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlashLayout l = FlashLayout::Standard();
        l.Find("zImage")->offset = c.offset;
        l.Find("zImage")->size = c.size;
        std::string error;
        EXPECT_FALSE(sim_.Start(l, &error));
        EXPECT_TRUE(Contains(error, "window mtd1 does not start and end on an erase block"))
            << error;
        EXPECT_EQ(sim_.DaemonPid(), -1);
    }
}

TEST_F(FlashSimTest, PartitionSizeMovesTheWindowAndFisEntryRewritesTheRecord) {
    SKIP_WITHOUT_REQUESTS();
    FlashLayout l = FlashLayout::Standard();
    l.Find("rd.gz")->content = Pattern(0x1000, 11);
    Start(l);
    std::vector<uint8_t> before = sim_.Image();

    // zImage grows by two blocks over rd.gz's start: overlap is allowed.
    uint32_t grow[2] = {0xFF840000u, 0x320000};
    ASSERT_EQ(Request("mtd1", kPartitionSize, grow), 0);
    struct stat st;
    ASSERT_EQ(stat(sim_.Path("mtd1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x320000);
    EXPECT_EQ(ReadAt("mtd1", 0x300000, 0x1000), Slice(before, 0x340000, 0x1000));
    // rd.gz moves up by two blocks and shrinks.
    uint32_t move[2] = {0xFFB60000u, 0x420000};
    ASSERT_EQ(Request("mtd2", kPartitionSize, move), 0);
    State s = GetState();
    ASSERT_NE(s.Window("mtd2"), nullptr);
    EXPECT_EQ(s.Window("mtd2")->offset, 0x360000u);
    EXPECT_EQ(s.Window("mtd2")->size, 0x420000u);
    // The FIS record is still the old one: the request does not touch the directory.
    EXPECT_EQ(s.Record("rd.gz")->flash_base, 0xFF840000u + 0x300000u);

    struct Bad {
        const char *name;
        uint32_t start, size;
    };
    for (const Bad &b : {Bad{"below the flash base", 0xFF7F0000u, kBlock},
                         Bad{"misaligned start", 0xFF840100u, kBlock},
                         Bad{"misaligned size", 0xFF840000u, 0x1000},
                         Bad{"zero size", 0xFF840000u, 0},
                         Bad{"past the flash", 0xFFFF0000u, 2 * kBlock}}) {
        SCOPED_TRACE(b.name);
        uint32_t arg[2] = {b.start, b.size};
        EXPECT_EQ(Request("mtd1", kPartitionSize, arg), -EINVAL);
    }
    EXPECT_EQ(GetState().Window("mtd1")->size, 0x320000u);

    // The FIS entry: only on the directory device; only base, size and data length change.
    FisEntryUpdate e{};
    std::strcpy(e.name, "zImage");
    e.flash_base = 0xFF840000u;
    e.size = 0x320000;
    e.data_length = 0x2F1234;
    EXPECT_EQ(Request("mtd1", kFisEntry, &e), -EINVAL);
    ASSERT_EQ(Request("mtd5", kFisEntry, &e), 0);
    FisEntryUpdate missing = e;
    std::strcpy(missing.name, "zimage");  // names match exactly
    EXPECT_EQ(Request("mtd5", kFisEntry, &missing), -ENOENT);
    FisEntryUpdate unterminated = e;
    std::memset(unterminated.name, 'x', sizeof unterminated.name);
    EXPECT_EQ(Request("mtd5", kFisEntry, &unterminated), -EINVAL);
    s = GetState();
    EXPECT_EQ(s.Record("zImage")->size, 0x320000u);
    EXPECT_EQ(s.Record("zImage")->data_length, 0x2F1234u);
    std::vector<uint8_t> dir_before = Slice(before, 0x7F0000, kBlock);
    std::vector<uint8_t> dir_after = Slice(sim_.Image(), 0x7F0000, kBlock);
    for (size_t i = 0; i < dir_before.size(); ++i) {
        bool changed = i >= kFisRecordSize + kFisSize && i < kFisRecordSize + kFisSize + 4;
        changed = changed || (i >= kFisRecordSize + kFisDataLength &&
                              i < kFisRecordSize + kFisDataLength + 4);
        if (!changed) {
            ASSERT_EQ(dir_before[i], dir_after[i]) << "byte " << i;
        }
    }
    auto fis = sim_.Journal("mtd5", "FISENTRY");
    ASSERT_EQ(fis.size(), 3u);
    EXPECT_EQ(fis[0].args, "name=\"zImage\" base=0xff840000 size=0x320000 datalen=0x2f1234");
    EXPECT_EQ(fis[1].result, "ENOENT (no such record)");
}

// Each FIS-entry request rewrites the directory's erase block as NOR flash allows: erase,
// then program. A rule can stop it inside either step, at a chosen byte of the block: the
// erase part done over the old bytes, or the block erased and programmed in part. A "fail"
// rule answers its errno; a "kill" rule's SIGKILL ends the caller there, as a power cut would.
TEST_F(FlashSimTest, AFisEntryRequestCanBeTornInsideTheDirectoryBlocksRewrite) {
    SKIP_WITHOUT_REQUESTS();
    enum Step { kWhole, kErase, kProgram };
    struct Case {
        const char *rule;  // "" none
        Step step;
        uint32_t reached;  // bytes of the block the torn step reached
        size_t records;    // the directory as it then reads
    } cases[] = {
        {"", kWhole, 0, 6},
        {"fail mtd5 0x401C4D17 2 EIO tear=program:0", kProgram, 0, 0},
        // Half of the fourth record: its name and geometry, the rest of it still erased.
        {"fail mtd5 0x401C4D17 2 EIO tear=program:0x380", kProgram, 0x380, 4},
        {"fail * 0x401C4D17 2 EIO tear=erase:0x80", kErase, 0x80, 0},
        {"kill mtd5 0x401C4D17 2 KILL tear=program:0x200", kProgram, 0x200, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.rule != '\0' ? c.rule : "no rule");
        Start(FlashLayout::Standard());
        ASSERT_FALSE(HasFatalFailure());
        if (*c.rule != '\0') {
            ASSERT_EQ(sim_.Control(c.rule), 0);
        }
        FisEntryUpdate first{};
        std::strcpy(first.name, "RedBoot");
        first.flash_base = 0xFF800000u;
        first.size = 0x40000;
        first.data_length = 0x22000;
        ASSERT_EQ(Request("mtd5", kFisEntry, &first), 0);
        const std::vector<uint8_t> old = Slice(sim_.Image(), 0x7F0000, kBlock);
        FisEntryUpdate second = first;
        std::strcpy(second.name, "rd.gz");
        second.flash_base = 0xFFB60000u;
        second.size = 0x420000;
        std::vector<uint8_t> next = old;
        std::memcpy(next.data() + 2 * kFisRecordSize + kFisFlashBase, &second.flash_base, 4);
        std::memcpy(next.data() + 2 * kFisRecordSize + kFisSize, &second.size, 4);
        std::memcpy(next.data() + 2 * kFisRecordSize + kFisDataLength, &second.data_length, 4);
        std::vector<uint8_t> expect = next;
        if (c.step == kErase) {
            expect = old;
            std::fill_n(expect.begin(), c.reached, 0xFF);
        } else if (c.step == kProgram) {
            expect.assign(kBlock, 0xFF);
            std::copy_n(next.begin(), c.reached, expect.begin());
        }
        const bool killed = std::string(c.rule).rfind("kill", 0) == 0;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            _exit(-Request("mtd5", kFisEntry, &second));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.step == kWhole ? 0 : EIO);
        }
        EXPECT_TRUE(Slice(sim_.Image(), 0x7F0000, kBlock) == expect);
        const State st = GetState();
        EXPECT_EQ(st.records.size(), c.records);
        EXPECT_TRUE(st.violations.empty());
        ASSERT_EQ(sim_.Stop(), 0);
    }
    // A tear goes with the FIS-entry request, and says how far which step got.
    Start(FlashLayout::Standard());
    for (const char *bad : {"fail mtd5 write 1 EIO tear=erase:0x80",
                            "fail mtd5 request 1 EIO tear=erase:0x80",
                            "fail mtd5 0x401C4D17 1 EIO tear=half",
                            "fail mtd5 0x401C4D17 1 EIO tear=program",
                            "kill mtd5 0x401C4D17 1 KILL tear=erase:x"}) {
        std::string reply;
        EXPECT_EQ(sim_.Control(bad, &reply), EINVAL) << bad;
        EXPECT_TRUE(Contains(reply, "tear=erase:N|program:N")) << reply;
    }
}

TEST_F(FlashSimTest, BoardControllerRequestsAreJournaledWithConfigurableResults) {
    SKIP_WITHOUT_REQUESTS();
    Start(FlashLayout::Standard());
    AutoPowerOn p{};
    p.count = 2;
    p.enabled = 1;
    p.entries[0] = {30, 17, 0x01};
    p.entries[1] = {15, 3, 0x7F};
    p.entries[99] = {1, 2, 3};  // past the count: still part of the record
    EXPECT_EQ(Request("vexobios", kPowerOnSchedule, &p), 0);
    BiosEvent ev{};
    ev.code = 0x5700;
    ev.length = 5;
    std::strcpy(ev.data, "hello");
    EXPECT_EQ(Request("vexobios", kBiosEvent, &ev), 0);
    ASSERT_EQ(sim_.Control("clock 56 34 12 1 2 26 0"), 0);
    uint8_t clock[7] = {};
    EXPECT_EQ(Request("vexobios", kBiosClock, clock), 0);
    EXPECT_EQ(clock[0], 56);
    EXPECT_EQ(clock[1], 34);
    EXPECT_EQ(clock[2], 12);

    ASSERT_EQ(sim_.Control("result vexobios 0xC1344B13 EIO"), 0);
    EXPECT_EQ(Request("vexobios", kPowerOnSchedule, &p), -EIO);
    ASSERT_EQ(sim_.Control("result vexobios 0xC0884B01 3"), 0);
    EXPECT_EQ(Request("vexobios", kBiosEvent, &ev), 3);
    MtdInfoUser info{};
    EXPECT_EQ(Request("vexobios", kMemGetInfo, &info), -ENOTTY);

    auto power = sim_.Journal("vexobios", "POWERON");
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0].args, "count=2 enabled=1 entries=17:30/0x01,03:15/0x7f");
    EXPECT_EQ(power[0].result, "0");
    const auto *pb = reinterpret_cast<const uint8_t *>(&p);
    EXPECT_EQ(power[0].bytes, std::vector<uint8_t>(pb, pb + sizeof p));
    EXPECT_EQ(power[1].result, "EIO (configured)");
    auto events = sim_.Journal("vexobios", "EVENT");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].args, "code=0x5700 length=5 data=\"hello\"");
    const auto *eb = reinterpret_cast<const uint8_t *>(&ev);
    EXPECT_EQ(events[0].bytes, std::vector<uint8_t>(eb, eb + sizeof ev));
    EXPECT_EQ(events[1].result, "3 (configured)");
    auto clocks = sim_.Journal("vexobios", "CLOCK");
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].args, "clock=12:34:56");
}

TEST_F(FlashSimTest, DdAndCksumWorkAsOnADevice) {
    FlashLayout l = FlashLayout::Standard();
    l.Find("rd.gz")->content = Pattern(0x23456, 17);
    Start(l);
    TempPath scratch("/tmp/flashsim_test." + std::to_string(getpid()));
    std::string file = scratch.c_str();
    int status = 0;

    // cksum of the device reads the whole partition, as of a copy of those bytes.
    std::vector<uint8_t> rd = Slice(sim_.Image(), 0x340000, 0x440000);
    PutFile(file, rd);
    std::string expect = Shell("cksum < " + file, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Shell("cksum < " + sim_.Path("mtd2"), &status), expect);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Contains(expect, " 4456448")) << expect;

    // dd onto an erased, unlocked partition (with O_TRUNC, as dd opens by default).
    std::vector<uint8_t> data = Pattern(300000, 99);
    PutFile(file, data);
    ASSERT_EQ(sim_.Control("unlock mtd1"), 0);
    Shell("dd if=" + file + " of=" + sim_.Path("mtd1") + " bs=131072 2>&1", &status);
    EXPECT_EQ(status, 0);
    struct stat st;
    ASSERT_EQ(stat(sim_.Path("mtd1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x300000);
    std::vector<uint8_t> img = sim_.Image();
    EXPECT_EQ(Slice(img, 0x40000, data.size()), data);
    EXPECT_EQ(Slice(img, 0x40000 + data.size(), 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
    EXPECT_EQ(sim_.Journal("mtd1", "write").size(), 3u);  // 128 KiB pieces
    EXPECT_TRUE(GetState().violations.empty());

    // dd of the same data again without erase: the cells hold old AND new, violations are
    // recorded wherever a bit had to rise.
    std::vector<uint8_t> other = Pattern(300000, 98);
    PutFile(file, other);
    Shell("dd if=" + file + " of=" + sim_.Path("mtd1") + " bs=131072 conv=notrunc 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(GetState().violations.size(), 3u);
    img = sim_.Image();
    for (size_t i = 0; i < data.size(); i += 997) {
        ASSERT_EQ(img[0x40000 + i], data[i] & other[i]) << i;
    }

    // dd past the end of a partition fails with "No space left on device".
    ASSERT_EQ(sim_.Control("unlock mtd4"), 0);
    std::string out = Shell("dd if=/dev/zero of=" + sim_.Path("mtd4") +
                                " bs=65536 count=2 conv=notrunc 2>&1",
                            &status);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(Contains(out, "No space left on device")) << out;
}

TEST_F(FlashSimTest, InjectedFaultsFailTheNthOperation) {
    Start(FlashLayout::Standard());
    ASSERT_EQ(sim_.Control("unlock mtd1"), 0);
    std::vector<uint8_t> blob(512, 0x00);

    // The second write from now fails once; the others go through.
    ASSERT_EQ(sim_.Control("fail mtd1 write 2 EIO"), 0);
    EXPECT_EQ(WriteAt("mtd1", 0, blob), 512);
    EXPECT_EQ(WriteAt("mtd1", 512, blob), -EIO);
    EXPECT_EQ(WriteAt("mtd1", 1024, blob), 512);
    EXPECT_EQ(ReadAt("mtd1", 512, 512), std::vector<uint8_t>(512, 0xFF));  // not written

    // Every read of mtd2 from the first on, twice in a row.
    ASSERT_EQ(sim_.Control("fail mtd2 read 1 ETIMEDOUT 2"), 0);
    UniqueFd fd = OpenDev("mtd2", O_RDONLY);
    char c;
    EXPECT_EQ(pread(fd.get(), &c, 1, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(pread(fd.get(), &c, 1, 0), -1);
    EXPECT_EQ(pread(fd.get(), &c, 1, 0), 1);

    // A corrupted read-back: the range comes back inverted the first two times.
    std::vector<uint8_t> good = ReadAt("mtd1", 0, 2048);
    ASSERT_EQ(sim_.Control("corrupt mtd1 1000 10 2"), 0);
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<uint8_t> got = ReadAt("mtd1", 0, 2048);
        ASSERT_EQ(got.size(), good.size());
        for (size_t i = 0; i < got.size(); ++i) {
            bool inverted = pass < 2 && i >= 1000 && i < 1010;
            ASSERT_EQ(got[i], inverted ? static_cast<uint8_t>(~good[i]) : good[i])
                << "pass " << pass << " byte " << i;
        }
    }
    EXPECT_EQ(sim_.Image()[0x40000 + 1000], good[1000]);  // the flash itself is intact

    // Bad commands are refused with EINVAL and a reason.
    std::string reply;
    EXPECT_EQ(sim_.Control("fail mtd9 write 1 EIO", &reply), EINVAL);
    EXPECT_TRUE(Contains(reply, "unknown device")) << reply;
    EXPECT_EQ(sim_.Control("fail mtd1 write 0 EIO"), EINVAL);
    EXPECT_EQ(sim_.Control("launch rockets"), EINVAL);

    auto writes = sim_.Journal("mtd1", "write");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].result, "EIO (injected)");
    auto reads = sim_.Journal("mtd2", "read");
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].result, "ETIMEDOUT (injected)");
}

TEST_F(FlashSimTest, InjectedRequestFaults) {
    SKIP_WITHOUT_REQUESTS();
    FlashLayout l = FlashLayout::Standard();
    l.unlocked = true;
    Start(l);
    // The third erase from now fails with EIO, and every request on vexobios from the
    // second on fails with EBUSY; the request number selects one kind of request.
    ASSERT_EQ(sim_.Control("fail mtd3 erase 3 EIO"), 0);
    ASSERT_EQ(sim_.Control("fail vexobios request 2 EBUSY 0"), 0);
    ASSERT_EQ(sim_.Control("fail mtd1 0x40084D16 1 EPERM"), 0);
    EXPECT_EQ(Erase("mtd3", 0, kBlock), 0);
    EXPECT_EQ(Erase("mtd3", kBlock, kBlock), 0);
    EXPECT_EQ(Erase("mtd3", 0, kBlock), -EIO);
    EXPECT_EQ(Erase("mtd3", 0, kBlock), 0);
    uint8_t clock[7];
    EXPECT_EQ(Request("vexobios", kBiosClock, clock), 0);
    EXPECT_EQ(Request("vexobios", kBiosClock, clock), -EBUSY);
    EXPECT_EQ(Request("vexobios", kBiosClock, clock), -EBUSY);
    MtdInfoUser info;
    EXPECT_EQ(Request("mtd1", kMemGetInfo, &info), 0);
    uint32_t same[2] = {0xFF840000u, 0x300000};
    EXPECT_EQ(Request("mtd1", kPartitionSize, same), -EPERM);
    EXPECT_EQ(Request("mtd1", kPartitionSize, same), 0);
    ASSERT_EQ(sim_.Control("clear"), 0);
    EXPECT_EQ(Request("vexobios", kBiosClock, clock), 0);
    EXPECT_EQ(sim_.Journal("mtd3", "MEMERASE")[2].result, "EIO (injected)");
}

TEST_F(FlashSimTest, JournalRecordsEveryRequestInOrder) {
    SKIP_WITHOUT_REQUESTS();
    Start(FlashLayout::Standard());
    ASSERT_EQ(sim_.Control("mark start"), 0);
    EraseInfoUser all{0, 0x40000};
    MtdInfoUser info;
    ASSERT_EQ(Request("mtd3", kMemGetInfo, &info), 0);
    ASSERT_EQ(Request("mtd3", kMemUnlock, &all), 0);
    ASSERT_EQ(Erase("mtd3", 0, 0x40000), 0);
    ASSERT_EQ(WriteAt("mtd3", 0, Pattern(100, 1)), 100);
    ASSERT_EQ(Request("mtd3", kMemLock, &all), 0);
    std::vector<JournalEntry> j = sim_.Journal();
    size_t at = 0;
    while (at < j.size() && !(j[at].device == "control" && j[at].op == "mark")) {
        ++at;
    }
    ASSERT_EQ(j.size(), at + 6) << sim_.JournalText();
    const char *const expect[][3] = {
        {"MEMGETINFO", "size=0x40000 erasesize=0x10000", "0"},
        {"MEMUNLOCK", "start=0x0 length=0x40000", "0"},
        {"MEMERASE", "start=0x0 length=0x40000", "0"},
        {"write", "offset=0x0 length=0x64", "100"},
        {"MEMLOCK", "start=0x0 length=0x40000", "0"},
    };
    for (size_t i = 0; i < 5; ++i) {
        const JournalEntry &e = j[at + 1 + i];
        EXPECT_EQ(e.seq, j[at].seq + 1 + i);
        EXPECT_EQ(e.device, "mtd3");
        EXPECT_EQ(e.op, expect[i][0]);
        EXPECT_EQ(e.args, expect[i][1]);
        EXPECT_EQ(e.result, expect[i][2]);
    }
}

// The second layout's requests carry more than their encoded four bytes: FUSE cannot pass
// them whole, so the simulator refuses them there and serves them on its control file.
TEST_F(FlashSimTest, UnitLayoutRequestsAreServedByTheControlFile) {
    Start(FlashLayout::Units());
    if (Simulator::RequestSkipReason().empty()) {
        // The format request's argument is the unit count itself: the kernel's FUSE layer
        // reads four bytes at that address and fails before the simulator sees anything.
        UniqueFd fd = OpenDev("mtd0");
        EXPECT_EQ(ioctl(fd.get(), kUnitFormat, 967), -1);
        EXPECT_EQ(errno, EFAULT);
        EXPECT_TRUE(sim_.Journal("mtd0", "UNITFORMAT").empty());
        uint32_t counts[8] = {};
        EXPECT_EQ(Request("mtd0", kUnitPartition, counts), -EOPNOTSUPP);
        EXPECT_EQ(Request("mtd0", kUnitInfo, counts), -EOPNOTSUPP);
    }
    std::string reply;
    ASSERT_EQ(sim_.Control("request mtd0 0x40044D18 967", &reply), 0);
    EXPECT_EQ(reply, "result 0\ndata \n");
    // Eight unit counts, little-endian: 16, 200, 300, 4, 1, 1, 10, 10.
    ASSERT_EQ(sim_.Control("request mtd0 0x40044D19 "
                           "10000000c80000002c010000040000000100000001000000"
                           "0a0000000a000000",
                           &reply),
              0);
    EXPECT_EQ(reply, "result 0\ndata 10000000c80000002c01000004000000010000000100000"
                     "00a0000000a000000\n");
    State s = GetState();
    ASSERT_EQ(s.windows.size(), 8u);
    EXPECT_EQ(s.windows[2].offset, 216u * kUnitSize);
    EXPECT_EQ(s.windows[2].size, 300u * kUnitSize);
    // Writes need no erase in this layout; the data length follows what was written.
    EXPECT_EQ(WriteAt("mtd1", 0, Pattern(20000, 1)), 20000);
    EXPECT_EQ(WriteAt("mtd1", 0, Pattern(20000, 2)), 20000);
    EXPECT_EQ(ReadAt("mtd1", 0, 20000), Pattern(20000, 2));
    ASSERT_EQ(sim_.Control("request mtd0 0x80044D1A", &reply), 0);
    // Pairs of {size, data length}: mtd0 16 units and nothing written, mtd1 200 units and
    // 20000 bytes.
    EXPECT_EQ(reply.substr(0, 9 + 5 + 32), "result 0\ndata 000004000000000000003200204e0000")
        << reply;
    EXPECT_EQ(reply.size(), 9 + 5 + 128 + 1u);
    // More units than formatted, or a request on another device, is refused.
    ASSERT_EQ(sim_.Control("request mtd0 0x40044D19 "
                           "ffffff0000000000000000000000000000000000000000000000000000000000",
                           &reply),
              0);
    EXPECT_EQ(reply, "result -1 EINVAL\n");
    ASSERT_EQ(sim_.Control("request mtd1 0x40044D18 967", &reply), 0);
    EXPECT_EQ(reply, "result -1 ENOTTY\n");
}

TEST_F(FlashSimTest, InstallFlagIsAReferenceCount) {
    Start(FlashLayout::Standard());
    auto put = [&](const char *text) {
        UniqueFd fd = OpenDev("vexo_install_flag");
        return write(fd.get(), text, 1);
    };
    EXPECT_EQ(put("1"), 1);
    EXPECT_EQ(put("1"), 1);
    EXPECT_EQ(put("0"), 1);
    EXPECT_EQ(put("x"), -1);
    EXPECT_EQ(GetState().install_flag, 1);
    std::vector<uint8_t> text = ReadAt("vexo_install_flag", 0, 16);
    EXPECT_EQ(std::string(text.begin(), text.end()), "1\n");
    EXPECT_EQ(put("0"), 1);
    EXPECT_EQ(put("0"), 1);  // one release too many shows as a negative count
    EXPECT_EQ(GetState().install_flag, -1);
    // An injected failure leaves the count alone.
    ASSERT_EQ(sim_.Control("fail vexo_install_flag write 1 EIO"), 0);
    errno = 0;
    EXPECT_EQ(put("1"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(GetState().install_flag, -1);
    EXPECT_EQ(put("1"), 1);
    EXPECT_EQ(GetState().install_flag, 0);
}

TEST_F(FlashSimTest, StopAlwaysUnmounts) {
    auto mounted = [](const std::string &dir) {
        std::ifstream m("/proc/self/mountinfo");
        std::string line;
        while (std::getline(m, line)) {
            if (Contains(line, " " + dir + " ")) {
                return true;
            }
        }
        return false;
    };
    Start(FlashLayout::Standard());
    std::string dir = sim_.MountDir();
    ASSERT_TRUE(mounted(dir));
    EXPECT_EQ(sim_.Stop(), 0);
    EXPECT_FALSE(mounted(dir));
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(sim_.Stop(), 0);

    // A daemon that dies leaves a dead mount; Stop still takes it away.
    Start(FlashLayout::Standard());
    dir = sim_.MountDir();
    UniqueFd fd = OpenDev("mtd0", O_RDONLY);
    ASSERT_TRUE(fd);
    ASSERT_GT(sim_.DaemonPid(), 0);
    ASSERT_EQ(kill(sim_.DaemonPid(), SIGKILL), 0);
    char c;
    EXPECT_EQ(pread(fd.get(), &c, 1, 0), -1);
    fd.reset();
    EXPECT_NE(sim_.Stop(), 0);
    EXPECT_FALSE(mounted(dir));
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST_F(FlashSimTest, ParallelSimulatorsStayApart) {
    Simulator other;
    std::string error;
    FlashLayout l = FlashLayout::Standard();
    l.unlocked = true;
    Start(l);
    ASSERT_TRUE(other.Start(l, &error)) << error;
    EXPECT_NE(sim_.MountDir(), other.MountDir());
    EXPECT_EQ(WriteAt("mtd1", 0, Pattern(64, 0)), 64);
    EXPECT_EQ(other.Image(), l.BuildImage());
    EXPECT_NE(sim_.Image(), l.BuildImage());
}

}  // namespace
}  // namespace vexo::flashsim
