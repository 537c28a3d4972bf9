// The power-on schedule and front-panel events, inside the appliance sandbox: the board
// controller is the flash simulator's /dev/vexobios, whose journal holds every record that
// reached it byte for byte; the front panel's line is a pty on /dev/ttyS1 whose other end
// the test reads; local time comes from real zones of the system's tzdata as /etc/localtime.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "flashsim_fixture.hpp"
#include "vexo_seccomp.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexodev.h"

namespace {

using vexo::flashsim::FlashLayout;
using vexo::flashsim::JournalEntry;
using vexo::flashsim::Needs;
using vexo::flashsim::Simulator;
using vexo::flashsim::TestFlash;
using vexo::test::ApplianceDevices;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// The model's configuration file. Appliance writes supportuart2 into it, which decides whether
// events go to the front panel's line or to the controller.
constexpr char kDefaults[] = "/etc.defaults/vexoinfo.conf";

// Copies a record's raw bytes, padding included. Comparing them with journal bytes works because
// Schedule and Event zero their records first.
template <typename T>
std::vector<uint8_t> BytesOf(const T &record) {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

// Builds a zeroed schedule with the entries in order. Callers must pass at most
// AUTO_POWER_ON_MAX_ENTRY entries, since num indexes rgEntry directly.
AUTO_POWER_ON Schedule(int32_t enabled, std::initializer_list<AUTO_POWER_ON_ENTRY> entries) {
    AUTO_POWER_ON s;
    std::memset(&s, 0, sizeof s);
    s.enabled = enabled;
    for (const AUTO_POWER_ON_ENTRY &e : entries) {
        s.rgEntry[s.num++] = e;
    }
    return s;
}

// Builds the record the controller should receive. cbData keeps the caller's length as given while
// only data.size() bytes are copied, so data must fit szData.
BIOS_EVENT Event(int32_t code, int32_t length, const std::string &data) {
    BIOS_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = code;
    e.cbData = length;
    std::memcpy(e.szData, data.data(), data.size());
    return e;
}

// The board controller (a running simulator), the model's configuration and, on models with
// the front panel's own line, that line.
class Appliance {
public:
    // None starts no simulator, for tests where the controller is absent.
    enum class Controller { None, Simulated };

    // uart2 picks the model: with it, the configuration says supportuart2=yes and a pty stands in
    // for /dev/ttyS1. The line is only set up once the flash is ready. A failure is stored in
    // flash_.error with a prefix, so VEXO_REQUIRE_FLASH reports it like a simulator failure.
    Appliance(bool uart2, Controller controller) {
        if (controller == Controller::Simulated) {
            if (flash_.Start(FlashLayout::Standard())) vexo::test::BindFlash(fx_, flash_.sim);
        } else {
            flash_.Offers(Needs::Sandbox);
        }
        fx_.File(kDefaults, uart2 ? "supportuart2=yes\n" : "supportuart2=no\n");
        if (flash_.ready() && uart2 && !dev_.SerialLine(fx_, &flash_.error)) {
            flash_.error = "serial line: " + flash_.error;
        }
    }
    // What VEXO_REQUIRE_FLASH checks.
    const TestFlash &flash() const { return flash_; }
    // Mutable access for tests that change binds or files before Run. Because Run copies the
    // fixture, such changes hold for every later run of this appliance.
    Fixture &fixture() { return fx_; }
    const Simulator &sim() const { return flash_.sim; }
    // Journal entries for op that reached the board controller.
    std::vector<JournalEntry> Journal(std::string_view op) const {
        return flash_.sim.Journal("vexobios", op);
    }
    // What the library wrote to the panel line, read from the pty's other end.
    std::string Panel() { return dev_.SerialRead(200); }

    // The scenario runs with /etc/localtime a link to the zone (none: the host's file).
    Result Run(const std::function<int()> &scenario, const char *zone = nullptr) {
        // A copy, so the zone link is added only for this run and fixture() stays as the test left
        // it.
        Fixture fx = fx_;
        if (zone != nullptr) {
            fx.Link("/etc/localtime", std::string("/usr/share/zoneinfo/") + zone);
        }
        // TZ is cleared inside the sandbox so that local time comes from the /etc/localtime this
        // run linked.
        return Sandbox(fx).Run([&] {
            ::unsetenv("TZ");
            return scenario();
        });
    }

private:
    Fixture fx_;
    TestFlash flash_;
    ApplianceDevices dev_;
};

// Takes long, so the int results and codes here print as plain decimals.
std::string Num(long v) { return std::to_string(v); }

// Whether local time is daylight-saving time now.
int DstNow() {
    // tzset reloads the zone so that tm_isdst reflects the sandbox's /etc/localtime. -1 stands for
    // a failed conversion.
    const time_t now = ::time(nullptr);
    struct tm tm;
    ::tzset();
    return ::localtime_r(&now, &tm) != nullptr ? tm.tm_isdst : -1;
}

TEST(PowerOnSchedule, LocalTimesReachTheControllerInUtc) {
    // Shanghai's {59, 7, 0x41} is 07:59 on Sunday and Saturday, which in UTC is 23:59 the day
    // before, Saturday and Friday: mask 0x60. Bogota's {0, 19, 0x41} moves to 00:00 on Monday and
    // Sunday: 0x03. Kolkata's Monday 05:29 becomes Sunday 23:59, mask 1.
    struct Row {
        const char *zone;
        std::vector<AUTO_POWER_ON_ENTRY> local;
        std::vector<AUTO_POWER_ON_ENTRY> standard;  // in UTC while the zone keeps standard time
        std::vector<AUTO_POWER_ON_ENTRY> summer;    // and while it keeps summer time
    };
    // {minute, hour, weekday mask}: 1 Sunday, 2 Monday ... 64 Saturday, 127 every day.
    const std::vector<Row> rows = {
        {"Asia/Shanghai",  // UTC+8: back a day, Monday to Sunday
         {{30, 1, 2}, {0, 12, 127}, {5, 8, 0x41}, {59, 7, 0x41}},
         {{30, 17, 1}, {0, 4, 127}, {5, 0, 0x41}, {59, 23, 0x60}},
         {}},
        {"America/Bogota",  // UTC-5: on a day, Saturday to Sunday
         {{15, 22, 64}, {0, 0, 127}, {59, 10, 1}, {0, 19, 0x41}},
         {{15, 3, 1}, {0, 5, 127}, {59, 15, 1}, {0, 0, 0x03}},
         {}},
        {"Asia/Kolkata",  // UTC+5:30: the minutes carry into the hour
         {{15, 10, 4}, {10, 0, 1}, {30, 5, 2}, {29, 5, 2}},
         {{45, 4, 4}, {40, 18, 64}, {0, 0, 2}, {59, 23, 1}},
         {}},
        {"Europe/Berlin",  // UTC+1, summer UTC+2
         {{0, 10, 2}, {30, 0, 1}, {0, 2, 127}},
         {{0, 9, 2}, {30, 23, 64}, {0, 1, 127}},
         {{0, 8, 2}, {30, 22, 64}, {0, 0, 127}}},
        {"Australia/Sydney",  // UTC+10, summer UTC+11
         {{0, 10, 2}, {30, 11, 0x7E}},
         {{0, 0, 2}, {30, 1, 0x7E}},
         {{0, 23, 1}, {30, 0, 0x7E}}},
    };
    // Set once any zone ran in summer time, so at least one summer column is checked on every run.
    bool summerSeen = false;
    for (const Row &row : rows) {
        Appliance appliance(false, Appliance::Controller::Simulated);
        VEXO_REQUIRE_FLASH(appliance.flash());
        // An enabled schedule built from the row, with one more entry planted in the last slot,
        // beyond num.
        AUTO_POWER_ON local = Schedule(1, {});
        for (const auto &e : row.local) {
            local.rgEntry[local.num++] = e;
        }
        // The expected record built below has zeros in that slot, so the byte comparison shows the
        // slot arrives cleared.
        local.rgEntry[AUTO_POWER_ON_MAX_ENTRY - 1] = {1, 2, 3};  // past the count: not sent
        const Result r = appliance.Run(
            [&] {
                // DST is read before and after the call. A switch in between is noted as "changed"
                // and fails the test, instead of being matched against the wrong column.
                const int before = DstNow();
                AUTO_POWER_ON copy = local;
                const int rc = VEXOExternalAutoPowerOnHwSet(&copy);
                const int after = DstNow();
                Sandbox::Note("dst", before == after ? Num(before) : "changed");
                return rc == 0 ? 0 : 1;
            },
            row.zone);
        ASSERT_TRUE(r.ok()) << row.zone << ": " << r.Describe();
        const std::string dst = r.notes.at("dst");
        ASSERT_TRUE(dst == "0" || dst == "1") << row.zone << ": daylight-saving time " << dst;
        const bool summer = dst == "1";
        // A zone with no summer column must not be in summer time when the test runs.
        ASSERT_TRUE(!summer || !row.summer.empty()) << row.zone << " keeps no summer time";
        summerSeen = summerSeen || summer;

        AUTO_POWER_ON utc = Schedule(1, {});
        // The expected record is enabled, with the row's UTC entries for the season and zeros
        // everywhere else.
        for (const auto &e : summer ? row.summer : row.standard) {
            utc.rgEntry[utc.num++] = e;
        }
        const auto power = appliance.Journal("POWERON");
        ASSERT_EQ(power.size(), 1u) << row.zone;
        EXPECT_EQ(power[0].bytes, BytesOf(utc)) << row.zone << (summer ? " (summer)" : "");
        const auto events = appliance.Journal("EVENT");
        ASSERT_EQ(events.size(), 1u) << row.zone;
        // On a model without the panel line, an enabled schedule is followed by event 0x5700 with
        // no data.
        EXPECT_EQ(events[0].bytes, BytesOf(Event(0x5700, 0, ""))) << row.zone;
        // Power-on first, then the event.
        EXPECT_LT(power[0].seq, events[0].seq) << row.zone;
    }
    // Berlin and Sydney keep summer time in opposite halves of the year, so one always does.
    EXPECT_TRUE(summerSeen) << "no zone was in summer time";
}

TEST(PowerOnSchedule, DisabledGoesAsGivenAndTheOnOffEventFollows) {
    // A disabled schedule is not converted, not even checked: the controller gets it as is.
    AUTO_POWER_ON off = Schedule(0, {{30, 1, 2}, {99, 30, 0xFF}});
    // A count of 150 and the entry {99, 30, 0xFF} would be refused in an enabled schedule. Here
    // they must reach the controller unchanged.
    off.num = 150;
    off.rgEntry[AUTO_POWER_ON_MAX_ENTRY - 1] = {1, 2, 3};
    const AUTO_POWER_ON on = Schedule(1, {{0, 12, 127}});
    struct Row {
        const char *name;
        bool uart2;
        const AUTO_POWER_ON *schedule;
        const char *panel;        // letters on the front panel's line
        int controllerEvent;      // 0: none reaches the controller
    } rows[] = {
        {"off, no panel line", false, &off, "", 0x5701},
        {"off, panel line", true, &off, "r", 0},
        {"on, panel line", true, &on, "s", 0},
    };
    // With the panel line, the event goes to it as a letter (r for off, s for on) and nothing
    // reaches the controller. Without the line, the controller gets 0x5701.
    for (const Row &row : rows) {
        Appliance appliance(row.uart2, Appliance::Controller::Simulated);
        VEXO_REQUIRE_FLASH(appliance.flash());
        const Result r = appliance.Run(
            [&] {
                AUTO_POWER_ON copy = *row.schedule;
                return VEXOExternalAutoPowerOnHwSet(&copy) == 0 ? 0 : 1;
            },
            "Asia/Shanghai");
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        const auto power = appliance.Journal("POWERON");
        ASSERT_EQ(power.size(), 1u) << row.name;
        // Only the disabled schedule's bytes are known in advance; the enabled one is converted
        // from Shanghai time.
        if (row.schedule == &off) {
            EXPECT_EQ(power[0].bytes, BytesOf(off)) << row.name;
        }
        EXPECT_EQ(appliance.Panel(), row.panel) << row.name;
        const auto events = appliance.Journal("EVENT");
        if (row.controllerEvent == 0) {
            EXPECT_TRUE(events.empty()) << row.name;
        } else {
            ASSERT_EQ(events.size(), 1u) << row.name;
            EXPECT_EQ(events[0].bytes, BytesOf(Event(row.controllerEvent, 0, ""))) << row.name;
        }
    }
}

TEST(PowerOnSchedule, RecordsThatDoNotFitNeverReachTheController) {
    Appliance appliance(false, Appliance::Controller::Simulated);
    VEXO_REQUIRE_FLASH(appliance.flash());
    AUTO_POWER_ON tooMany = Schedule(1, {{0, 12, 1}});
    // One past AUTO_POWER_ON_MAX_ENTRY, which is the row named "count above 100".
    tooMany.num = AUTO_POWER_ON_MAX_ENTRY + 1;
    AUTO_POWER_ON negative = Schedule(1, {});
    negative.num = -1;
    struct Row {
        const char *name;
        std::optional<AUTO_POWER_ON> schedule;
    } rows[] = {
        {"no record", std::nullopt},
        {"count above 100", tooMany},
        {"negative count", negative},
        // An hour or minute past the clock would rotate the weekdays past the table.
        {"hour 24", Schedule(1, {{0, 12, 1}, {0, 24, 1}})},
        {"hour 255", Schedule(1, {{0, 255, 127}})},
        {"minute 60", Schedule(1, {{60, 23, 1}})},
    };
    const Result r = appliance.Run([&] {
        for (Row &row : rows) {
            // Clearing the error first makes KOVACErrGet report this call's error, not one left by
            // a previous row.
            KOVACErrSet(0, "", 0);
            const int rc = VEXOExternalAutoPowerOnHwSet(row.schedule ? &*row.schedule : nullptr);
            Sandbox::Note(row.name, Num(rc) + " " + Num(KOVACErrGet()));
        }
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const Row &row : rows) {
        // Every refused record gives -1 and the same error value 0x0D00.
        EXPECT_EQ(r.notes.at(row.name), "-1 " + Num(0x0D00)) << row.name;
    }
    EXPECT_TRUE(appliance.Journal("POWERON").empty());
    EXPECT_TRUE(appliance.Journal("EVENT").empty());
}

TEST(PowerOnSchedule, AFailedRequestOrNoControllerSendsNoEvent) {
    for (bool controller : {true, false}) {
        Appliance appliance(false, controller ? Appliance::Controller::Simulated
                                              : Appliance::Controller::None);
        VEXO_REQUIRE_FLASH(appliance.flash());
        if (controller) {
            // The controller answers the schedule request with EIO. The journal still records the
            // request, with that result.
            ASSERT_EQ(appliance.sim().Control("result vexobios 0xC1344B13 EIO"), 0);
        }
        const Result r = appliance.Run([] {
            AUTO_POWER_ON s = Schedule(1, {{0, 12, 127}});
            return VEXOExternalAutoPowerOnHwSet(&s) == -1 ? 0 : 1;
        });
        ASSERT_TRUE(r.ok()) << "controller " << controller << ": " << r.Describe();
        if (controller) {
            const auto power = appliance.Journal("POWERON");
            ASSERT_EQ(power.size(), 1u);
            EXPECT_EQ(power[0].result, "EIO (configured)");
            // A failed power-on request stops the event from being sent.
            EXPECT_TRUE(appliance.Journal("EVENT").empty());
        }
    }
}

TEST(FrontPanelEvent, LettersOnThePanelLine) {
    // The panel line exists and no controller runs, so events can only reach the pty.
    Appliance appliance(true, Appliance::Controller::None);
    VEXO_REQUIRE_FLASH(appliance.flash());
    struct Row {
        int code, length;
        const char *data;
        int result;
        std::string letters;
    };
    const std::string hello = "hello";
    // Codes 0x1234 and 0x5303 each send one NUL byte, so codes outside the table still write a
    // byte. A negative length returns 0 and writes nothing; a length with null data returns -1.
    const Row rows[] = {
        {0x4002, 0, nullptr, 0, "4"},
        {0x4003, 5, "hello", 0, "5"},  // length and data play no part on the line
        {0x5100, 0, nullptr, 0, "B"},
        {0x5101, 0, nullptr, 0, "@"},
        {0x5102, 0, nullptr, 0, "A"},
        {0x5200, 0, nullptr, 0, "8"},
        {0x5201, 0, nullptr, 0, ":"},
        {0x5202, 0, nullptr, 0, ";"},
        {0x5203, 0, nullptr, 0, "7"},
        {0x5204, 0, nullptr, 0, "9"},
        {0x5205, 0, nullptr, 0, "LA1"},
        {0x5206, 0, nullptr, 0, "LA2"},
        {0x5207, 0, nullptr, 0, "LA3"},
        {0x5301, 0, nullptr, 0, "3"},
        {0x5302, 0, nullptr, 0, "2"},
        {0x5400, 0, nullptr, 0, "1"},
        {0x5500, 0, nullptr, 0, "q"},
        {0x5600, 0, nullptr, 0, "p"},
        {0x5700, 0, nullptr, 0, "s"},
        {0x5701, 0, nullptr, 0, "r"},
        {0x5800, 0, nullptr, 0, "u"},
        {0x5801, 0, nullptr, 0, "t"},
        {0x0812, 0, nullptr, 0, "8"},  // other codes by their second byte
        {0x1000, 0, nullptr, 0, "8"},
        {0x0905, 0, nullptr, 0, ";"},
        {0x11FF, 0, nullptr, 0, ";"},
        {0x1234, 0, nullptr, 0, std::string(1, '\0')},
        {0x5303, 0, nullptr, 0, std::string(1, '\0')},
        {0x5400, -1, "x", 0, ""},  // a negative length sends nothing
        {0x5400, 3, nullptr, -1, ""},  // a length without data is refused
    };
    const Result r = appliance.Run([&] {
        // A line left at another speed is set up again for the panel.
        const int line = ::open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        termios tio{};
        if (line < 0 || ::tcgetattr(line, &tio) != 0) {
            return 2;
        }
        ::cfsetospeed(&tio, B38400);
        ::tcsetattr(line, TCSANOW, &tio);
        std::string results;
        for (const Row &row : rows) {
            results += Num(VEXOBiosEventSet(row.code, row.length, row.data)) + " ";
        }
        Sandbox::Note("results", results);
        ::tcgetattr(line, &tio);
        Sandbox::Note("speed", ::cfgetospeed(&tio) == B9600 ? "9600" : "other");
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::string results, letters;
    for (const Row &row : rows) {
        results += Num(row.result) + " ";
        letters += row.letters;
    }
    // The letters are joined in row order, so a missing, extra or reordered byte shows as a
    // mismatch.
    EXPECT_EQ(r.notes.at("results"), results);
    EXPECT_EQ(appliance.Panel(), letters);
    EXPECT_EQ(r.notes.at("speed"), "9600");
    // None of these rows logs anything, the refused one included.
    EXPECT_TRUE(r.log.empty()) << r.Describe();
}

TEST(FrontPanelEvent, PanelLineFailures) {
    struct Row {
        const char *name;
        bool file;        // a regular file in the line's place (no terminal)
        bool failWrites;  // the line takes no bytes
        const char *logged;
    } rows[] = {
        {"no line", false, false, "open uart2 error, error=(2)No such file or directory"},
        {"not a terminal", true, false, nullptr},
        {"write fails", false, true, "write to uart2 error, error=(5)Input/output error"},
    };
    for (const Row &row : rows) {
        Appliance appliance(true, Appliance::Controller::None);
        VEXO_REQUIRE_FLASH(appliance.flash());
        // fixture() is a reference, so clearing binds here removes the pty for the run below.
        Fixture &fx = appliance.fixture();
        if (!row.failWrites) {
            fx.binds.clear();  // no pty on the line
            if (row.file) {
                // A regular file opens but is no terminal: the call returns -1 without logging.
                fx.File("/dev/ttyS1", "");
            }
        }
        const Result r = appliance.Run([&] {
            if (!row.failWrites) {
                return VEXOBiosEventSet(0x5700, 0, nullptr) == -1 ? 0 : 1;
            }
            // Only write fails, with EIO, so open and line setup succeed and the write error is
            // what gets logged.
            return vexo::test::RunWithFailingSyscalls({{SYS_write}}, EIO, [] {
                return VEXOBiosEventSet(0x5700, 0, nullptr) == -1 ? 0 : 1;
            });
        });
        // Where no seccomp filter can be installed, the helper exits with kFilterUnavailable and
        // the test is skipped.
        if (r.exit_code() == vexo::test::kFilterUnavailable) {
            GTEST_SKIP() << "no seccomp filter here (qemu-user)";
        }
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        if (row.logged != nullptr) {
            ASSERT_EQ(r.log.size(), 1u) << row.name << ": " << r.Describe();
            EXPECT_EQ(r.log[0].priority, LOG_ERR) << row.name;
            // The single error line starts with the function's tag and ends with the errno number
            // and text, e.g. "(5)Input/output error" for EIO.
            EXPECT_TRUE(r.log[0].text.starts_with("bios_event_set:")) << r.log[0].text;
            EXPECT_TRUE(r.log[0].text.ends_with(row.logged)) << r.log[0].text;
        } else {
            EXPECT_TRUE(r.log.empty()) << row.name << ": " << r.Describe();
        }
        EXPECT_EQ(appliance.Panel(), "") << row.name;
    }
}

TEST(FrontPanelEvent, RecordsToTheController) {
    Appliance appliance(false, Appliance::Controller::Simulated);
    VEXO_REQUIRE_FLASH(appliance.flash());
    // 200 bytes, longer than the record's text can hold: only the first 127 are sent, and byte 127
    // stays zero.
    const std::string longText(200, 'x');
    struct Row {
        int code, length;
        const char *data;
        int result;
        std::optional<std::string> sent;  // the record's text; none: no request
    };
    const Row rows[] = {
        {0x5700, 0, nullptr, 0, ""},
        {0x1234, 5, "hello", 0, "hello"},
        {0x4002, 3, "abcdef", 0, "abc"},        // the caller's length counts
        {0x5102, 10, "hi", 0, "hi"},             // text shorter than the length
        {0x5205, 200, longText.c_str(), 0, std::string(127, 'x')},  // byte 127 stays zero
        {0x5400, 0, "text", 0, ""},
        {0x5500, -1, "x", 0, std::nullopt},      // a negative length sends nothing
        {0x5600, 4, nullptr, -1, std::nullopt},  // a length without data is refused
    };
    const Result r = appliance.Run([&] {
        std::string results;
        for (const Row &row : rows) {
            results += Num(VEXOBiosEventSet(row.code, row.length, row.data)) + " ";
        }
        Sandbox::Note("results", results);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::string results;
    std::vector<std::vector<uint8_t>> sent;
    for (const Row &row : rows) {
        results += Num(row.result) + " ";
        if (row.sent) {
            // The expected record keeps the caller's length in cbData even where less text went,
            // e.g. length 10 for "hi" and 200 for the 127 x's.
            sent.push_back(BytesOf(Event(row.code, row.length, *row.sent)));
        }
    }
    EXPECT_EQ(r.notes.at("results"), results);
    std::vector<std::vector<uint8_t>> got;
    for (const JournalEntry &e : appliance.Journal("EVENT")) {
        got.push_back(e.bytes);
    }
    // The two rows that send no request add nothing, so got must equal the six expected records
    // exactly, in order.
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(r.log.empty()) << r.Describe();
}

TEST(FrontPanelEvent, TheControllersAnswerIsTheResult) {
    // A configured answer of 3 to the event request comes back as the call's result. An EIO answer
    // and an absent controller both give -1.
    struct Row {
        const char *name;
        const char *control;  // nullptr: no controller
        int result;
    } rows[] = {
        {"answer 3", "result vexobios 0xC0884B01 3", 3},
        {"refused", "result vexobios 0xC0884B01 EIO", -1},
        {"no controller", nullptr, -1},
    };
    for (const Row &row : rows) {
        Appliance appliance(false, row.control != nullptr ? Appliance::Controller::Simulated
                                                          : Appliance::Controller::None);
        VEXO_REQUIRE_FLASH(appliance.flash());
        if (row.control != nullptr) {
            ASSERT_EQ(appliance.sim().Control(row.control), 0) << row.name;
        }
        const Result r = appliance.Run([] {
            // Length 2 with data "ok" is a valid event, so only the controller's answer decides
            // rc.
            Sandbox::Note("rc", Num(VEXOBiosEventSet(0x5400, 2, "ok")));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.Describe();
        EXPECT_EQ(r.notes.at("rc"), Num(row.result)) << row.name;
    }
}

}  // namespace
