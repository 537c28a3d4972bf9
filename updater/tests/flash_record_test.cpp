// The flash record's own text: every name and path in it reads back byte for byte, whatever
// bytes it holds, and a record cut short or with any byte changed is read as damaged, so a
// run restores and settles nothing by it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "flash/flash_internal.h"
#include "flash/updater_flash.h"

namespace {

using namespace updt::test;
using updt::flash::store::ParseRecordField;
using updt::flash::store::RecordField;
using vexo::test::Result;
using vexo::test::Sandbox;

// Each text comes back as it was from one word of printable ASCII without a blank; only that
// spelling of it is taken, so no field stands for two texts.
TEST(FlashRecordField, EveryTextReadsBackAndOnlyItsOwnSpellingIsTaken) {
    std::vector<std::string> texts = {"",
                                      " ",
                                      " RedBoot",
                                      "zImage ",
                                      "RedBoot Config",
                                      "line\nend",
                                      "\r\n",
                                      "%",
                                      "%-",
                                      "%41",
                                      "100% sure",
                                      std::string("a\0b", 3),
                                      "ABCDEFGHIJKLMNOP",
                                      "\xFF\x80\x7F\x01\t",
                                      "/volume1/upd@te/b@ckup/mtd_FIS Directory"};
    for (int byte = 0; byte < 256; ++byte) texts.emplace_back(1, static_cast<char>(byte));
    for (const std::string &text : texts) {
        const std::string field = RecordField(text);
        SCOPED_TRACE(field);
        ASSERT_FALSE(field.empty());
        for (const char ch : field) {
            const auto byte = static_cast<unsigned char>(ch);
            EXPECT_TRUE(byte > ' ' && byte < 0x7F) << static_cast<unsigned>(byte);
        }
        std::string back = "unchanged";
        ASSERT_TRUE(ParseRecordField(field, &back));
        EXPECT_EQ(back, text);
    }
    EXPECT_NE(RecordField(""), RecordField("%-"));
    const struct {
        const char *field;
        const char *why;
    } refused[] = {
        {"", "the empty text is spelled %-"},
        {"a b", "a blank"},
        {"a\nb", "a line end"},
        {"\x80", "a byte outside printable ASCII"},
        {"%", "a cut escape"},
        {"%4", "a cut escape"},
        {"ab%4", "a cut escape at the end"},
        {"%4G", "not a hex digit"},
        {"%4a", "a lower-case hex digit"},
        {"%41", "a printable byte escaped"},
        {"%2D", "a printable byte escaped"},
        {"%-x", "the empty text's token with more"},
        {"x%-", "the empty text's token inside"},
    };
    for (const auto &c : refused) {
        std::string back = "unchanged";
        EXPECT_FALSE(ParseRecordField(c.field, &back)) << c.why;
        EXPECT_EQ(back, "unchanged") << c.why;
    }
}

constexpr char kRecord[] = "/.vexo/flash/record";
// A patch directory and a volume whose names hold a blank, a '%' and a line end.
constexpr char kOddPatch[] = "/volume1/upd te%\n";
constexpr char kOddVolume[] = "/vol ume%\n";

// FIS names as a directory may hold them: empty, beginning or ending with a blank, holding a
// line end, a '%' or bytes outside ASCII, and a full 16 bytes without a terminator.
std::vector<std::string> OddFisNames() {
    return {"RedBoot", "zImage", "", " lead", "trail ", "line\nend", "100% \xFF", "ABCDEFGHIJKLMNOP"};
}
// Boot images of odd names (a boot image name is a file name: never empty, never with '/').
std::vector<std::string> OddBootNames() { return {" zImage", "rd gz\n", "vendor%"}; }

bool MakeRootDir(const std::string &path) {
    return (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) && ::chmod(path.c_str(), 0755) == 0;
}

// The record a run leaves once its boot images and MTD partitions are backed up and its
// staging is named, all under odd names; "" or why it could not be made.
std::string WriteOddRecord() {
    namespace store = updt::flash::store;
    if (!MakeRootDir("/volume1") || !MakeRootDir(kOddPatch) || !MakeRootDir(kOddVolume)) {
        return "directories";
    }
    UPDTRunStateInit();
    std::snprintf(gUpdt.szPatchDir, sizeof(gUpdt.szPatchDir), "%s", kOddPatch);
    std::snprintf(gUpdt.szVolume, sizeof(gUpdt.szVolume), "%s", kOddVolume);
    if (::chdir(kOddPatch) != 0) return "chdir";
    UPDTFlashStateInit();
    std::memcpy(gImageTable, grgMtdImageTable, sizeof(grgMtdImageTable));
    gImageCount = UPDT_MTD_IMAGE_COUNT;
    for (int i = 0; i < gImageCount; ++i) {
        gImageTable[i].fNeedUpdate = std::strcmp(gImageTable[i].szName, "zImage") == 0;
    }
    vexo::test::WriteFile(std::string(kOddPatch) + "/zImage", Bytes(5, 4096));
    updt::StagingPlan plan;
    plan.volume = kOddVolume;
    plan.from = kOddPatch;
    plan.fs = "0000000100000002:803";
    plan.prepared = {"VexoUpgrade.tar.gz", "checksum.vexo", "VexoUpgradePackages"};
    plan.kept = {"VexoUpgradeIndexdb.txz"};
    if (!store::BeginStaging(plan)) return "staging";
    std::string bootDir;
    if (!store::Create() || !store::BootDir(&bootDir)) return "backup directories";
    for (const std::string &name : OddBootNames()) {
        vexo::test::WriteFile(bootDir + "/" + name, "old " + name);
        updt::flash::NoteBootBackup(name.c_str(), updt::flash::Saved::Copied);
    }
    updt::flash::NoteBootBackup("absent\nimage", updt::flash::Saved::Absent);
    if (!store::RecordBoot(gImageTable, 0)) return "boot record";
    std::vector<FIS_ENTRY> list;
    uint32_t base = 0x40000;
    for (const std::string &name : OddFisNames()) {
        FIS_ENTRY e{};
        std::memcpy(e.szName, name.data(), name.size());
        e.ulFlashBase = base;
        e.ulSize = 0x10000;
        e.ulDataLen = 0x1000;
        e.rgReserved[7] = static_cast<uint8_t>(base >> 16);
        base += 0x10000;
        list.push_back(e);
        vexo::test::WriteFile(std::string(kOddPatch) + "/b@ckup/" +
                                  updt::flash::MtdCopyName(e),
                              Bytes(base, 0x10000));
    }
    if (!store::RecordMtd(list.data(), static_cast<int>(list.size()))) return "MTD record";
    if (!store::SetStage("writing")) return "writing";
    return "";
}

// What the record read back differs in from what was written: "" when nothing does.
std::string DiffersFromWritten(const updt::flash::store::Record &r) {
    std::string out;
    std::vector<std::string> fis;
    for (const FIS_ENTRY &e : r.records) fis.push_back(updt::flash::FisName(e));
    if (fis != OddFisNames()) out += "FIS names; ";
    std::vector<std::string> boot;
    for (const auto &[name, saved] : r.boot) {
        if (saved == updt::flash::Saved::Copied) boot.push_back(name);
    }
    std::sort(boot.begin(), boot.end());
    std::vector<std::string> want = OddBootNames();
    std::sort(want.begin(), want.end());
    if (boot != want) out += "boot names; ";
    if (r.restore != std::vector<std::string>{"zImage"}) out += "restore; ";
    if (r.mtdDir != std::string(kOddPatch) + "/b@ckup") out += "mtd directory; ";
    if (r.bootDir != std::string(kOddVolume) + "/vexob@ckup") out += "boot directory; ";
    if (r.staging.volume != kOddVolume || r.staging.from != kOddPatch ||
        r.staging.fs != "0000000100000002:803" || r.staging.prepared.size() != 3 ||
        r.staging.kept != std::vector<std::string>{"VexoUpgradeIndexdb.txz"}) {
        out += "staging; ";
    }
    if (r.older || r.stage != "writing") out += "form or stage; ";
    return out;
}

// A record of FIS names with blanks, empty or with line ends, of such boot image names and
// such paths reads back as written, its copies matching it. The same record with any one
// byte changed, or cut at any length, is damaged: no run restores or settles by it, and it
// stays as it is. So is the record without its first line, as a version that knows no such
// line would meet it: a line it does not know is never passed over.
TEST(FlashRecord, ReadsBackWhatItHoldsAndKnowsWhenItIsDamaged) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(vexo::test::Fixture{}).Run([] {
        namespace store = updt::flash::store;
        const std::string made = WriteOddRecord();
        if (!made.empty()) {
            Sandbox::Note("made", made);
            return 1;
        }
        store::Record record;
        bool whole = false;
        Sandbox::Note("read", std::to_string(store::Unsettled(&record, &whole)));
        Sandbox::Note("whole", whole ? "yes" : "no");
        Sandbox::Note("differs", DiffersFromWritten(record));
        const std::string text = vexo::test::ReadFile(kRecord);
        Sandbox::Note("size", std::to_string(text.size()));
        // Each text is damaged when the store reads it as such and leaves it as it was.
        const auto damaged = [](const std::string &bytes) {
            vexo::test::WriteFile(kRecord, bytes);
            return store::State() == store::Condition::Unreadable &&
                   vexo::test::ReadFile(kRecord) == bytes;
        };
        std::string notDamaged;
        for (size_t i = 0; i < text.size(); ++i) {
            std::string changed = text;
            changed[i] = static_cast<char>(changed[i] ^ 0x01);
            if (!damaged(changed)) notDamaged += "byte " + std::to_string(i) + "; ";
            if (!damaged(text.substr(0, i))) notDamaged += "cut at " + std::to_string(i) + "; ";
        }
        if (!damaged(text.substr(text.find('\n') + 1))) notDamaged += "no first line; ";
        Sandbox::Note("not damaged", notDamaged);
        // The whole path of a run: one changed byte that still parses, and the record cut at a
        // line end, end the repair with 20 before anything is touched.
        std::string renamed = text;
        const size_t at = renamed.find("restore=zImage\n");
        if (at == std::string::npos) return 2;
        renamed[at + 13] = 'f';
        std::string repairs;
        for (const std::string &bytes :
             {renamed, text.substr(0, text.rfind('\n', text.size() - 2) + 1)}) {
            vexo::test::WriteFile(kRecord, bytes);
            UPDTRunStateInit();
            repairs += std::to_string(UPDTFlashRepair()) +
                       (vexo::test::ReadFile(kRecord) == bytes ? " kept " : " changed ");
        }
        Sandbox::Note("repairs", repairs);
        vexo::test::WriteFile(kRecord, text);
        Sandbox::Note("again", std::to_string(store::State() == store::Condition::Unsettled));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("read"), "0");
    EXPECT_EQ(r.notes.at("whole"), "yes");
    EXPECT_EQ(r.notes.at("differs"), "");
    EXPECT_EQ(r.notes.at("not damaged"), "") << "of " << r.notes.at("size") << " bytes";
    EXPECT_EQ(r.notes.at("repairs"), "20 kept 20 kept ");
    EXPECT_EQ(r.notes.at("again"), "1");
    for (const char *why : {"its checksum does not match its text",
                            "it does not end with its checksum line: cut short, or changed"}) {
        EXPECT_TRUE(r.Logged(std::string("cannot be read: the backups are kept, and nothing is "
                                         "restored or settled by it (") +
                             why + ")"))
            << r.Describe();
    }
    EXPECT_TRUE(r.Logged("the flash record /.vexo/flash/record on the system partition"))
        << r.Describe();
    EXPECT_FALSE(r.Logged("the old flash is restored")) << r.Describe();
    EXPECT_FALSE(r.Logged("the flash holds")) << r.Describe();
}

}  // namespace
