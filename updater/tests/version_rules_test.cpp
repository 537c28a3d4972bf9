// Version records and the rules that compare them: the readers' edge cases, the version
// comparison of dotted texts, the capacity of a non-RAID system partition.
#include <gtest/gtest.h>

#include <string>

#include "updater.h"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

struct CompareCase {
    const char *a;
    const char *b;
    int expected;
};

// Each row expects -1, 0 or 1. "10.0" against "9.9" gives 1, so fields compare as numbers, not as
// text. "1.0" against "1" gives 1, while "2.0" against "2.0." gives 0, so only a trailing dot adds
// nothing. A null first argument gives 0.
TEST(VersionRules, CompareVersionString) {
    const CompareCase cases[] = {
        {"1.0", "1", 1},          {"1.2.alpha", "1.2.beta", -1}, {"6.0", "6.0", 0},
        {"1", "1.1", -1},         {"1.2.rc", "1.2.beta", 1},     {"RC", "alpha", 1},
        {"", "1", -1},            {"1", "", 1},                  {"10.0", "9.9", 1},
        {"1.", "1.2", -1},        {"2.0", "2.0.", 0},            {nullptr, "1", 0},
    };
    for (const auto &c : cases) {
        // The failure message names the pair, with NULL for a null pointer, so the failing row can
        // be found in a loop with no row names.
        EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.expected)
            << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
    }
}

// One row: the two files written under /r, the expected return code, the expected record text, and
// a fragment of the LOG_ERR line to look for.
struct RecordCase {
    const char *name;
    const char *defaults;  // /r/etc.defaults/vexoinfo.conf
    const char *version;   // /r/etc.defaults/VERSION
    int result;
    const char *expected;  // "code" on failure, else "version build os product"
    const char *logged;    // "" for none
};

// In "Plain", buildnumber "7400-5" reads as 7400, so the text after the dash is dropped. In
// "OsNameTooLong", an os_name too long for its field is not cut: the row expects the same name as
// rows with no os_name at all.
const RecordCase kSystem[] = {
    {"Plain", "unique=\"u\"\nos_name=\"QOS\"\n",
     "majorversion=\"6\"\nminorversion=\"123\"\nbuildphase=\"2\"\nbuildnumber=\"7400-5\"\n", 0,
     "623 7400 QOS ", ""},
    {"OsNameTooLong", "unique=\"u\"\nos_name=\"ABCDEFGHI\"\n",
     "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n", 0,
     "600 1 ZEV ", ""},
    {"ProductTooLong", "unique=\"u\"\n",
     "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"9\"\n"
     "productversion=\"123456789012345678901234567890123\"\n",
     0, "600 9 ZEV ", "fail to read porduct version in /r//etc.defaults/VERSION"},
    {"UniqueFirst", "os_name=\"x\"\n", "broken", -1, "8", "fail to read company in"},
    {"MajorZero", "unique=\"u\"\n",
     "majorversion=\"0\"\nminorversion=\"99\"\nbuildphase=\"0\"\nbuildnumber=\"9\"\n", -1, "6",
     "bad buildnumber or version of system in [/r]: 9, 0, 99"},
    {"BuildEmpty", "unique=\"u\"\n",
     "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"\"\n", -1, "6",
     "bad buildnumber or version of system"},
    {"BuildOverflowing", "unique=\"u\"\n",
     "majorversion=\"99999\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n", -1, "6",
     "fail to read major version"},
};

// gtest finds this overload in the same namespace and prints only the row name, not every string
// in the row.
void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class SysInfoTest : public testing::TestWithParam<RecordCase> {};

TEST_P(SysInfoTest, Reads) {
    VEXO_REQUIRE_SANDBOX();
    const RecordCase &c = GetParam();
    Fixture fx;
    fx.File("/r/etc.defaults/vexoinfo.conf", c.defaults).File("/r/etc.defaults/VERSION", c.version);
    // The lambda reports through notes, and its own return value is always 0. The checks that
    // follow read rc and the record only from r.notes.
    const Result r = Sandbox(fx).Run([] {
        SYS_VERSION_INFO info{};
        int code = 0;
        const int rc = UPDTGetSysInfo("/r", &info, &code);
        Sandbox::Note("rc", std::to_string(rc));
        // On failure the note holds the code from the out-parameter instead of the record, so one
        // expected column serves both outcomes.
        Sandbox::Note("record", rc == 0 ? std::to_string(info.version) + " " +
                                              std::to_string(info.buildnumber) + " " +
                                              info.os_name + " " + info.productversion
                                        : std::to_string(code));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("rc"), std::to_string(c.result));
    EXPECT_EQ(r.notes.at("record"), c.expected);
    // An empty fragment means the reverse check: no LOG_ERR line containing "fail" may appear.
    if (c.logged[0] != '\0') {
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << r.Describe();
    } else {
        EXPECT_FALSE(r.Logged("fail", LOG_ERR)) << r.Describe();
    }
}

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Table, SysInfoTest, testing::ValuesIn(kSystem),
                         [](const auto &info) { return std::string(info.param.name); });

// A non-RAID model: partition 1 of /dev/sda as sfdisk lists it, counted as resizable when
// partition 3 starts late enough and partition 1 has one of the two known sizes.
struct PartitionCase {
    const char *name;
    const char *sda1;  // sfdisk's row for partition 1
    const char *sda3;  // for partition 3 (nullptr: sfdisk fails)
    // The size passed to UPDTCheckSysPartitionSize. The function's return value becomes the run's
    // exit code, and fits is the expected value of that code.
    int64_t extract;
    int fits;
    const char *logged;
};

// Logged sizes are half the listed sector count: 20478 sectors give 10239, against a need of
// 10240. In the Resizable rows the need grows with extract, and 351192 + 10240 = 361432 is logged.
// So extract 351191 fits and 351192 does not. A third partition starting one sector earlier, at
// 1333331, is logged as not resizable, yet its row still expects a fit.
const PartitionCase kPartitions[] = {
    {"ExactlyEnough", "/dev/sda1 2048 22527 20480 83 Linux", nullptr, 0, 1,
     "RCPartitionConfigs(/dev/sda3) failed"},
    {"OneShort", "/dev/sda1 2048 22525 20478 83 Linux", nullptr, 0, 0,
     "System Partition is not sufficient. (10239 < 10240)"},
    {"Resizable", "/dev/sda1 2048 532129 530082 83 Linux", "/dev/sda3 1333332 2000000 666669 83 Linux",
     351191, 1, ""},
    {"ResizableLimit", "/dev/sda1 2048 532129 530082 83 Linux",
     "/dev/sda3 1333332 2000000 666669 83 Linux", 351192, 0,
     "System Partition is not sufficient. (361431 < 361432)"},
    {"NotResizableStart", "/dev/sda1 2048 532129 530082 83 Linux",
     "/dev/sda3 1333331 2000000 666670 83 Linux", 254000, 1,
     "System Partition is not resizeable. (1333331)"},
};

void PrintTo(const PartitionCase &c, std::ostream *os) { *os << c.name; }

class PartitionTest : public testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, Capacity) {
    VEXO_REQUIRE_SANDBOX();
    const PartitionCase &c = GetParam();
    Fixture fx;
    fx.File("/etc.defaults/vexoinfo.conf", "unique=\"u\"\n");
    vexo::test::StandInSfdisk(fx, "/dev/sda", 1, std::string(c.sda1) + "\n");
    // With no row for partition 3, none is given, and the partition 1 rows then log the
    // RCPartitionConfigs failure.
    if (c.sda3 != nullptr) {
        vexo::test::StandInSfdisk(fx, "/dev/sda", 3, std::string(c.sda3) + "\n");
    }
    const Result r = Sandbox(fx).Run([&] { return UPDTCheckSysPartitionSize(c.extract); });
    // Only a process that exited normally has an exit code worth comparing.
    ASSERT_TRUE(r.exited()) << r.Describe();
    EXPECT_EQ(r.exit_code(), c.fits) << r.Describe();
    if (c.logged[0] != '\0') {
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << r.Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PartitionTest, testing::ValuesIn(kPartitions),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
