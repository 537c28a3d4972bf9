// The MTD machine's flash as shipped and a sample patch's flash images, shared by the flash
// step's tests, its benchmark, the appliance kit and `make demo`; the boot images of a USB or
// eMMC boot partition with their checksum files; and the FIS directory with the partitions'
// checksums that the demo shows before and after a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "vexo_demo_view.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace vexo::test {

using vexo::flashsim::FlashLayout;
using vexo::flashsim::Simulator;

// Deterministic bytes: the same seed gives the same image.
inline std::string PatternBytes(uint32_t seed, size_t n) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// The appliance's flash as shipped: each partition holds an image of its data length.
inline FlashLayout ShippedFlash() {
    FlashLayout l = FlashLayout::Standard();
    l.strict = true;
    const size_t lengths[] = {0x21000, 0x180000, 0x200000, 0x9000, 0x1000};
    for (size_t i = 0; i < 5; ++i) {
        const std::string b = PatternBytes(static_cast<uint32_t>(i + 1), lengths[i]);
        l.partitions[i].content.assign(b.begin(), b.end());
    }
    l.records = l.RecordsFromPartitions();
    return l;
}

// The patch's flash images: a new boot loader, a kernel image two erase blocks larger than
// its partition (zImage grows, rd.gz moves up) and a new ramdisk. Each generation (a later
// patch) has bytes of its own.
inline std::vector<std::pair<std::string, std::string>> SampleFlashImages(int generation = 1) {
    const auto seed = static_cast<uint32_t>(47 + 3 * generation);
    return {{"RedBoot.msys", PatternBytes(seed, 0x22000)},
            {"zImage", PatternBytes(seed + 1, 0x300000 + 0x10001)},
            {"rd.bin", PatternBytes(seed + 2, 0x180000)}};
}

// ---- Boot images on a boot partition ------------------------------------------------------

// One line of the checksum file for content under name, as the patch's builder writes it:
// the cksum words of the bytes, the sample offset plus the size, the sample sum. With broken,
// the checksum word is wrong.
inline std::string ImageChecksumLine(const std::string &name, const std::string &content,
                                     bool broken = false) {
    ScratchDir dir;
    const std::string path = dir / "f";
    WriteFile(path, content);
    FILE *p = ::popen(("cksum " + path).c_str(), "r");
    char crc[32] = {}, size[32] = {};
    if (p == nullptr || std::fscanf(p, "%31s %31s", crc, size) != 2) {
        if (p) ::pclose(p);
        return "";
    }
    ::pclose(p);
    int offset = -1, sum = 0, bytes = 0;
    if (VEXOChecksumSample(path.c_str(), &offset, &sum, &bytes) != 0) return "";
    const std::string checksum = broken ? "1" : crc;
    return checksum + " " + size + " " + name + " " + std::to_string(offset + bytes) + " " +
           std::to_string(sum) + "\n";
}

// Boot images by their names on the boot partition.
using Images = std::map<std::string, std::string>;

inline Images OldImages() {
    return {{"zImage", PatternBytes(60, 0x30000)}, {"rd.gz", PatternBytes(61, 0x50000)},
            {"vendor", PatternBytes(62, 0x2000)}};
}
// A patch's boot images; each generation (a later patch) has bytes of its own.
inline Images NewImages(int generation = 1) {
    const auto seed = static_cast<uint32_t>(60 + 10 * generation);
    return {{"zImage", PatternBytes(seed, 0x38000)}, {"rd.gz", PatternBytes(seed + 1, 0x48000)},
            {"vendor", PatternBytes(seed + 2, 0x3000)}};
}

inline std::string ChecksumFile(const Images &images, const std::string &brokenName = "") {
    std::string out;
    for (const auto &[name, content] : images) {
        out += ImageChecksumLine(name, content, name == brokenName);
    }
    return out;
}

// The boot partition's files as a fixture lays them.
inline std::vector<FileSpec> PartitionFiles(const Images &images) {
    std::vector<FileSpec> files;
    for (const auto &[name, content] : images) files.push_back({name, content});
    files.push_back({"checksum.vexo", ChecksumFile(images)});
    return files;
}

// The patch of boot images by file name: the ramdisk is the file rd.bin, its checksum line
// names rd.gz.
inline Images BootPatch(const Images &images, const std::string &brokenName = "") {
    Images p;
    for (const auto &[name, content] : images) p[name == "rd.gz" ? "rd.bin" : name] = content;
    p["checksum.vexo"] = ChecksumFile(images, brokenName);
    return p;
}

// The FIS records and the cksum of each partition's device as the host reads it through
// the simulator.
inline std::vector<FlashRow> FlashTable(const Simulator &sim) {
    std::vector<FlashRow> rows;
    vexo::flashsim::State st;
    if (!sim.ReadState(&st)) return rows;
    for (size_t i = 0; i < st.records.size(); ++i) {
        const auto &r = st.records[i];
        FlashRow row{r.name, r.flash_base, r.size, r.data_length, "-"};
        if (i < st.windows.size()) {
            FILE *p = ::popen(("cksum " + sim.Path("mtd" + std::to_string(i))).c_str(), "r");
            char word[32] = {};
            if (p != nullptr && std::fscanf(p, "%31s", word) == 1) row.cksum = word;
            if (p != nullptr) ::pclose(p);
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace vexo::test
