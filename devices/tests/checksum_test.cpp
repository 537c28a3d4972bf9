// The checksum file: samples on real files, and whole verifications inside the appliance
// sandbox, where /usr/bin/cksum takes the appliance's "-o 3" and gives the CRC of the
// system's real cksum program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::ReadFile;
using vexo::test::Result;
using vexo::test::Sandbox;
using vexo::test::ScratchDir;
using vexo::test::WriteFile;

// ---- Helpers -------------------------------------------------------------------------------

std::string Hex(int code) {
    // Formats a code as "0x" and at least four uppercase hex digits, so 0 gives "0x0000" and
    // 0x3800 gives "0x3800"; the sandbox notes are compared as these strings.
    char text[16];
    snprintf(text, sizeof(text), "0x%04X", static_cast<unsigned>(code));
    return text;
}

// One call's outcome: offset goes in as the offset field to sample from and comes back as the
// offset actually sampled; rc stays -1 only if the call is never made.
struct Sample {
    int rc = -1;
    int offset = 0;
    int sum = 0;
    int size = 0;
};

// The offset is passed by address so the call can replace the given field with the sampled offset.
Sample TakeSample(const std::string &path, int offset) {
    Sample s;
    s.offset = offset;
    s.rc = VEXOChecksumSample(path.c_str(), &s.offset, &s.sum, &s.size);
    return s;
}

// Reference sum of up to four bytes from offset, stopping at the end of the string; "ABCDEFGHIJ"
// at offset 2 gives 67+68+69+70 = 274. Bytes are read unsigned so 0xFF adds 255, not -1.
int ByteSum(const std::string &bytes, int offset) {
    int sum = 0;
    for (int i = offset; i < offset + 4 && i < static_cast<int>(bytes.size()); ++i) {
        sum += static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    }
    return sum;
}

// ---- Samples -------------------------------------------------------------------------------

TEST(ChecksumSample, ObjectsThatAreNeverReadTakeFixedSamples) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(dir / "empty", ""));
    std::string block;
    // Uses the first block device node found on this host; with none, block stays empty and its
    // case is skipped.
    for (const char *candidate : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1"}) {
        struct stat st {};
        if (lstat(candidate, &st) == 0 && S_ISBLK(st.st_mode)) {
            block = candidate;
            break;
        }
    }
    struct Case {
        std::string name, path;
        int offset, sum;
    } cases[] = {
        {"character device", "/dev/null", 130, 1814},
        {"FIFO", dir / "fifo", 51, 1824},
        {"empty regular file", dir / "empty", 0, 2767},
        {"block device", block, 117, 2552},
    };
    for (const Case &c : cases) {
        if (c.path.empty()) {
            continue;  // no block device node on this machine; the sandbox test has one
        }
        // A random draw (-1), zero and a field far past the end must all give the same fixed
        // offset and sum, with size 0.
        for (int given : {-1, 0, 500}) {
            const Sample s = TakeSample(c.path, given);
            EXPECT_EQ(s.rc, 0) << c.name;
            EXPECT_EQ(s.offset, c.offset) << c.name << " given " << given;
            EXPECT_EQ(s.sum, c.sum) << c.name;
            EXPECT_EQ(s.size, 0) << c.name;
        }
    }
}

TEST(ChecksumSample, OffsetsAreKeptFourBytesFromTheEnd) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Given offset fields (offset + size) and the offset actually sampled.
    struct Case {
        // field is what a line records (offset + size); offset is where the sample must land. In a
        // ten-byte file, field 19 means offset 9, whose four bytes run past the end, so it lands
        // at 5; field 16 means offset 6, which reads bytes 6 to 9 and stays.
        const char *name;
        std::string bytes;
        int field, offset;
    } cases[] = {
        {"inside", "ABCDEFGHIJ", 10 + 2, 2},
        {"last byte moves back four", "ABCDEFGHIJ", 10 + 9, 5},
        {"three from the end moves back four", "ABCDEFGHIJ", 10 + 7, 3},
        {"four from the end stays", "ABCDEFGHIJ", 10 + 6, 6},
        {"small offset near the end of a small file", "ABCDE", 5 + 2, 1},
        {"two-byte file", "\x01\xFE", 2 + 1, 0},
        {"one-byte file", "\x7F", 1 + 0, 0},
        {"high bytes count unsigned", std::string("\xFF\xFF\xFF\xFF\xFF", 5), 5 + 0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(WriteFile(dir / "f", c.bytes));
        const Sample s = TakeSample(dir / "f", c.field);
        EXPECT_EQ(s.rc, 0) << c.name;
        EXPECT_EQ(s.offset, c.offset) << c.name;
        EXPECT_EQ(s.size, static_cast<int>(c.bytes.size())) << c.name;
        // Short files sum fewer than four bytes: the one-byte file sums 0x7F alone, and the five
        // 0xFF bytes at offset 0 sum to 4 * 255 = 1020.
        EXPECT_EQ(s.sum, ByteSum(c.bytes, c.offset)) << c.name;
        // A line records offset + size; reading it back samples the same place.
        const Sample again = TakeSample(dir / "f", s.offset + s.size);
        EXPECT_EQ(again.offset, s.offset) << c.name;
        EXPECT_EQ(again.sum, s.sum) << c.name;
    }
}

TEST(ChecksumSample, RandomOffsetsLieWhereFourBytesCanBeRead) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string bytes = "0123456789";
    ASSERT_TRUE(WriteFile(dir / "ten", bytes));
    std::map<int, int> seen;
    for (int i = 0; i < 200; ++i) {
        // With -1 the offset is drawn at random; in a ten-byte file it must lie in 0..6 so that
        // four bytes can be read.
        const Sample s = TakeSample(dir / "ten", -1);
        ASSERT_EQ(s.rc, 0);
        ASSERT_GE(s.offset, 0);
        ASSERT_LE(s.offset, 6);
        EXPECT_EQ(s.sum, ByteSum(bytes, s.offset));
        ++seen[s.offset];
    }
    // Over 200 draws, more than three distinct offsets must appear.
    EXPECT_GT(seen.size(), 3u) << "the offset is not drawn at random";
}

TEST(ChecksumSample, LinksAreSampledByTheirSizeAndNeverFollowed) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteFile(dir / "target", "some content here"));
    const std::string target = dir / "target";
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    // The link's size is the length of the target path it stores, not the target file's size.
    const int linkSize = static_cast<int>(target.size());
    const Sample s = TakeSample(dir / "link", linkSize + 5);
    EXPECT_EQ(s.rc, 0);
    // Field linkSize + 5 leaves offset 5, and for a link the expected sum equals that offset, so
    // the target's content plays no part.
    EXPECT_EQ(s.offset, 5);
    EXPECT_EQ(s.sum, 5);
    EXPECT_EQ(s.size, linkSize);
    // A link's offset is not moved back: its size is all it has.
    const Sample end = TakeSample(dir / "link", linkSize + linkSize - 1);
    EXPECT_EQ(end.offset, linkSize - 1);
    EXPECT_EQ(end.sum, linkSize - 1);
}

// Two files keep trading places at the name while it is sampled: each sample is one file's
// size with that same file's bytes, or a failure, never a mix of the two.
TEST(ChecksumSample, AFileSwappedAtTheNameNeverMixesTwoFiles) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string small(10, 'A'), large(20, 'B');
    ASSERT_TRUE(WriteFile(dir / "f", small));
    ASSERT_TRUE(WriteFile(dir / "g", large));
    std::atomic<bool> stop{false};
    // Exchanges the two names atomically without pause until stop is set, so the sampler keeps
    // meeting either file under "f".
    std::thread swapper([&] {
        const std::string f = dir / "f", g = dir / "g";
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, g.c_str(), RENAME_EXCHANGE);
        }
    });
    constexpr int kSamples = 50000;
    int mixed = 0, sampled = 0;
    for (int i = 0; i < kSamples; ++i) {
        const Sample s = TakeSample(dir / "f", -1);
        // Failed samples are allowed and skipped; only successful ones must be whole.
        if (s.rc != 0) continue;
        ++sampled;
        // Both files repeat a single byte, so any four-byte window sums to 4 * 65 = 260 for the
        // ten-byte file or 4 * 66 = 264 for the twenty-byte one. Size 10 with sum 264 would be a
        // mix.
        const bool whole = (s.size == 10 && s.sum == 4 * 'A') || (s.size == 20 && s.sum == 4 * 'B');
        mixed += whole ? 0 : 1;
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(mixed, 0) << "samples mixing two files, of " << kSamples;
    // At least one sample has to succeed, or the mix count of zero would prove nothing.
    EXPECT_GT(sampled, 0);
}

TEST(ChecksumSample, Failures) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteFile(dir / "f", "0123456789"));
    // A name that does not exist gives its own code, different from every other failure below.
    EXPECT_EQ(TakeSample(dir / "missing", -1).rc, 0x2700);
    // An offset field below the size leaves a negative offset.
    EXPECT_EQ(TakeSample(dir / "f", 9).rc, 0x3200);
    EXPECT_EQ(TakeSample(dir / "f", 0).rc, 0x3200);
    // A directory cannot give its bytes.
    EXPECT_EQ(TakeSample(dir / "", -1).rc, 0x0A00);
    int offset = -1, sum = 0, size = 0;
    // A null path and a null offset pointer give the same code.
    EXPECT_EQ(VEXOChecksumSample(nullptr, &offset, &sum, &size), 0x0D00);
    EXPECT_EQ(VEXOChecksumSample((dir / "f").c_str(), nullptr, &sum, &size), 0x0D00);
}

TEST(ChecksumVerify, NeedsADirectoryName) {
    // A null and an empty directory name are refused alike.
    EXPECT_EQ(VEXOChecksumVerify(nullptr), 0x3100);
    EXPECT_EQ(VEXOChecksumVerify(""), 0x3100);
}

// ---- Verification in the sandbox -----------------------------------------------------------

// Inside a scenario: the line the update engine's writer makes for dir/name.
std::string WriterLine(const std::string &dir, const std::string &name) {
    // Saves the working directory, then enters dir so that cksum is given the bare name and the
    // line carries only that name. Every failure returns "", which callers treat as a failed step.
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr || chdir(dir.c_str()) != 0) {
        return "";
    }
    // Runs cksum with "-o 3" and the name as separate arguments; the list ends with nullptr.
    FILE *out = KOVACProcPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str(), nullptr);
    char line[512] = "";
    const bool read = out != nullptr && fgets(line, sizeof(line), out) != nullptr;
    // The line counts only if cksum exited with status 0; a failed open gives -1 here.
    const int status = out != nullptr ? KOVACProcPclose(out) : -1;
    // The old directory is restored before anything else is checked, so a failed read does not
    // leave the process in dir.
    if (chdir(cwd) != 0 || !read || status != 0) {
        return "";
    }
    line[strcspn(line, "\n")] = '\0';
    int offset = -1, sum = 0, size = 0;
    // Samples the same file with -1, so the offset is drawn at random as the writer would draw it.
    if (VEXOChecksumSample((dir + "/" + name).c_str(), &offset, &sum, &size) != 0) {
        return "";
    }
    char text[700];
    // Appends two fields to cksum's three: the offset field (offset + size) and the sum. A file of
    // size 10 sampled at 3 with sum 274 gets "... 13 274". The buffer leaves room for a full
    // 511-byte cksum line and both numbers.
    snprintf(text, sizeof(text), "%s %ld %ld\n", line, static_cast<long>(size) + offset,
             static_cast<long>(sum));
    return text;
}

std::string RandomBytes(size_t n, unsigned seed) {
    // Deterministic pseudo-random bytes: the same n and seed always give the same content. Each
    // byte is bits 16 to 23 of the running state.
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

TEST(ChecksumVerify, WriterLinesVerifyAndAChangedByteFailsOnItsFile) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    vexo::test::StandInCksum(fx);
    // Three files of different sizes, and /tmp is collected so its entries can be checked after
    // the run.
    fx.File("/patch/zImage", RandomBytes(300000, 1))
        .File("/patch/rd.gz", RandomBytes(77777, 2))
        .File("/patch/vendor", RandomBytes(4096, 3))
        .Collect("/tmp");
    // Each failing step returns its own code (10, 11, 12), so a failure shows in the result which
    // step broke.
    const Result r = Sandbox(fx).Run([] {
        std::string list;
        for (const char *name : {"zImage", "rd.gz", "vendor"}) {
            const std::string line = WriterLine("/patch", name);
            if (line.empty()) {
                return 10;
            }
            list += line;
        }
        if (!WriteFile("/patch/checksum.vexo", list)) {
            return 11;
        }
        Sandbox::Note("list", list);
        Sandbox::Note("intact", Hex(VEXOChecksumVerify("/patch")));
        // One byte of the middle file, away from any sample position the line recorded.
        std::string bytes = ReadFile("/patch/rd.gz");
        const size_t at = bytes.size() / 2;
        // Flips only the lowest bit; size and name stay the same, so the line's checksum is all
        // that can catch the change.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        if (!WriteFile("/patch/rd.gz", bytes)) {
            return 12;
        }
        Sandbox::Note("changed", Hex(VEXOChecksumVerify("/patch")));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("intact"), "0x0000") << r.notes.at("list");
    EXPECT_EQ(r.notes.at("changed"), "0x3800") << r.notes.at("list");
    // The reference texts were private scratch files: no name is left in /tmp, but for the
    // way to a checkout that lies there.
    std::vector<std::string> carried;
    // Takes the first path part under /tmp/ of each carried tree: "/tmp/build/x" gives "build".
    // With no further slash, find returns npos and the whole rest is kept.
    for (const std::string &tree : fx.carry) {
        if (tree.rfind("/tmp/", 0) == 0) carried.push_back(tree.substr(5, tree.find('/', 5) - 5));
    }
    std::sort(carried.begin(), carried.end());
    carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
    // After sorting and removing duplicates, /tmp must hold exactly these names, so verification
    // left none of its own behind.
    EXPECT_EQ(r.File("/tmp").entries, carried) << r.Describe();
}

// One checksum file and the expected results, without and with the trailer required.
struct ListCase {
    const char *name;
    std::string text;  // {A}, {B} ...: the writer's line of that file, without its line feed
    // loose is the expected code with flag 0 passed to VEXOChecksumFileVerify, and strict the code
    // with flag 1.
    int loose, strict;
};

// Expands {X} to the writer line of X, {X:4} to its first four fields, {T:X,Y} to the
// trailer of those lines and {N:X,Y} to its three totals alone, {F:X:n=v} to X's line with
// field n replaced by v.
std::string Expand(const std::string &tmpl, const std::map<std::string, std::string> &lines) {
    // Splits on single blanks, so two blanks in a row make an empty field. Fields are cksum's
    // checksum, size and name, then the offset field and the sum.
    auto fields = [](const std::string &line) {
        std::vector<std::string> out;
        size_t p = 0;
        while (p < line.size()) {
            const size_t e = line.find(' ', p);
            out.push_back(line.substr(p, e == std::string::npos ? std::string::npos : e - p));
            p = e == std::string::npos ? line.size() : e + 1;
        }
        return out;
    };
    std::string out;
    size_t p = 0;
    while (p < tmpl.size()) {
        const size_t open = tmpl.find('{', p);
        if (open == std::string::npos) {
            out += tmpl.substr(p);
            break;
        }
        out += tmpl.substr(p, open - p);
        const size_t close = tmpl.find('}', open);
        // The key is the text between the braces, and scanning resumes after the closing brace.
        const std::string key = tmpl.substr(open + 1, close - open - 1);
        p = close + 1;
        if (key.rfind("T:", 0) == 0 || key.rfind("N:", 0) == 0) {
            uint32_t size = 0, offset = 0, sum = 0;
            // Letters sit at every second position after the prefix, so "T:A,B" reads A at 2 and B
            // at 4. Size, offset field and sum are summed in uint32_t, which wraps at 2^32.
            for (size_t q = 2; q < key.size(); q += 2) {
                const std::vector<std::string> f = fields(lines.at(key.substr(q, 1)));
                size += static_cast<uint32_t>(std::stoul(f[1]));
                offset += static_cast<uint32_t>(std::stoul(f[3]));
                sum += static_cast<uint32_t>(std::stoul(f[4]));
            }
            // T gives the whole trailer line; N gives only the three totals, so a case can write
            // its own prefix, as in "#  \tVexocksum {N:A}".
            out += (key[0] == 'T' ? "#Vexocksum " : "") + std::to_string(size) + " " +
                   std::to_string(offset) + " " + std::to_string(sum);
        } else if (key.rfind("F:", 0) == 0) {
            std::vector<std::string> f = fields(lines.at(key.substr(2, 1)));
            // key[4] is the one-based field number and the replacement starts at key[6]:
            // "F:B:5=9999" replaces f[4], the sum.
            f[static_cast<size_t>(key[4] - '1')] = key.substr(6);
            for (size_t i = 0; i < f.size(); ++i) {
                out += (i ? " " : "") + f[i];
            }
        } else if (key.size() == 3 && key[1] == ':') {
            const std::vector<std::string> f = fields(lines.at(key.substr(0, 1)));
            for (size_t i = 0; i < 4; ++i) {
                out += (i ? " " : "") + f[i];
            }
        } else {
            // A plain key is the whole stored line; a key with no stored line throws through at().
            out += lines.at(key);
        }
    }
    return out;
}

TEST(ChecksumVerify, LinesTrailersAndBadInput) {
    VEXO_REQUIRE_SANDBOX();
    // Longer than a 255-character file name can be.
    const std::string longName(300, 'n');
    const std::vector<ListCase> cases = {
        {"two entries, no trailer", "{A}\n{B}\n", 0, 0x3800},
        {"two entries and their trailer", "{A}\n{B}\n{T:A,B}\n", 0, 0},
        {"trailer with blanks after the hash", "{A}\n#  \tVexocksum {N:A}\n", 0, 0},
        {"trailer total wrong", "{A}\n{B}\n#Vexocksum 1 2 3\n", 0x3800, 0x3800},
        {"trailer missing a total", "{A}\n#Vexocksum 1 2\n", 0x3800, 0x3800},
        {"trailer with another keyword", "{A}\n#VexoCksum 0 0 0\n", 0x3800, 0x3800},
        {"trailer only", "#Vexocksum 0 0 0\n", 0x3800, 0x3800},
        {"lines after the trailer are not read", "{A}\n{T:A}\nnot a line at all\n", 0, 0},
        {"comment before the entries", "# by hand\n{A}\n", 0x3800, 0x3800},
        {"empty line first", "\n{A}\n", 0x3800, 0x3800},
        {"empty line between entries", "{A}\n\n{B}\n", 0x3800, 0x3800},
        {"empty checksum file", "", 0x3800, 0x3800},
        {"last line without line feed", "{A}\n{B}", 0, 0x3800},
        {"blanks and tabs", " \t{A}\n", 0, 0x3800},
        {"text after the fifth field", "{A} and more\n", 0, 0x3800},
        {"carriage return before the line feed", "{A}\r\n", 0, 0x3800},
        {"empty file", "{E}\n{T:E}\n", 0, 0},
        {"two-byte file", "{W}\n", 0, 0x3800},
        {"missing fifth field", "{A:4}\n", 0x3800, 0x3800},
        {"size not a number", "{F:A:2=size}\n", 0x3800, 0x3800},
        {"sum not a number", "{F:A:5=sum}\n", 0x3800, 0x3800},
        {"offset not a number", "{F:A:4=offset}\n", 0x3200, 0x3200},
        {"size one more", "{F:B:2=77778}\n", 0x3800, 0x3800},
        {"checksum wrong", "{F:B:1=12345}\n", 0x3800, 0x3800},
        {"sum wrong", "{F:B:5=9999}\n", 0x3800, 0x3800},
        {"second entry wrong", "{A}\n{F:B:5=9999}\n", 0x3800, 0x3800},
        {"no such file", "{F:A:3=nothing}\n", 0x2700, 0x2700},
        {"name over 255 characters", "{F:A:3=" + longName + "}\n", 0x2700, 0x2700},
        {"name with a blank", "{S}\n", 0x2700, 0x2700},
        // cksum sums a directory as empty; its size then leaves the offset negative.
        {"directory", "0 0 sub 0 2767\n", 0x3200, 0x3200},
        {"symbolic link", "{L}\n", 0, 0x3800},
        {"symbolic link, wrong size", "{F:L:2=3}\n", 0x3800, 0x3800},
        {"block device", "0 0 blk 117 2552\n", 0, 0x3800},
        {"character device", "0 0 chr 130 1814\n", 0, 0x3800},
        {"FIFO", "0 0 fifo 51 1824\n{T:P}\n", 0, 0},
        {"device with a checksum", "7 0 blk 117 2552\n", 0x3800, 0x3800},
        {"line over 511 characters", "{A} " + std::string(600, 'x') + "\n", 0x3800, 0x3800},
    };

    Fixture fx;
    vexo::test::StandInCksum(fx);
    fx.File("/src/A", RandomBytes(65536, 7))
        .File("/src/B", RandomBytes(77777, 8))
        .File("/src/E", "")
        .File("/src/W", "\x10\x20")
        .File("/src/my file", "spaces in the name")
        .Dir("/src/sub")
        .Node("/src/blk", S_IFBLK | 0600, 7, 0)
        .Node("/src/chr", S_IFCHR | 0600, 1, 3);
    const Result r = Sandbox(fx).Run([&cases] {
        // The FIFO and the link are made inside the run. The link stores "A", which gives it size
        // 1.
        if (mkfifo("/src/fifo", 0600) != 0 || symlink("A", "/src/L") != 0) {
            return 10;
        }
        std::map<std::string, std::string> lines;
        for (const auto &[key, name] : std::map<std::string, std::string>{
                 {"A", "A"}, {"B", "B"}, {"E", "E"}, {"W", "W"}, {"S", "my file"}}) {
            lines[key] = WriterLine("/src", name);
            if (lines[key].empty()) {
                return 11;
            }
            // Drops the line feed, since the case texts place line feeds themselves.
            lines[key].pop_back();
        }
        // The link's size is 1 ("A"): offset field 1 + 3 samples offset 3, its own sum.
        lines["L"] = "0 1 L 4 3";
        // The FIFO's line uses the fixed offset and sum a FIFO always samples, with no checksum
        // and size 0.
        lines["P"] = "0 0 fifo 51 1824";
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string dir = "/case" + std::to_string(i);
            // Each case gets its own copy of /src, so one case's list and files cannot affect
            // another's.
            if (system(("cp -a /src " + dir).c_str()) != 0) {
                return 14;
            }
            if (!WriteFile(dir + "/checksum.vexo", Expand(cases[i].text, lines))) {
                return 15;
            }
            // The same list is verified without and with the trailer required, and both codes are
            // recorded.
            Sandbox::Note(cases[i].name, Hex(VEXOChecksumFileVerify(dir.c_str(), 0)) + " " +
                                             Hex(VEXOChecksumFileVerify(dir.c_str(), 1)));
        }
        // /src itself never gets a checksum.vexo, so this is the result for a directory with no
        // list.
        Sandbox::Note("missing list", Hex(VEXOChecksumVerify("/src")));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const ListCase &c : cases) {
        const auto it = r.notes.find(c.name);
        ASSERT_NE(it, r.notes.end()) << c.name;
        EXPECT_EQ(it->second, Hex(c.loose) + " " + Hex(c.strict)) << c.name;
    }
    EXPECT_EQ(r.notes.at("missing list"), "0x0900");
}

// The verifier's scratch data has no name: nothing planted at the old fixed name changes a
// result or is touched; the public compare reads that name only as root's own file.
TEST(ChecksumVerify, NothingPlantedAtTheScratchNameIsMet) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        std::function<void(Fixture &)> plant;
        // compare defaults to the code for a name that is not accepted as a reference text.
        // plantedText stays null where the planted file's content is not checked.
        const char *compare = "0x0900";     // VEXOChecksumCksumCompare("1", "1") afterwards
        const char *plantedText = nullptr;  // the planted file's text, left as it was
    } cases[] = {
        {"root's own reference text",
         [](Fixture &fx) { fx.File("/tmp/cksum.tmp", "1 1\n", 0600); }, "0x0000", "1 1\n"},
        {"link to a file", [](Fixture &fx) { fx.Link("/tmp/cksum.tmp", "/etc/precious"); }},
        {"dangling link", [](Fixture &fx) { fx.Link("/tmp/cksum.tmp", "/etc/created"); }},
        {"another user's file",
         [](Fixture &fx) { fx.File("/tmp/cksum.tmp", "1 1\n", 0666, 1000, 1000); }, "0x0900",
         "1 1\n"},
        {"a FIFO",
         [](Fixture &fx) {
             // The FIFO is made at run time through prepare rather than as a fixture file; if
             // mkfifo fails, the case aborts with an exception.
             fx.prepare = [] {
                 if (mkfifo("/tmp/cksum.tmp", 0666) != 0) {
                     throw std::runtime_error("mkfifo /tmp/cksum.tmp");
                 }
             };
         }},
        // A second name of one of root's own files: the rewrite would land in that file.
        {"hard link to a file of root's",
         [](Fixture &fx) {
             fx.prepare = [] {
                 // Gives the name a second link to /tmp/precious, which the fixture creates below,
                 // so writing through the name would alter that file.
                 if (link("/tmp/precious", "/tmp/cksum.tmp") != 0) {
                     throw std::runtime_error("link /tmp/cksum.tmp");
                 }
             };
         }},
    };
    for (const Case &c : cases) {
        Fixture fx;
        vexo::test::StandInCksum(fx);
        fx.File("/etc/precious", "keep me\n").File("/patch/A", "abcdefgh");
        fx.File("/tmp/precious", "keep me\n");
        // Collects every name a write could reach, so after the run the test can check that none
        // changed or appeared.
        fx.Collect("/etc/precious").Collect("/etc/created").Collect("/tmp/cksum.tmp");
        fx.Collect("/tmp/precious");
        c.plant(fx);
        const Result r = Sandbox(fx).Run([] {
            const std::string line = WriterLine("/patch", "A");
            if (line.empty() || !WriteFile("/patch/checksum.vexo", line)) {
                return 10;
            }
            Sandbox::Note("result", Hex(VEXOChecksumVerify("/patch")));
            Sandbox::Note("compare", Hex(VEXOChecksumCksumCompare("1", "1")));
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        // Whatever was planted, verifying the intact list must succeed.
        EXPECT_EQ(r.notes.at("result"), "0x0000") << c.name;
        // Only root's own file with one name is a reference text, however the others read.
        EXPECT_EQ(r.notes.at("compare"), c.compare) << c.name;
        EXPECT_EQ(r.File("/etc/precious").content, "keep me\n") << c.name;
        EXPECT_EQ(r.File("/tmp/precious").content, "keep me\n") << c.name;
        // A dangling link's target must not come into being.
        EXPECT_FALSE(r.File("/etc/created").exists()) << c.name;
        if (c.plantedText != nullptr) {
            EXPECT_EQ(r.File("/tmp/cksum.tmp").content, c.plantedText) << c.name;
        }
    }
}

}  // namespace
