// MTD flash access and the FIS directory, through /dev/mtdN inside the appliance sandbox,
// where the flash simulator's files are bound: every call takes the kernel's real
// open/read/ioctl path, and the simulator's journal, state and image show what reached it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "flashsim_fixture.hpp"
#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

using vexo::flashsim::FisRecord;
using vexo::flashsim::FlashLayout;
using vexo::flashsim::JournalEntry;
using vexo::flashsim::Needs;
using vexo::flashsim::Simulator;
using vexo::flashsim::State;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// The standard layout's devices.
constexpr char kZImage[] = "/dev/mtd1";
// Device paths follow each partition's index in the layout, which is how Flash::Run numbers them
// when it binds them.
constexpr char kRdGz[] = "/dev/mtd2";
constexpr char kVendor[] = "/dev/mtd3";
constexpr char kFisDir[] = "/dev/mtd5";
// The vendor partition is 0x40000 bytes at 0x780000 in the simulator's image. That is four blocks
// of kEraseSize, so its bytes run from 0x780000 to 0x7BFFFF.
constexpr uint32_t kVendorSize = 0x40000;
constexpr uint32_t kVendorOffset = 0x780000;
constexpr uint32_t kEraseSize = 0x10000;

// A simulator with a layout, and sandboxes that see its files as the appliance's devices.
// Tests that make device requests skip where requests cannot reach the simulator; the FIS
// directory walk reads only, and runs everywhere.
class Flash : public vexo::flashsim::TestFlash {
public:
    // needs says what the tests will ask of the simulator. FIS directory tests pass Needs::Reads
    // so that they run where only reads can reach it.
    explicit Flash(const FlashLayout &layout, Needs needs = Needs::Requests) : layout_(layout) {
        Start(layout, needs);
    }

    // Binds the simulator's file for each partition i as /dev/mtd<i> and runs the scenario in a
    // fresh sandbox. readOnly binds every device read-only, which is what makes the open in
    // RequestFailures fail with errno 30. Scenarios return 0 only when every call behaved, and
    // r.ok() then judges that exit.
    Result Run(const std::function<int()> &scenario, bool readOnly = false) const {
        Fixture fx;
        for (size_t i = 0; i < layout_.partitions.size(); ++i) {
            fx.Bind(sim.Path("mtd" + std::to_string(i)), "/dev/mtd" + std::to_string(i),
                    readOnly);
        }
        return Sandbox(fx).Run(scenario);
    }

    // Reads the simulator's state after a run. A failed read is recorded as a test failure and
    // returns a default State instead of stopping the test.
    State Now() const {
        State s;
        EXPECT_TRUE(sim.ReadState(&s));
        return s;
    }

private:
    FlashLayout layout_;
};

// Takes int64_t so that unsigned 32-bit values such as 0xFF840000 print as positive decimals
// (4286840832) rather than negative ones.
std::string Num(int64_t v) { return std::to_string(v); }

// Requests of op that reached a device.
size_t Count(const Simulator &sim, std::string_view device, std::string_view op) {
    // Counting the requests recorded for a device and op tells whether a call was refused before
    // it sent anything.
    return sim.Journal(device, op).size();
}

TEST(MtdDeviceInfo, GeometryOfEachPartition) {
    Flash flash(FlashLayout::Standard());
    VEXO_REQUIRE_FLASH(flash);
    const Result r = flash.Run([] {
        // Three partitions of different sizes, so a geometry copied from the wrong device would
        // show.
        for (const char *dev : {kZImage, kVendor, kFisDir}) {
            unsigned char buffer[48];
            // Pre-filling with 0xAA makes any byte the call leaves untouched distinguishable from
            // the zeros it must write.
            memset(buffer, 0xAA, sizeof(buffer));
            if (VEXOMTDGetDeviceInfo(dev, buffer, sizeof(buffer)) != 0) {
                return 1;
            }
            mtd_info_user info;
            memcpy(&info, buffer, sizeof(info));
            Sandbox::Note(dev, Num(info.size) + " " + Num(info.erasesize));
            // The whole buffer is zeroed, past the record too.
            for (size_t i = sizeof(info); i < sizeof(buffer); ++i) {
                if (buffer[i] != 0) {
                    return 2;
                }
            }
        }
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // These are the standard layout's sizes: zImage 0x300000, vendor kVendorSize and the FIS
    // directory one block. All three report the same 0x10000 erase size.
    EXPECT_EQ(r.notes.at(kZImage), Num(0x300000) + " " + Num(kEraseSize));
    EXPECT_EQ(r.notes.at(kVendor), Num(kVendorSize) + " " + Num(kEraseSize));
    EXPECT_EQ(r.notes.at(kFisDir), Num(0x10000) + " " + Num(kEraseSize));
}

TEST(MtdDeviceInfo, Failures) {
    Flash flash(FlashLayout::Standard());
    VEXO_REQUIRE_FLASH(flash);
    // Injects EIO on mtd3's geometry request. The last call in the scenario must meet it, logged
    // as errno = 5, after the refused and missing-device calls.
    ASSERT_EQ(flash.sim.Control("fail mtd3 0x80204D01 1 EIO"), 0);
    const Result r = flash.Run([] {
        unsigned char buffer[32];
        // A 31-byte buffer, one short of the 32 used by the other calls, is refused like a null
        // name or a null buffer, each logging a parameter error.
        const bool refused = VEXOMTDGetDeviceInfo(kVendor, buffer, 31) == -1 &&
                             VEXOMTDGetDeviceInfo(nullptr, buffer, 32) == -1 &&
                             VEXOMTDGetDeviceInfo(kVendor, nullptr, 32) == -1;
        // No /dev/mtd9 is bound, so the open fails with ENOENT and is logged as errno = 2.
        const bool noDevice = VEXOMTDGetDeviceInfo("/dev/mtd9", buffer, 32) == -1;
        const bool injected = VEXOMTDGetDeviceInfo(kVendor, buffer, 32) == -1;
        return refused && noDevice && injected ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The function name and the message are matched separately because the source line sits
    // between them.
    EXPECT_TRUE(r.Logged("VEXOMTDGetDeviceInfo(", LOG_ERR)) << r.Describe();
    EXPECT_TRUE(r.Logged("): parameter error", LOG_ERR)) << r.Describe();
    EXPECT_TRUE(r.Logged("): fail to open mtd device, errno = 2", LOG_ERR)) << r.Describe();
    EXPECT_TRUE(r.Logged("): fail to get mtd size, errno = 5", LOG_ERR)) << r.Describe();
    // The 31-byte buffer never reached the device: one request only, the injected one.
    EXPECT_EQ(Count(flash.sim, "mtd3", "MEMGETINFO"), 1u) << flash.sim.JournalText();
}

// ---- FIS directory -------------------------------------------------------------------------

TEST(MtdFisDirectory, CountsAndCopiesTheRecords) {
    FlashLayout layout = FlashLayout::Standard();
    Flash flash(layout, Needs::Reads);
    VEXO_REQUIRE_FLASH(flash);
    const Result r = flash.Run([] {
        int end = -1;
        // A null buffer with size 0 asks only for the count. end receives the bytes the n records
        // occupy, n * 256 as checked below.
        const int count = VEXOMTDGetPartitionInfo(kFisDir, nullptr, 0, &end);
        Sandbox::Note("count", Num(count) + " " + Num(end));
        if (count <= 0) {
            return 1;
        }
        std::vector<FIS_ENTRY> records(static_cast<size_t>(count));
        int end2 = -1;
        // Exactly count * FIS_ENTRY_BYTES, the smallest buffer that must succeed. It must report
        // the same count and end as the counting call.
        const int copied = VEXOMTDGetPartitionInfo(kFisDir, records.data(),
                                                   count * FIS_ENTRY_BYTES, &end2);
        Sandbox::Note("copied", Num(copied) + " " + Num(end2));
        std::string text;
        for (const FIS_ENTRY &e : records) {
            // szName is read as a C string, so each copied name must arrive NUL-terminated.
            text += std::string(e.szName) + "@" + Num(e.ulFlashBase) + "+" + Num(e.ulSize) + ";";
        }
        Sandbox::Note("records", text);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const int n = static_cast<int>(layout.records.size());
    // Both calls report n and n * 256. With 5 records, for example, each note would read "5 1280".
    EXPECT_EQ(r.notes.at("count"), Num(n) + " " + Num(n * 256));
    EXPECT_EQ(r.notes.at("copied"), Num(n) + " " + Num(n * 256));
    std::string expected;
    for (const FisRecord &rec : layout.records) {
        expected += rec.name + "@" + Num(rec.flash_base) + "+" + Num(rec.size) + ";";
    }
    EXPECT_EQ(r.notes.at("records"), expected);
}

TEST(MtdFisDirectory, BufferTooSmallKeepsTheRecordsThatFitted) {
    FlashLayout layout = FlashLayout::Standard();
    // With three records, the 512-byte buffer holds two of them and the third does not fit.
    layout.records.resize(3);
    Flash flash(layout, Needs::Reads);
    VEXO_REQUIRE_FLASH(flash);
    const Result r = flash.Run([] {
        FIS_ENTRY records[3];
        // Zeroing first leaves records[2].szName empty unless the call writes it, which the names
        // note checks.
        memset(records, 0, sizeof(records));
        // -7 is a sentinel: end must stay as it is when the call fails.
        int end = -7;
        const int rc = VEXOMTDGetPartitionInfo(kFisDir, records, 512, &end);
        Sandbox::Note("rc", Num(rc) + " " + Num(end));
        Sandbox::Note("names", std::string(records[0].szName) + "," + records[1].szName + "," +
                                   records[2].szName);
        // A size that is no multiple of a record never lets one spill past it.
        const int odd = VEXOMTDGetPartitionInfo(kFisDir, records, 2 * 256 + 255, &end);
        Sandbox::Note("odd", Num(odd));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The call fails with -1 and leaves end alone. The two records that fitted are already copied,
    // and the third name stays empty.
    EXPECT_EQ(r.notes.at("rc"), "-1 -7");
    EXPECT_EQ(r.notes.at("names"), layout.records[0].name + "," + layout.records[1].name + ",");
    EXPECT_EQ(r.notes.at("odd"), "-1");
    EXPECT_TRUE(r.Logged("VEXOMTDGetPartitionInfo(", LOG_ERR));
    // A buffer too small for the directory is logged as not enough memory, not as a parameter
    // error.
    EXPECT_TRUE(r.Logged("): not enough memory", LOG_ERR)) << r.Describe();
}

TEST(MtdFisDirectory, WithoutAnEndRecordTheWalkFallsShort) {
    FlashLayout layout = FlashLayout::Standard();
    // Without the terminating record, the walk runs through the whole directory device and on past
    // its end.
    layout.WithoutEndRecord();
    Flash flash(layout, Needs::Reads);
    VEXO_REQUIRE_FLASH(flash);
    const Result r = flash.Run([] {
        int end = -7;
        Sandbox::Note("rc", Num(VEXOMTDGetPartitionInfo(kFisDir, nullptr, 0, &end)) + " " +
                                Num(end));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The walk fails and end keeps its -7.
    EXPECT_EQ(r.notes.at("rc"), "-1 -7");
    // The read past the device's end returns 0 bytes: no error number.
    EXPECT_TRUE(r.Logged("): failed to read from /dev/mtd5(errno = 0)", LOG_ERR)) << r.Describe();
}

TEST(MtdFisDirectory, ArgumentsReadFailuresAndOpenFailures) {
    Flash flash(FlashLayout::Standard(), Needs::Reads);
    VEXO_REQUIRE_FLASH(flash);
    // Fails mtd5's second read with EIO. The walk's first read succeeds, so the failure lands
    // partway through the directory.
    ASSERT_EQ(flash.sim.Control("fail mtd5 read 2 EIO"), 0);
    const Result r = flash.Run([] {
        FIS_ENTRY records[8];
        int end = 0;
        // Each call breaks one precondition: null name, null end, a buffer with size 0, a negative
        // size, or a size without a buffer. Only a null buffer with size 0 is the counting form.
        const int refused[] = {
            VEXOMTDGetPartitionInfo(nullptr, nullptr, 0, &end),
            VEXOMTDGetPartitionInfo(kFisDir, nullptr, 0, nullptr),
            VEXOMTDGetPartitionInfo(kFisDir, records, 0, &end),
            VEXOMTDGetPartitionInfo(kFisDir, records, -256, &end),
            VEXOMTDGetPartitionInfo(kFisDir, nullptr, 256, &end),
        };
        for (int rc : refused) {
            // Any call that is not refused ends the scenario with 1, which fails r.ok().
            if (rc != -1) {
                return 1;
            }
        }
        // The missing device fails at open, before any read, so the read count is left entirely to
        // the injected call.
        Sandbox::Note("missing", Num(VEXOMTDGetPartitionInfo("/dev/mtd9", nullptr, 0, &end)));
        Sandbox::Note("injected", Num(VEXOMTDGetPartitionInfo(kFisDir, nullptr, 0, &end)));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("missing"), "-1");
    EXPECT_EQ(r.notes.at("injected"), "-1");
    EXPECT_TRUE(r.Logged("): parameter error", LOG_ERR));
    EXPECT_TRUE(r.Logged("): fail to open mtd device, errno = 2", LOG_ERR)) << r.Describe();
    EXPECT_TRUE(r.Logged("): failed to read from /dev/mtd5(errno = 5)", LOG_ERR))
        << r.Describe();
    // The refused calls read nothing: the injected failure hit the walk's second read.
    EXPECT_EQ(Count(flash.sim, "mtd5", "read"), 2u) << flash.sim.JournalText();
}

// ---- Erase, lock and unlock ------------------------------------------------------------------

bool AllErased(const std::vector<uint8_t> &image, uint32_t offset, uint32_t length) {
    // Checks that every byte in [offset, offset + length) is 0xFF, the erased value. The caller
    // must keep the range inside image; only successful in-device ranges are passed here.
    for (uint32_t i = offset; i < offset + length; ++i) {
        if (image[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// Vendor is filled throughout with 0x5A and the first 0x1000 bytes of rd.gz with 0x33, so erased
// bytes (0xFF) stand apart from untouched ones. Find must locate both names in the standard
// layout.
FlashLayout VendorFilled() {
    FlashLayout layout = FlashLayout::Standard();
    layout.Find("vendor")->content.assign(kVendorSize, 0x5A);
    layout.Find("rd.gz")->content.assign(0x1000, 0x33);
    return layout;
}

TEST(MtdErase, WholePartitionAfterUnlockAndNothingBeside) {
    Flash flash(VendorFilled());
    VEXO_REQUIRE_FLASH(flash);
    // Snapshot of the whole image taken before any request, so the test can prove the erase
    // touched nothing outside the vendor partition.
    const std::vector<uint8_t> before = flash.sim.Image();
    const Result r = flash.Run([] {
        // The vendor partition starts locked, so this erase reaches the driver and is refused with
        // EROFS (errno 30). The unlock then lets the second erase through.
        Sandbox::Note("locked", Num(VEXOMTDErasePartition(kVendor)));
        Sandbox::Note("unlock", Num(VEXOMTDUnlock(kVendor)));
        Sandbox::Note("erase", Num(VEXOMTDErasePartition(kVendor)));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("locked"), "-1");
    EXPECT_TRUE(r.Logged("Could not erase MTD device: /dev/mtd3, errno = 30", LOG_ERR))
        << r.Describe();
    EXPECT_EQ(r.notes.at("unlock"), "0");
    EXPECT_EQ(r.notes.at("erase"), "0");
    const std::vector<uint8_t> after = flash.sim.Image();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(AllErased(after, kVendorOffset, kVendorSize));
    // Every byte outside the partition is as it was.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kVendorOffset, after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + kVendorOffset + kVendorSize, before.end(),
                           after.begin() + kVendorOffset + kVendorSize));
    const std::vector<JournalEntry> erases = flash.sim.Journal("mtd3", "MEMERASE");
    // Both erases were sent. The second covers the partition from its own offset 0, so its
    // addresses are relative to the device, not to the image.
    ASSERT_EQ(erases.size(), 2u) << flash.sim.JournalText();
    EXPECT_NE(erases[1].args.find("start=0x0 length=0x40000"), std::string::npos)
        << erases[1].args;
}

TEST(MtdErase, RangesWithinTheDevice) {
    // Cases the library rejects never make a MEMERASE request. The misaligned one passes the
    // library's checks and is refused by the driver. In the wrapping case, 0x10000 + 0xFFFF0001 is
    // 0x100000001, which truncates to 1 in 32 bits, so a test on the 32-bit sum alone would pass
    // it. 0x80000000 reads as negative when taken as signed.
    struct Case {
        const char *name;
        uint32_t start, length;
        int rc;
        bool reachesDriver;  // a MEMERASE request was made
    } cases[] = {
        {"whole device", 0, kVendorSize, 0, true},
        {"one block in the middle", 2 * kEraseSize, kEraseSize, 0, true},
        {"last block", kVendorSize - kEraseSize, kEraseSize, 0, true},
        {"start at the size", kVendorSize, kEraseSize, -1, false},
        {"length zero", 0, 0, -1, false},
        {"past the end", kVendorSize - kEraseSize, 2 * kEraseSize, -1, false},
        {"longer than the device", 0, kVendorSize + kEraseSize, -1, false},
        {"start beyond 2 GiB", 0x80000000u, kEraseSize, -1, false},
        {"length wrapping past 4 GiB", kEraseSize, 0xFFFF0000u + 1, -1, false},
        {"misaligned for the driver", 0x100, kEraseSize, -1, true},
    };
    // Each case gets a fresh simulator with mtd3 unlocked through the control channel, so an
    // earlier erase or failure cannot carry into the next case.
    for (const Case &c : cases) {
        Flash flash(VendorFilled());
        VEXO_REQUIRE_FLASH(flash);
        ASSERT_EQ(flash.sim.Control("unlock mtd3"), 0);
        const Result r = flash.Run([&c] {
            return VEXOMTDErasePartitionRange(kVendor, c.start, c.length) == c.rc ? 0 : 1;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(Count(flash.sim, "mtd3", "MEMERASE"), c.reachesDriver ? 1u : 0u)
            << c.name << "\n" << flash.sim.JournalText();
        const std::vector<uint8_t> image = flash.sim.Image();
        // On success the range is erased and the byte just before it still holds 0x5A, showing the
        // erase began at start and not earlier. A start of 0 has no byte before it in the
        // partition.
        if (c.rc == 0) {
            EXPECT_TRUE(AllErased(image, kVendorOffset + c.start, c.length)) << c.name;
            if (c.start > 0) {
                EXPECT_EQ(image[kVendorOffset + c.start - 1], 0x5A) << c.name;
            }
        } else {
            // On failure the partition's first byte is untouched. The log shows a driver refusal
            // or a library parameter error, depending on whether the request was sent.
            EXPECT_EQ(image[kVendorOffset], 0x5A) << c.name;
            EXPECT_TRUE(c.reachesDriver ? r.Logged("Could not erase MTD device: /dev/mtd3")
                                        : r.Logged("VEXOMTDErasePartitionRange(") &&
                                              r.Logged("): parameter error"))
                << c.name << "\n" << r.Describe();
        }
    }
}

TEST(MtdLock, LockOnlyWithOneAndUnlockOtherwise) {
    Flash flash(VendorFilled());
    VEXO_REQUIRE_FLASH(flash);
    // The same simulator serves every step, so each step starts from the lock state the previous
    // one left.
    ASSERT_EQ(flash.sim.Control("unlock mtd3"), 0);
    // Only lock == 1 locks; 0, 2 and -1 all unlock. The steps alternate so that each one changes
    // the state.
    struct Step {
        int lock;
        bool locked;
    } steps[] = {{1, true}, {0, false}, {1, true}, {2, false}, {1, true}, {-1, false}};
    for (const Step &s : steps) {
        const Result r = flash.Run([&s] { return VEXOMTDILock(kVendor, s.lock); });
        ASSERT_TRUE(r.ok()) << "lock " << s.lock << "\n" << r.Describe();
        const State state = flash.Now();
        // Checking both the first and the last byte shows the whole partition changed, not just
        // its first block.
        EXPECT_EQ(state.Locked(kVendorOffset), s.locked) << "lock " << s.lock;
        EXPECT_EQ(state.Locked(kVendorOffset + kVendorSize - 1), s.locked) << "lock " << s.lock;
        // The blocks of the partitions beside it keep their locks.
        EXPECT_TRUE(state.Locked(kVendorOffset - 1)) << "lock " << s.lock;
    }
}

TEST(MtdEraseAndLock, RequestFailures) {
    // The "no device" case calls VEXOMTDUnlock but expects its line under VEXOMTDILock's name, so
    // unlocking goes through that function.
    struct Case {
        const char *name;
        const char *fault;  // control command; empty for none
        bool readOnly;
        std::function<int()> call;
        const char *line;
    } cases[] = {
        {"erase: no geometry", "fail mtd3 0x80204D01 1 EIO", false,
         [] { return VEXOMTDErasePartition(kVendor); },
         "VEXOMTDErasePartition(%): Could not get MTD device info for /dev/mtd3, errno = 5"},
        {"range: no geometry", "fail mtd3 0x80204D01 1 EIO", false,
         [] { return VEXOMTDErasePartitionRange(kVendor, 0, kEraseSize); },
         "VEXOMTDErasePartitionRange(%): Could not get MTD device info for /dev/mtd3, errno = 5"},
        {"lock: no geometry", "fail mtd3 0x80204D01 1 EIO", false,
         [] { return VEXOMTDILock(kVendor, 1); },
         "VEXOMTDILock(%): Could not get MTD device info for /dev/mtd3, errno = 5"},
        {"erase refused", "fail mtd3 erase 1 EIO", false,
         [] { return VEXOMTDErasePartition(kVendor); },
         "Could not erase MTD device: /dev/mtd3, errno = 5"},
        {"lock refused", "fail mtd3 0x40084D05 1 EPERM", false,
         [] { return VEXOMTDILock(kVendor, 1); },
         "Could not lock/unlock MTD device: /dev/mtd3, errno = 1"},
        {"unlock refused", "fail mtd3 0x40084D06 1 EPERM", false,
         [] { return VEXOMTDUnlock(kVendor); },
         "Could not lock/unlock MTD device: /dev/mtd3, errno = 1"},
        {"read-only device", "", true, [] { return VEXOMTDErasePartition(kVendor); },
         "VEXOMTDErasePartition(%): fail to open mtd device /dev/mtd3, errno = 30"},
        {"no device", "", false, [] { return VEXOMTDUnlock("/dev/mtd9"); },
         "VEXOMTDILock(%): fail to open mtd device /dev/mtd9, errno = 2"},
        {"no device name", "", false, [] { return VEXOMTDErasePartition(nullptr); },
         "VEXOMTDErasePartition(%): parameter error"},
    };
    // Each case has its own simulator, unlocked first, so a failure can come only from the
    // injected fault, the read-only bind, the missing device or the null name.
    for (const Case &c : cases) {
        Flash flash(VendorFilled());
        VEXO_REQUIRE_FLASH(flash);
        ASSERT_EQ(flash.sim.Control("unlock mtd3"), 0);
        if (c.fault[0] != '\0') {
            ASSERT_EQ(flash.sim.Control(c.fault), 0) << c.name;
        }
        const Result r = flash.Run([&c] { return c.call() == -1 ? 0 : 1; }, c.readOnly);
        ASSERT_TRUE(r.ok()) << c.name << " (-1 expected)\n" << r.Describe();
        // The line's text, with the source line where % stands.
        const std::string line = c.line;
        // For example, "VEXOMTDILock(%): fail to open mtd device ..." splits into the head
        // "VEXOMTDILock(" and the tail "): fail to open mtd device ...". A line without % is
        // matched whole as the head.
        const size_t mark = line.find('%');
        const std::string head = mark == std::string::npos ? line : line.substr(0, mark);
        const std::string tail = mark == std::string::npos ? "" : line.substr(mark + 1);
        EXPECT_TRUE(r.Logged(head, LOG_ERR) && r.Logged(tail, LOG_ERR))
            << c.name << "\n" << r.Describe();
        // No failing call may change the partition's first byte.
        EXPECT_EQ(flash.sim.Image()[kVendorOffset], 0x5A) << c.name;
    }
}

// ---- Driver requests -------------------------------------------------------------------------

TEST(MtdDriverRequests, PartitionSizeMovesTheWindow) {
    Flash flash(FlashLayout::Standard());
    VEXO_REQUIRE_FLASH(flash);
    // Address 0xFF800000 + 0x340000 yields window offset 0x340000, so flash address 0xFF800000 is
    // device offset 0. 0x340000 + 0x480000 = 0x7C0000 is the end of vendor.
    const Result r = flash.Run([] {
        // rd.gz grows into vendor's first blocks: the flash address space of the FIS records.
        return VEXOMTDModifyPartitionSize(kRdGz, 0xFF800000u + 0x340000, 0x480000);
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const State s = flash.Now();
    const auto *w = s.Window("mtd2");
    ASSERT_NE(w, nullptr) << s.text;
    EXPECT_EQ(w->offset, 0x340000u);
    EXPECT_EQ(w->size, 0x480000u);
    const std::vector<JournalEntry> req = flash.sim.Journal("mtd2", "PARTSIZE");
    ASSERT_EQ(req.size(), 1u) << flash.sim.JournalText();
}

TEST(MtdDriverRequests, FisEntryRewritesTheNamedRecord) {
    Flash flash(FlashLayout::Standard());
    VEXO_REQUIRE_FLASH(flash);
    const Result r = flash.Run([] {
        // Value-initialised, so the fields not set here go to the driver as zeros.
        FIS_ENTRY_UPDATE e{};
        strcpy(e.szName, "zImage");
        e.ulFlashBase = 0xFF840000u;
        e.ulSize = 0x2C0000;
        e.ulDataLen = 0x123456;
        Sandbox::Note("known", Num(VEXOMTDModifyFISEntry(kFisDir, &e)));
        strcpy(e.szName, "nosuch");
        // The driver answers an unknown name with ENOENT, logged as errno = 2, and the call
        // returns -1.
        Sandbox::Note("unknown", Num(VEXOMTDModifyFISEntry(kFisDir, &e)));
        Sandbox::Note("null", Num(VEXOMTDModifyFISEntry(kFisDir, nullptr)));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("known"), "0");
    EXPECT_EQ(r.notes.at("unknown"), "-1");
    EXPECT_EQ(r.notes.at("null"), "-1");
    // Only zImage's record is read back; its base, size and data length must be those sent.
    const State s = flash.Now();
    const FisRecord *rec = s.Record("zImage");
    ASSERT_NE(rec, nullptr) << s.text;
    EXPECT_EQ(rec->flash_base, 0xFF840000u);
    EXPECT_EQ(rec->size, 0x2C0000u);
    EXPECT_EQ(rec->data_length, 0x123456u);
    EXPECT_TRUE(r.Logged("VEXOMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by "
                         "ioctl, errno = 2",
                         LOG_ERR))
        << r.Describe();
    EXPECT_TRUE(r.Logged("VEXOMTDModifyFISEntry(", LOG_ERR) && r.Logged("): parameter error"));
}

TEST(MtdDriverRequests, Failures) {
    Flash flash(FlashLayout::Standard());
    VEXO_REQUIRE_FLASH(flash);
    // Injected failures for the partition-size request on mtd2 (EPERM) and the FIS-entry request
    // on mtd5 (EIO). The other two calls fail at open or on the null name.
    ASSERT_EQ(flash.sim.Control("fail mtd2 0x40084D16 1 EPERM"), 0);
    ASSERT_EQ(flash.sim.Control("fail mtd5 0x401C4D17 1 EIO"), 0);
    const Result r = flash.Run([] {
        FIS_ENTRY_UPDATE e{};
        strcpy(e.szName, "zImage");
        // The && chain stops at the first call that does not return -1, so the scenario fails
        // there without running the rest.
        const bool failed = VEXOMTDModifyPartitionSize(kRdGz, 0xFF940000u, 0x10000) == -1 &&
                            VEXOMTDModifyFISEntry(kFisDir, &e) == -1 &&
                            VEXOMTDModifyPartitionSize("/dev/mtd9", 0, 0) == -1 &&
                            VEXOMTDModifyPartitionSize(nullptr, 0, 0) == -1;
        return failed ? 0 : 1;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(r.Logged("Failed to set the mtd info of /dev/mtd2 by ioctl, errno = 1", LOG_ERR))
        << r.Describe();
    EXPECT_TRUE(r.Logged("VEXOMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by "
                         "ioctl, errno = 5",
                         LOG_ERR));
    EXPECT_TRUE(r.Logged("): fail to open mtd device /dev/mtd9, errno = 2", LOG_ERR));
    EXPECT_TRUE(r.Logged("VEXOMTDModifyPartitionSize(", LOG_ERR));
    // The refused requests leave the rd.gz window at its standard size 0x440000 and zImage at base
    // 0xFF840000.
    const State s = flash.Now();
    EXPECT_EQ(s.Window("mtd2")->size, 0x440000u);
    EXPECT_EQ(s.Record("zImage")->flash_base, 0xFF840000u);
}

}  // namespace
