// What `make demo` shows: the progress bar frame by frame, the staged files, the FIS
// directory with the partitions' checksums before and after a run, and the last line's
// verdict.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace vexo::test {

// Draws the progress records of a run, one frame per record in the order written: the bar is
// redrawn in place within a phase and starts a new line when the phase changes, so every
// phase's last frame stays on screen however short the phase was.
class ProgressView {
public:
    // The text that shows `record` ("letter:value"); "" for anything else.
    std::string Frame(const std::string &record) {
        if (record.size() < 3 || record[1] != ':') return "";
        int value = 0;
        if (std::sscanf(record.c_str() + 2, "%d", &value) != 1) return "";
        const char letter = record[0];
        // The end record carries 0 for success: the whole run is done.
        const bool ended = (letter == 'R' || letter == 'S') && value == 0;
        const int shown = ended ? 100 : std::clamp(value, 0, 100);
        std::string bar(40, ' ');
        std::fill_n(bar.begin(), shown * 40 / 100, '#');
        char text[96];
        std::snprintf(text, sizeof text, "\r  %c %-8s [%s] %4d%%   ", letter, PhaseName(letter),
                      bar.c_str(), ended ? 100 : value);
        const bool newPhase = phase_ != 0 && letter != phase_;
        phase_ = letter;
        return (newPhase ? "\n" : "") + std::string(text);
    }

private:
    static const char *PhaseName(char letter) {
        switch (letter) {
        case 'A': return "analysis";
        case 'P': return "flash";
        case 'C': return "staging";
        case 'R':
        case 'S': return "done";
        default: return "";
        }
    }
    char phase_ = 0;
};

// The files under dir, sorted, one directory level deep: "name/" lines for directories with
// their entries indented below, sizes on the right. Names in `skip` are left out.
inline std::vector<std::string> StagedListing(const std::string &dir,
                                              const std::vector<std::string> &skip) {
    namespace fs = std::filesystem;
    const auto sorted = [](const fs::path &d) {
        std::vector<fs::directory_entry> entries(fs::directory_iterator(d), {});
        std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
            return a.path().filename() < b.path().filename();
        });
        return entries;
    };
    std::vector<std::string> lines;
    char line[160];
    for (const auto &e : sorted(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
        if (e.is_directory()) {
            lines.push_back("  " + name + "/");
            for (const auto &f : sorted(e.path())) {
                std::snprintf(line, sizeof line, "    %-30s %12ju", f.path().filename().c_str(),
                              static_cast<uintmax_t>(f.is_regular_file() ? f.file_size() : 0));
                lines.push_back(line);
            }
        } else {
            std::snprintf(line, sizeof line, "  %-32s %12ju", name.c_str(),
                          static_cast<uintmax_t>(e.file_size()));
            lines.push_back(line);
        }
    }
    return lines;
}

// One FIS record with the cksum of its partition's device ("-" when it has none).
struct FlashRow {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
    std::string cksum = "-";
};

// One table: a row per partition and field with its value before and after, "*" on the rows
// that changed; partitions in the order before, then those the run added.
inline std::string FlashTableText(const std::vector<FlashRow> &before,
                                  const std::vector<FlashRow> &after) {
    std::vector<std::string> names;
    for (const auto *rows : {&before, &after}) {
        for (const FlashRow &r : *rows) {
            if (std::find(names.begin(), names.end(), r.name) == names.end()) {
                names.push_back(r.name);
            }
        }
    }
    const auto find = [](const std::vector<FlashRow> &rows, const std::string &name) {
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](const FlashRow &r) { return r.name == name; });
        return it == rows.end() ? nullptr : &*it;
    };
    const auto hex = [](uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", v);
        return std::string(text);
    };
    std::string out;
    char line[128];
    std::snprintf(line, sizeof line, "  %-16s %-9s %-12s %s\n", "partition", "field", "before",
                  "after");
    out += line;
    for (const std::string &name : names) {
        const FlashRow *b = find(before, name), *a = find(after, name);
        const std::pair<const char *, std::string> fields[][2] = {
            {{"base", b ? hex(b->base) : "-"}, {"base", a ? hex(a->base) : "-"}},
            {{"size", b ? hex(b->size) : "-"}, {"size", a ? hex(a->size) : "-"}},
            {{"data len", b ? hex(b->length) : "-"}, {"data len", a ? hex(a->length) : "-"}},
            {{"cksum", b ? b->cksum : "-"}, {"cksum", a ? a->cksum : "-"}},
        };
        bool first = true;
        for (const auto &f : fields) {
            const bool changed = f[0].second != f[1].second;
            std::snprintf(line, sizeof line, "%c %-16s %-9s %-12s %s\n", changed ? '*' : ' ',
                          first ? name.c_str() : "", f[0].first, f[0].second.c_str(),
                          f[1].second.c_str());
            out += line;
            first = false;
        }
    }
    out += "(* changed)\n";
    return out;
}

// The demo's last line: the run's exit status and what it means (the table of exit
// statuses in README.md); verified is the staged archive's checksum check (0: it holds).
inline std::string RunVerdict(int status, int verified) {
    struct Meaning {
        int status;
        const char *text;
    };
    static constexpr Meaning kMeanings[] = {
        {1, "the run could not open its working directory"},
        {2, "the run could not return to its working directory"},
        {3, "the run could not use the patch directory (change into it, name it, or it or a "
            "file in it is not root's own)"},
        {4, "another update run holds the run lock"},
        {5, "mounting the system partition on /tmpRoot failed"},
        {6, "the installed system's VERSION is unreadable or invalid"},
        {7, "the patch's VERSION is unreadable or invalid"},
        {8, "the installed system's model identity is unreadable"},
        {9, "the patch's model identity is unreadable"},
        {10, "the patch's build is not newer than the system's"},
        {12, "the patch is for another model"},
        {13, "the system's or the patch's major version is below 2"},
        {15, "the backup of the old boot images or MTD partitions failed"},
        {16, "the system partition or the data volumes are too small, or installing the boot "
             "images failed"},
        {18, "reading the FIS directory failed"},
        {19, "the boot-loader script could not start, or taking stock of the boot images or "
             "planning the MTD update failed"},
        {20, "an intermediate update is required first, writing the new MTD partitions "
             "failed, or an earlier run's MTD backup record is unreadable"},
        {21, "the boot partition or the boot images failed (lock, mount, release, "
             "verification), or no memory for the FIS directory"},
        {23, "the kernel refused the MTD driver buffer"},
        {26, "staging the system archive on the data volume failed"},
        {61, "the recovery copy of the boot images failed on a dual-head model"},
        {255, "an invalid option"},
    };
    if (status < 0) return "demo: the update run did not exit by itself (killed, or not started)";
    std::string line = "demo: the update run exited with " + std::to_string(status) + ": ";
    if (status == 0) {
        if (verified == 0) {
            return line + "the update succeeded; the system is staged for the next boot";
        }
        return line + "the run reported success, but the staged archive does not verify "
                      "(code " + std::to_string(verified) + ")";
    }
    for (const Meaning &m : kMeanings) {
        if (m.status == status) return line + "the update failed: " + m.text;
    }
    return line + "the update failed";
}

}  // namespace vexo::test
