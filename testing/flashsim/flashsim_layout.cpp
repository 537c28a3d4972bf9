// Flash layouts for the simulator: partitions, the FIS directory and its broken variants.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "flashsim.hpp"

namespace vexo::flashsim {

namespace {

// Little-endian order: 0x12345678 becomes the bytes 78 56 34 12.
void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

bool SameName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

// An 8 MiB flash mapped at 0xFF800000 with 64 KiB erase blocks, so it ends exactly at the 4 GiB
// boundary. 0x7C0000–0x7DFFFF lies in no partition and stays 0xFF. fis_index 5 is "FIS Directory",
// and the records are derived from the partitions.
FlashLayout FlashLayout::Standard() {
    FlashLayout l;
    l.flash_size = 0x800000;
    l.erase_size = 0x10000;
    l.flash_base = 0xFF800000u;
    l.partitions = {
        {"RedBoot", 0x000000, 0x040000, {}, {}},
        {"zImage", 0x040000, 0x300000, {}, {}},
        {"rd.gz", 0x340000, 0x440000, {}, {}},
        {"vendor", 0x780000, 0x040000, {}, {}},
        {"RedBoot Config", 0x7E0000, 0x010000, {}, {}},
        {"FIS Directory", 0x7F0000, 0x010000, {}, {}},
    };
    l.fis_index = 5;
    l.records = l.RecordsFromPartitions();
    return l;
}

// Partition j starts at j*120 units and is 120 units long, with data_length given as 0. No records
// are derived, and fis_index is left as it stands.
FlashLayout FlashLayout::Units() {
    FlashLayout l;
    l.unit_layout = true;
    l.erase_size = kUnitSize;
    l.flash_size = 968 * kUnitSize;  // 967 units and a spare one
    static const char *const kNames[] = {"RedBoot", "zImage", "rd.gz", "vendor",
                                         "RedBoot Config", "FIS Directory", "part6", "part7"};
    constexpr uint32_t kEach = 120 * kUnitSize;
    for (uint32_t j = 0; j < kUnitPartitions; ++j) {
        l.partitions.push_back({kNames[j], j * kEach, kEach, {}, 0u});
    }
    return l;
}

// Skips unnamed partitions. Each record's flash_base is an absolute address, base plus offset, and
// data_length defaults to the content size when none is given.
std::vector<FisRecord> FlashLayout::RecordsFromPartitions() const {
    std::vector<FisRecord> out;
    for (const auto &p : partitions) {
        if (p.name.empty()) {
            continue;
        }
        FisRecord r;
        r.name = p.name;
        r.flash_base = flash_base + p.offset;
        r.size = p.size;
        r.data_length = p.data_length.value_or(static_cast<uint32_t>(p.content.size()));
        out.push_back(r);
    }
    return out;
}

// Removes every record with that name and returns *this so calls can be chained.
FlashLayout &FlashLayout::WithoutRecord(std::string_view name) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const FisRecord &r) { return SameName(r.name, name); }),
                  records.end());
    return *this;
}

FlashLayout &FlashLayout::WithRecord(FisRecord record) {
    records.push_back(std::move(record));
    return *this;
}

FlashLayout &FlashLayout::WithoutEndRecord() {
    end_record = false;
    return *this;
}

// Returns the first partition with that name, or null; the pointer is valid until partitions
// changes.
Partition *FlashLayout::Find(std::string_view name) {
    for (auto &p : partitions) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// The directory has the size of the FIS partition and starts as 0xFF. Records are packed from the
// start, and those that do not fit are dropped. Names are cut to kFisNameSize-1 bytes, and the
// memset leaves the rest zero, so each name is NUL-terminated. With end_record set, the 0xFF after
// the last record marks the end.
std::vector<uint8_t> FlashLayout::BuildDirectory() const {
    if (fis_index < 0 || static_cast<size_t>(fis_index) >= partitions.size()) {
        return {};
    }
    std::vector<uint8_t> dir(partitions[static_cast<size_t>(fis_index)].size, 0xFF);
    size_t at = 0;
    for (const auto &r : records) {
        if (at + kFisRecordSize > dir.size()) {
            break;
        }
        uint8_t *rec = dir.data() + at;
        std::memset(rec, 0, kFisRecordSize);
        std::memcpy(rec, r.name.data(), std::min(r.name.size(), kFisNameSize - 1));
        PutLe32(rec + kFisFlashBase, r.flash_base);
        PutLe32(rec + kFisMemBase, r.mem_base);
        PutLe32(rec + kFisSize, r.size);
        PutLe32(rec + kFisEntryPoint, r.entry_point);
        PutLe32(rec + kFisDataLength, r.data_length);
        at += kFisRecordSize;
    }
    if (!end_record) {
        // Every slot left reads as a record with an empty name: no first byte 0xFF anywhere.
        std::fill(dir.begin() + static_cast<std::ptrdiff_t>(at), dir.end(), 0x00);
    }
    return dir;
}

// The image starts erased (0xFF). Each partition's content is cut to the partition size and the
// end of the flash, and the directory is written last, so it replaces any content given for the
// FIS partition.
std::vector<uint8_t> FlashLayout::BuildImage() const {
    std::vector<uint8_t> image(flash_size, 0xFF);
    for (const auto &p : partitions) {
        size_t room = p.offset < flash_size ? flash_size - p.offset : 0;
        size_t n = std::min({p.content.size(), static_cast<size_t>(p.size), room});
        std::copy_n(p.content.begin(), n, image.begin() + p.offset);
    }
    if (fis_index >= 0 && static_cast<size_t>(fis_index) < partitions.size()) {
        const Partition &d = partitions[static_cast<size_t>(fis_index)];
        std::vector<uint8_t> dir = BuildDirectory();
        size_t room = d.offset < flash_size ? flash_size - d.offset : 0;
        std::copy_n(dir.begin(), std::min(dir.size(), room), image.begin() + d.offset);
    }
    return image;
}

// Numbers are printed as 32-bit hex, and partition i becomes window mtd<i>. For Standard this
// gives "window mtd5 0x7f0000 0x10000" and "fis mtd5".
std::string FlashLayout::LayoutText(const std::string &image_path) const {
    std::string t;
    char buf[128];
    t += unit_layout ? "kind unit\n" : "kind nor\n";
    std::snprintf(buf, sizeof buf, "flash_size 0x%x\nerase_size 0x%x\nflash_base 0x%x\n",
                  static_cast<unsigned>(flash_size), static_cast<unsigned>(erase_size),
                  static_cast<unsigned>(flash_base));
    t += buf;
    t += "image " + image_path + "\n";
    if (unlocked) {
        t += "unlocked\n";
    }
    if (strict) {
        t += "strict\n";
    }
    for (size_t i = 0; i < partitions.size(); ++i) {
        std::snprintf(buf, sizeof buf, "window mtd%zu 0x%x 0x%x\n", i,
                      static_cast<unsigned>(partitions[i].offset),
                      static_cast<unsigned>(partitions[i].size));
        t += buf;
    }
    if (fis_index >= 0) {
        t += "fis mtd" + std::to_string(fis_index) + "\n";
    }
    return t;
}

}  // namespace vexo::flashsim
