// The MTD machine's flash as shipped and a sample patch's flash images, shared by the flash
// step's tests, its benchmark and `make demo`; and the FIS directory with the partitions'
// checksums that the demo shows before and after a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "flashsim.hpp"
#include "vexo_demo_view.hpp"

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
// its partition (zImage grows, rd.gz moves up) and a new ramdisk.
inline std::vector<std::pair<std::string, std::string>> SampleFlashImages() {
    return {{"RedBoot.msys", PatternBytes(50, 0x22000)},
            {"zImage", PatternBytes(51, 0x300000 + 0x10001)},
            {"rd.bin", PatternBytes(52, 0x180000)}};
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
