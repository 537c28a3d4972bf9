// The volume table /run/vexostorage/volumetab read inside the appliance sandbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexo_devtest.hpp"
#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

using vexo::devtest::ErrSlot;
using vexo::devtest::Format;
using vexo::test::Fixture;
using vexo::test::Sandbox;

// Path at which the fixture places the table inside the sandbox.
constexpr char kTab[] = "/run/vexostorage/volumetab";

// Renders each row as "dev|mount|status|task|container|location", one line per row in chain order.
std::string Dump(const VOL_TAB *row) {
    std::string out;
    for (; row != nullptr; row = row->pNext) {
        out += Format("%s|%s|%d|%d|%d|%d\n", row->szDevPath, row->szMountPoint, row->status,
                      row->task, row->container, row->location);
    }
    return out;
}

// Counts its calls through the int passed as data and keeps every row.
int KeepAll(VOL_TAB *, void *data) {
    ++*static_cast<int *>(data);
    return VOL_TAB_FILTER_KEEP;
}

// A row needs exactly six columns separated by spaces or tabs; here five or seven columns are
// refused. Status and task words match case-sensitively: "Crashed Building" gives 1,1 like "normal
// none", while "crashed building" gives 2,2. An unknown or upper-case location refuses the row. A
// last line without a line feed is still read.
TEST(VolumeTable, RowsColumnsAndRejectedLines) {
    VEXO_REQUIRE_SANDBOX();
    // 205 characters, so the device path field must cut it to 127.
    const std::string longDev = "/dev/" + std::string(200, 'd');
    // A line too long for the line reader whose tail alone would look like a row.
    const std::string longLine =
        "/dev/" + std::string(1200, 'x') + " /volume8 normal none loc-internal cnr-internal\n";
    const std::string table =
        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/md3\t/volume2   crashed\tbuilding loc-eunit cnr-eunit\n"
        "/dev/md4 /volume3 Crashed Building loc-internal cnr-cross\n"
        "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
        "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-internal\n"
        "/dev/md5 /volume4 normal none loc-other cnr-internal\n"
        "/dev/md6 /volume5 normal none loc-internal\n"
        "/dev/md7 /volume6 normal none loc-internal cnr-internal extra\n"
        "\n" +
        longDev + " /volume7 normal none loc-internal cnr-internal\n" + longLine +
        "/dev/md9 /volume9 normal none LOC-INTERNAL cnr-internal\n"
        "/dev/md10 /volume10 normal none loc-internal cnr-internal";  // no final line feed
    Fixture fx;
    fx.File(kTab, table);
    auto r = Sandbox(fx).Run([] {
        int calls = 0;
        VOL_TAB_FILTER filter = {KeepAll, &calls};
        VOL_TAB *list = nullptr;
        // Cleared so the note shows only what the enumeration left in the error slot.
        KOVACErrSet(0, nullptr, 0);
        const int rc = VEXOVolumeTableEnum(&list, &filter);
        Sandbox::Note("rc", std::to_string(rc));
        Sandbox::Note("calls", std::to_string(calls));
        Sandbox::Note("err", ErrSlot());
        Sandbox::Note("list", Dump(list));
        VEXOVolumeTableListFree(list);
        // The child's exit status reports whether anything stayed allocated after the list was
        // freed.
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["rc"], "0");
    // The filter runs only for rows that parse, and seven of the lines do.
    EXPECT_EQ(r.notes["calls"], "7");
    // A rejected location leaves its code although the call succeeds.
    EXPECT_EQ(r.notes["err"], "0xF100 volume_table_enum");
    // Each parsed row is pushed in front, so the list comes out in reverse file order.
    EXPECT_EQ(r.notes["list"], "/dev/md10|/volume10|1|1|2|1\n" + longDev.substr(0, 127) +
                                   "|/volume7|1|1|2|1\n"
                                   "/dev/sdr1|/volumeSATA1/satashare|1|1|2|8\n"
                                   "/dev/sdq1|/volumeUSB1/usbshare1|1|1|8|4\n"
                                   "/dev/md4|/volume3|1|1|1|1\n"
                                   "/dev/md3|/volume2|2|2|4|2\n"
                                   "/dev/md2|/volume1|1|1|2|1\n");
    EXPECT_TRUE(r.Logged("Wrong volume table row format [/dev/md6 /volume5", LOG_DEBUG));
    EXPECT_TRUE(r.Logged("Wrong volume table row format [/dev/md7 /volume6", LOG_DEBUG));
    EXPECT_TRUE(r.Logged("Invalid location [loc-other] in volumetab column", LOG_DEBUG));
    EXPECT_TRUE(r.Logged("Invalid location [LOC-INTERNAL] in volumetab column", LOG_DEBUG));
    EXPECT_TRUE(r.Logged("Fail to parse volume table column from [/dev/md5 /volume4", LOG_DEBUG));
    // Every logged line must carry the enumerator's name as its prefix.
    for (const auto &line : r.log) {
        EXPECT_EQ(line.text.rfind("volume_table_enum:", 0), 0u) << line.text;
    }
}

// A verdict for the filter to return on its second call, named for the note.
struct VerdictCase {
    const char *name;
    int verdictOnSecond;
};

struct VerdictState {
    int calls = 0;
    int verdict = 0;
};

// Returns the chosen verdict only on the second call and keeps every other row.
int VerdictOnSecond(VOL_TAB *, void *data) {
    auto *s = static_cast<VerdictState *>(data);
    return ++s->calls == 2 ? s->verdict : VOL_TAB_FILTER_KEEP;
}

TEST(VolumeTable, FilterVerdicts) {
    VEXO_REQUIRE_SANDBOX();
    // The two verdicts outside the defined set, 7 and -1, are expected to act like keep.
    static constexpr VerdictCase kCases[] = {
        {"keep", VOL_TAB_FILTER_KEEP}, {"drop", VOL_TAB_FILTER_DROP},
        {"last", VOL_TAB_FILTER_LAST}, {"abort", VOL_TAB_FILTER_ABORT},
        {"other", 7},                  {"negative", -1},
    };
    Fixture fx;
    fx.File(kTab,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
            "/dev/md4 /volume3 normal none loc-internal cnr-internal\n");
    auto r = Sandbox(fx).Run([] {
        for (const auto &c : kCases) {
            VerdictState state;
            state.verdict = c.verdictOnSecond;
            VOL_TAB_FILTER filter = {VerdictOnSecond, &state};
            // The output starts out pointing at a local record so the test can tell whether the
            // call wrote *out at all.
            VOL_TAB sentinel{};
            VOL_TAB *list = &sentinel;
            const int rc = VEXOVolumeTableEnum(&list, &filter);
            std::string mounts;
            // While the output still points at the sentinel, there are no rows to walk.
            for (const VOL_TAB *row = list == &sentinel ? nullptr : list; row != nullptr;
                 row = row->pNext) {
                mounts += std::string(row->szMountPoint) + " ";
            }
            Sandbox::Note(c.name, Format("rc=%d calls=%d untouched=%d %s", rc, state.calls,
                                         list == &sentinel ? 1 : 0, mounts.c_str()));
            // The sentinel is a local variable, so it must never be passed to the list free.
            if (list != &sentinel) {
                VEXOVolumeTableListFree(list);
            }
        }
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe() << " (a non-zero status in a sanitizer build: a leak)";
    EXPECT_EQ(r.notes["keep"], "rc=0 calls=3 untouched=0 /volume3 /volume2 /volume1 ");
    // Drop removes only the second row from the result; the third row is still read.
    EXPECT_EQ(r.notes["drop"], "rc=0 calls=3 untouched=0 /volume3 /volume1 ");
    // The third line is not read after "last".
    EXPECT_EQ(r.notes["last"], "rc=0 calls=2 untouched=0 /volume2 /volume1 ");
    // Abort returns -1, discards the rows already kept and leaves *out as it was.
    EXPECT_EQ(r.notes["abort"], "rc=-1 calls=2 untouched=1 ");
    EXPECT_EQ(r.notes["other"], "rc=0 calls=3 untouched=0 /volume3 /volume2 /volume1 ");
    EXPECT_EQ(r.notes["negative"], "rc=0 calls=3 untouched=0 /volume3 /volume2 /volume1 ");
}

// A missing table and a directory at its path both read as an empty table: rc 0 and the output
// untouched. A null output, a null filter or a null callback returns -1 with 0x0D00, and the
// callback never runs.
TEST(VolumeTable, MissingTableBadArgumentsAndLocationFilter) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // Only the directory is created; the table file itself is absent.
    fx.Dir("/run/vexostorage");
    auto r = Sandbox(fx).Run([] {
        int calls = 0;
        VOL_TAB_FILTER filter = {KeepAll, &calls};
        VOL_TAB sentinel{};
        VOL_TAB *list = &sentinel;
        // No table: an empty table, the caller's pointer untouched.
        int rc = VEXOVolumeTableEnum(&list, &filter);
        Sandbox::Note("missing", Format("%d %d", rc, list == &sentinel ? 1 : 0));
        // A directory in its place is no table either.
        ::mkdir(kTab, 0755);
        rc = VEXOVolumeTableEnum(&list, &filter);
        Sandbox::Note("directory", Format("%d %d", rc, list == &sentinel ? 1 : 0));

        // A filter whose callback is null, to be refused before any row is read.
        VOL_TAB_FILTER noCallback = {nullptr, &calls};
        struct {
            const char *name;
            VOL_TAB **out;
            const VOL_TAB_FILTER *filter;
        } bad[] = {{"null-out", nullptr, &filter},
                   {"null-filter", &list, nullptr},
                   {"null-callback", &list, &noCallback}};
        for (const auto &b : bad) {
            KOVACErrSet(0, nullptr, 0);
            rc = VEXOVolumeTableEnum(b.out, b.filter);
            Sandbox::Note(b.name, Format("%d %s %d", rc, ErrSlot().c_str(),
                                         list == &sentinel ? 1 : 0));
        }
        Sandbox::Note("calls", std::to_string(calls));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["missing"], "0 1");
    EXPECT_EQ(r.notes["directory"], "0 1");
    EXPECT_EQ(r.notes["null-out"], "-1 0x0D00 volume_table_enum 1");
    EXPECT_EQ(r.notes["null-filter"], "-1 0x0D00 volume_table_enum 1");
    EXPECT_EQ(r.notes["null-callback"], "-1 0x0D00 volume_table_enum 1");
    // No bad-argument call and no empty read reaches the callback.
    EXPECT_EQ(r.notes["calls"], "0");
    EXPECT_TRUE(r.Logged("volume_table_enum:", LOG_ERR));
    EXPECT_TRUE(r.Logged(" Bad parameters", LOG_ERR));
}

}  // namespace
