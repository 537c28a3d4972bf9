// What `make demo` shows: every progress record in order with a line per phase, the staged
// files sorted, the FIS table within 100 columns with what changed marked, and its usage.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_demo_view.hpp"
#include "vexo_test_support.hpp"

namespace {

using vexo::test::FlashRow;
using vexo::test::FlashTableText;
using vexo::test::ProgressView;
using vexo::test::StagedListing;

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each screen line as the frames drawn on it: "letter percent" per frame, in order.
std::vector<std::string> FramesPerLine(const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &line : Lines(text)) {
        std::string frames;
        std::istringstream in(line);
        for (std::string frame; std::getline(in, frame, '\r');) {
            char letter = 0;
            char phase[16] = {};
            char bar[64] = {};
            int percent = -1;
            if (std::sscanf(frame.c_str(), " %c %15s [%63[# ]] %d%%", &letter, phase, bar,
                            &percent) == 4) {
                frames += (frames.empty() ? "" : " ") + std::string(1, letter) +
                          std::to_string(percent);
            }
        }
        out.push_back(frames);
    }
    return out;
}

TEST(DemoProgress, EveryRecordInOrderWithALinePerPhase) {
    struct Case {
        const char *name;
        std::vector<std::string> records;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a flash run: the short flash phase keeps its line",
         {"A:0", "A:40", "P:0", "P:100", "C:20", "C:100", "R:0"},
         {"A0 A40", "P0 P100", "C20 C100", "R100"}},
        {"a failed run ends on its code", {"A:0", "A:30", "R:21"}, {"A0 A30", "R21"}},
        {"what is not a record draws nothing", {"A:10", "", "A", "A:x", "A:20"}, {"A10 A20"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgressView view;
        std::string screen;
        for (const std::string &record : c.records) screen += view.Frame(record);
        EXPECT_EQ(FramesPerLine(screen), c.lines) << screen;
    }
    ProgressView view;
    const std::string half = view.Frame("P:50");
    EXPECT_NE(half.find("[" + std::string(20, '#') + std::string(20, ' ') + "]"), std::string::npos)
        << half;
}

TEST(DemoStagedFiles, SortedWithDirectoriesOneLevelDeep) {
    vexo::test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    namespace fs = std::filesystem;
    for (const char *name : {"zeta", "alpha", "packages/Tool.spk", "packages/Bar.spk", "mid",
                             "lost+found/x"}) {
        fs::create_directories((fs::path(dir.path()) / name).parent_path());
        ASSERT_TRUE(vexo::test::WriteFile(dir.path() + "/" + name,
                                          std::string(std::strlen(name), 'x')));
    }
    std::vector<std::string> names;
    for (const std::string &line : StagedListing(dir.path(), {"lost+found"})) {
        std::istringstream words(line);
        std::string name, size;
        words >> name >> size;
        names.push_back(line.substr(0, line.find(name)) + name + (size.empty() ? "" : " " + size));
    }
    const std::vector<std::string> expected = {"  alpha 5",          "  mid 3",
                                               "  packages/",        "    Bar.spk 16",
                                               "    Tool.spk 17",    "  zeta 4"};
    EXPECT_EQ(names, expected);
}

TEST(DemoFlashTable, BeforeAndAfterPerFieldWithinOneHundredColumns) {
    const std::vector<FlashRow> before = {
        {"RedBoot", 0x0, 0x40000, 0x21000, "1111111111"},
        {"zImage", 0x40000, 0x300000, 0x180000, "2222222222"},
        {"FIS directory", 0x7F0000, 0x10000, 0x1000, "-"},
        {"old.partition.name", 0x400000, 0x10000, 0x10000, "3333"},
    };
    const std::vector<FlashRow> after = {
        {"RedBoot", 0x0, 0x40000, 0x21000, "1111111111"},
        {"zImage", 0x40000, 0x340000, 0x310001, "4444444444"},
        {"FIS directory", 0x7F0000, 0x10000, 0x1000, "-"},
        {"rd.gz", 0x380000, 0x200000, 0x180000, "5555"},
    };
    const std::vector<std::string> lines = Lines(FlashTableText(before, after));
    for (const std::string &line : lines) EXPECT_LE(line.size(), 100u) << line;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  partition        field     before       after");
    const auto row = [&](const std::string &partition, const std::string &field) {
        // The partition's name stands on its first row only.
        bool in = false;
        for (const std::string &line : lines) {
            if (line.size() > 2 && line[2] != ' ') {
                in = line.compare(2, partition.size() + 1, partition + " ") == 0;
            }
            if (in && line.compare(19, field.size() + 1, field + " ") == 0) return line;
        }
        return std::string("(no row)");
    };
    struct Case {
        std::string partition, field;
        char mark;
        std::string before, after;
    };
    const Case cases[] = {
        {"RedBoot", "base", ' ', "0x00000000", "0x00000000"},
        {"RedBoot", "cksum", ' ', "1111111111", "1111111111"},
        {"zImage", "base", ' ', "0x00040000", "0x00040000"},
        {"zImage", "size", '*', "0x00300000", "0x00340000"},
        {"zImage", "data len", '*', "0x00180000", "0x00310001"},
        {"zImage", "cksum", '*', "2222222222", "4444444444"},
        {"FIS directory", "cksum", ' ', "-", "-"},
        {"old.partition.name", "size", '*', "0x00010000", "-"},
        {"rd.gz", "base", '*', "-", "0x00380000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.partition + " " + c.field);
        const std::string line = row(c.partition, c.field);
        ASSERT_NE(line, "(no row)");
        EXPECT_EQ(line[0], c.mark) << line;
        std::istringstream words(line.substr(29));
        std::string b, a;
        words >> b >> a;
        EXPECT_EQ(b, c.before) << line;
        EXPECT_EQ(a, c.after) << line;
    }
    EXPECT_EQ(lines.back(), "(* changed)");
}

#ifdef VEXO_DEMO_PROGRAM
TEST(DemoUsage, HelpPrintsTheUsageInsteadOfRunning) {
    struct Case {
        const char *args;
        int exit_code;
        bool usage_on_stdout;
    };
    const Case cases[] = {{"--help", 0, true}, {"-h", 0, true}, {"--flash-twice", 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string command = std::string(VEXO_DEMO_PROGRAM) + " " + c.args + " 2>/dev/null";
        FILE *p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int status = ::pclose(p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_EQ(out.rfind("usage: updater_demo", 0) == 0, c.usage_on_stdout) << out;
        EXPECT_EQ(out.find("Preparing"), std::string::npos) << out;
    }
}
#endif

}  // namespace
