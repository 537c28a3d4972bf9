/*
 * Simulates a NOR flash, or a flash laid out in units, behind named MTD windows, alongside the
 * board controller and an install-flag counter. Load builds the image and windows from a layout
 * file; Read, Write and Request then serve the devices, and each operation appends a numbered line
 * to the journal. Rules set through the control language hook into the same paths: faults are
 * counted and fired in InjectedFault, Program and RewriteDirectoryBlock, corruptions act in Read,
 * and configured results act in Request. A signal raised by a rule waits in signal_ until
 * TakeSignal, and StateText and JournalText report the state at any moment.
 */
#include "flash_model.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "flashsim_abi.hpp"
#include "text.hpp"

namespace vexo::flashsim {

namespace {

// These are the device names besides the windows; the install flag is a text counter, not flash.
constexpr std::string_view kBios = BoardController::kDevice;
constexpr std::string_view kInstallFlag = "vexo_install_flag";

// These use host byte order, for ioctl arguments; GetLe32 and PutLe32 below are little-endian
// whatever the host, for the FIS records in the image.
uint32_t GetU32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void PutU32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

uint32_t GetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Unknown numbers give nullptr, and Request then journals the number in hex.
const char *RequestName(uint32_t request) {
    switch (request) {
    case kMemGetInfo: return "MEMGETINFO";
    case kMemErase: return "MEMERASE";
    case kMemLock: return "MEMLOCK";
    case kMemUnlock: return "MEMUNLOCK";
    case kPartitionSize: return "PARTSIZE";
    case kFisEntry: return "FISENTRY";
    case kUnitFormat: return "UNITFORMAT";
    case kUnitPartition: return "UNITPARTITION";
    case kUnitInfo: return "UNITINFO";
    case kPowerOnSchedule: return "POWERON";
    case kBiosEvent: return "EVENT";
    case kBiosClock: return "CLOCK";
    default: return nullptr;
    }
}

}  // namespace

// Reads the layout line by line; keys may come in any order, and a repeated key overwrites the
// earlier one, except window, which adds another. Sizes, window bounds and alignment, and the fis
// window are checked only after the whole file, then the image is built. On failure *error gets
// file:line: reason, and the windows read so far stay in the model.
bool FlashModel::Load(const std::string &layout_path, std::string *error) {
    std::ifstream in(layout_path);
    if (!in) {
        *error = "cannot read the layout " + layout_path;
        return false;
    }
    uint64_t flash_size = 0;
    std::string image_path;
    bool unlocked = false;
    std::string line;
    int lineno = 0;
    auto bad = [&](const std::string &why) {
        *error = layout_path + ":" + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        auto w = Words(line);
        // Blank lines and lines whose first word starts with # are skipped.
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        uint64_t a = 0, b = 0;
        if (w[0] == "kind" && w.size() == 2 && (w[1] == "nor" || w[1] == "unit")) {
            unit_layout_ = w[1] == "unit";
        } else if (w[0] == "flash_size" && w.size() == 2 && ParseNumber(w[1], &a)) {
            flash_size = a;
        } else if (w[0] == "erase_size" && w.size() == 2 && ParseNumber(w[1], &a)) {
            erase_size_ = a;
        } else if (w[0] == "flash_base" && w.size() == 2 && ParseNumber(w[1], &a)) {
            flash_base_ = a;
        } else if (w[0] == "image" && w.size() == 2) {
            image_path = std::string(w[1]);
        } else if (w[0] == "unlocked" && w.size() == 1) {
            unlocked = true;
        } else if (w[0] == "strict" && w.size() == 1) {
            strict_ = true;
        } else if (w[0] == "window" && w.size() == 4 && ParseNumber(w[2], &a) &&
                   ParseNumber(w[3], &b)) {
            // Window names start with mtd and are unique, since devices are found by name.
            if (w[1].substr(0, 3) != "mtd" || FindWindow(w[1]) != nullptr) {
                return bad("bad or repeated window name");
            }
            windows_.push_back(Window{std::string(w[1]), a, b, 0});
        } else if (w[0] == "fis" && w.size() == 2) {
            fis_device_ = std::string(w[1]);
        } else {
            return bad("cannot understand '" + line + "'");
        }
    }
    // A unit layout ignores erase_size: its erase unit is always kUnitSize.
    if (unit_layout_) {
        erase_size_ = kUnitSize;
    }
    // E.g. flash_size 0x800000 with erase_size 0x10000 gives 128 erase blocks; 0x808000 is
    // refused.
    if (flash_size == 0 || erase_size_ == 0 || flash_size % erase_size_ != 0) {
        return bad("flash_size must be a non-zero multiple of erase_size");
    }
    for (const auto &w : windows_) {
        // Written as two comparisons so that offset + size cannot overflow.
        if (w.offset > flash_size || w.size > flash_size - w.offset) {
            return bad("window " + w.name + " lies outside the flash");
        }
        // The kernel registers no MTD partition that does not start and end on an erase
        // block boundary as writeable: a layout that has one is not a flash of ours.
        if (w.offset % erase_size_ != 0 || w.size % erase_size_ != 0) {
            return bad("window " + w.name + " does not start and end on an erase block");
        }
    }
    if (!fis_device_.empty() && FindWindow(fis_device_) == nullptr) {
        return bad("fis names no window");
    }
    // Without an image the flash starts erased, all 0xFF; an image must be exactly flash_size
    // bytes, neither shorter (gcount) nor longer (a byte left before EOF).
    image_.assign(flash_size, 0xFF);
    if (!image_path.empty()) {
        std::ifstream img(image_path, std::ios::binary);
        if (!img) {
            return bad("cannot read the image " + image_path);
        }
        img.read(reinterpret_cast<char *>(image_.data()), static_cast<std::streamsize>(flash_size));
        if (img.gcount() != static_cast<std::streamsize>(flash_size) || img.get() != EOF) {
            return bad("the image is not flash_size bytes long");
        }
    }
    // There is one lock bit per erase block. Blocks start locked unless the layout says unlocked,
    // and none are locked in a unit layout, where Program ignores locks anyway.
    locked_.assign(flash_size / erase_size_, !(unlocked || unit_layout_));
    return true;
}

std::vector<std::string> FlashModel::DeviceNames() const {
    std::vector<std::string> names;
    for (const auto &w : windows_) {
        names.push_back(w.name);
    }
    // The windows come first in layout order, then the board controller and the install flag.
    names.emplace_back(kBios);
    names.emplace_back(kInstallFlag);
    return names;
}

bool FlashModel::IsDevice(std::string_view name) const {
    return FindWindow(name) != nullptr || name == kBios || name == kInstallFlag;
}

uint64_t FlashModel::DeviceSize(std::string_view name) const {
    if (const Window *w = FindWindow(name)) {
        return w->size;
    }
    if (name == kInstallFlag) {
        // This is the length of the counter's decimal text plus its newline: 0 gives 2 and -1
        // gives 3; the board controller has size 0.
        return std::to_string(install_flag_).size() + 1;
    }
    return 0;
}

Window *FlashModel::FindWindow(std::string_view name) {
    for (auto &w : windows_) {
        if (w.name == name) {
            return &w;
        }
    }
    return nullptr;
}

const Window *FlashModel::FindWindow(std::string_view name) const {
    return const_cast<FlashModel *>(this)->FindWindow(name);
}

// Appends the line SEQ DEVICE WHAT -> RESULT, with the sequence number rising by one per line.
void FlashModel::Log(std::string_view device, std::string_view what, const std::string &result) {
    journal_ += std::to_string(++seq_);
    journal_ += ' ';
    journal_ += device;
    journal_ += ' ';
    journal_ += what;
    journal_ += " -> ";
    journal_ += result;
    journal_ += '\n';
}

// Counts the operation, then fires from the nth one on for times operations, or without end when
// times is 0: nth 3 and times 2 fire on the 3rd and 4th.
bool FlashModel::Fires(Fault &fault) {
    ++fault.seen;
    return fault.seen >= fault.nth && (fault.times == 0 || fault.seen < fault.nth + fault.times);
}

// Each matching rule counts the operation, whether or not another one fires. Block and tear rules
// are left to Program and RewriteDirectoryBlock. The first firing errno rule gives the answer; a
// firing kill rule only leaves its signal in signal_, so the operation itself succeeds.
int FlashModel::InjectedFault(std::string_view device, Op op, uint32_t request) {
    int err = 0;
    for (auto &f : faults_) {
        if (f.device != "*" && f.device != device) {
            continue;
        }
        if (f.op != op || f.block >= 0 || f.tear != Tear::None ||
            (f.op == Op::Request && f.request != 0 && f.request != request)) {
            continue;
        }
        const bool fires = Fires(f);
        if (fires && f.signal != 0) {
            // A read or a request is done whole; its caller is signalled before the answer.
            signal_ = f.signal;
            Log(device, "kill " + SignalName(f.signal), "sent");
        } else if (err == 0 && fires) {
            err = f.err;
        }
    }
    return err;
}

int FlashModel::TakeSignal() {
    const int sig = signal_;
    signal_ = 0;
    return sig;
}

// Erases (data null) or programs length bytes at flash offset at within window w, one erase block
// at a time. It returns where it stopped: the first flash offset not done with its errno and
// reason, or at + length with 0 when all is done. Violations add to *violation, and its detail is
// filled only if it had none yet.
FlashModel::Stop FlashModel::Program(const Window &w, Op op, uint64_t at, const uint8_t *data,
                                     uint64_t length, Violation *violation) {
    // As NOR flash does: block by block, stopping at the first block that fails; the blocks
    // before it stay erased or written.
    if (length == 0) {
        return {at, 0, ""};
    }
    const uint64_t base = w.offset / erase_size_;
    // E.g. erase_size 0x10000, at 0x18000 and length 0x10000 give first 1 and last 2: two blocks
    // are touched, half of each.
    const uint64_t first = at / erase_size_, last = (at + length - 1) / erase_size_;
    uint64_t injected_at = last + 1;
    int injected = 0;
    for (auto &f : faults_) {
        // A rule counts every operation that reaches its block, whichever rule fires.
        const uint64_t b = f.block < 0 ? first : base + static_cast<uint64_t>(f.block);
        if ((f.device != "*" && f.device != w.name) || f.op != op || b < first || b > last) {
            continue;
        }
        const bool fires = Fires(f);
        if (fires && f.signal != 0) {
            // SIGKILL stops the operation at the block, as a power cut would; any other
            // signal lets it finish and reaches the caller afterwards.
            signal_ = f.signal;
            Log(w.name, "kill " + SignalName(f.signal) + " block=" + std::to_string(b - base),
                "sent");
            // Of several firing rules the lowest block wins; a signal other than SIGKILL stops
            // nothing.
            if (f.signal == SIGKILL && b < injected_at) {
                injected_at = b;
                injected = EINTR;
            }
        } else if (fires && b < injected_at) {
            injected_at = b;
            injected = f.err;
        }
    }
    for (uint64_t b = first; b <= last; ++b) {
        const uint64_t from = std::max(at, b * erase_size_);
        const uint64_t to = std::min(at + length, (b + 1) * erase_size_);
        const auto begin = image_.begin() + static_cast<std::ptrdiff_t>(from);
        // The blocks before the failing one are already done; from is the first byte not touched.
        if (b == injected_at) {
            return {from, injected, injected == EINTR && signal_ == SIGKILL ? "killed" : "injected"};
        }
        if (!unit_layout_ && locked_[b]) {
            return {from, EROFS, "locked"};
        }
        const uint8_t *src = data == nullptr ? nullptr : data + (from - at);
        // An erase fills with 0xFF; a unit layout overwrites the bytes as they come, without the
        // NOR AND rule.
        if (src == nullptr || unit_layout_) {
            if (src == nullptr) {
                std::fill(begin, begin + static_cast<std::ptrdiff_t>(to - from), 0xFF);
            } else {
                std::copy(src, src + (to - from), begin);
            }
            continue;
        }
        // A cell keeps old AND new: a bit that had to rise is a violation.
        uint64_t rising = 0;
        for (uint64_t i = from; i < to; ++i) {
            const uint8_t old = image_[i], wanted = src[i - from];
            if ((wanted & ~old) == 0) {
                continue;
            }
            // Only the first rising bit of the whole operation, or of earlier calls sharing this
            // Violation, is kept in detail; the rest only add to the count.
            if (violation->count + rising++ == 0) {
                violation->flash_offset = i;
                violation->window_offset = i - w.offset;
                violation->old_value = old;
                violation->wanted = wanted;
            }
        }
        violation->count += rising;
        // In strict mode the block with a violation is left untouched and the operation stops
        // there with EIO; otherwise each cell gets old AND new, e.g. old 0x0F and wanted 0x3C give
        // 0x0C.
        if (strict_ && rising != 0) {
            return {from, EIO, "a bit must rise"};
        }
        for (uint64_t i = from; i < to; ++i) {
            image_[i] &= src[i - from];
        }
    }
    return {at + length, 0, ""};
}

void FlashModel::SetLocked(uint64_t offset, uint64_t length, bool locked) {
    if (length == 0) {
        return;
    }
    // Covers each block the range touches, partly or wholly: offset 0x8000 and length 0x10000 with
    // erase_size 0x10000 set blocks 0 and 1.
    for (uint64_t b = offset / erase_size_; b <= (offset + length - 1) / erase_size_; ++b) {
        locked_[b] = locked;
    }
}

bool FlashModel::LockWindow(std::string_view name, bool locked) {
    const Window *w = FindWindow(name);
    if (w == nullptr) {
        return false;
    }
    SetLocked(w->offset, w->size, locked);
    return true;
}

void FlashModel::SetResult(std::string_view device, uint32_t request, Result result) {
    // A later result for the same device and request replaces the earlier one.
    results_[{std::string(device), request}] = result;
}

// Only the rules go: locks, the clock, the install flag, violations and the journal stay.
void FlashModel::ClearRules() {
    faults_.clear();
    corruptions_.clear();
    results_.clear();
}

// The install flag reads as its decimal text and a newline, served from offset on; the board
// controller has no data and reads 0 bytes without a journal line.
int64_t FlashModel::Read(std::string_view device, uint64_t offset, uint8_t *buf, uint64_t size) {
    if (device == kInstallFlag) {
        std::string text = std::to_string(install_flag_) + "\n";
        if (offset >= text.size()) {
            return 0;
        }
        uint64_t n = std::min<uint64_t>(size, text.size() - offset);
        std::memcpy(buf, text.data() + offset, n);
        return static_cast<int64_t>(n);
    }
    Window *w = FindWindow(device);
    if (w == nullptr) {
        return 0;  // the board controller answers requests only
    }
    std::string what = "read offset=" + Hex(offset) + " length=" + Hex(size);
    // The injected fault comes before the range check, so even a read past the end can fail.
    if (int err = InjectedFault(device, Op::Read, 0)) {
        Log(device, what, ErrnoName(err) + " (injected)");
        return -err;
    }
    if (offset >= w->size) {
        Log(device, what, "0");
        return 0;
    }
    // A read across the end of the window is cut short, and a read at or past the end returns 0.
    uint64_t n = std::min(size, w->size - offset);
    std::memcpy(buf, image_.data() + w->offset + offset, n);
    std::string note;
    // Corruptions invert the bytes of their range that this read returns and count one use per
    // read that touches them. E.g. a read of 0x100 bytes at 0x100, with a corruption of 0x10 bytes
    // at 0x180, inverts buf[0x80..0x8f]. The journal note names only the last corruption applied.
    for (auto &c : corruptions_) {
        if (c.device != device || (c.times != 0 && c.done >= c.times)) {
            continue;
        }
        uint64_t from = std::max(offset, c.offset);
        uint64_t to = std::min(offset + n, c.offset + c.length);
        if (from >= to) {
            continue;
        }
        for (uint64_t i = from; i < to; ++i) {
            buf[i - offset] ^= 0xFF;
        }
        ++c.done;
        note = " (corrupted " + Hex(from) + "-" + Hex(to) + ")";
    }
    Log(device, what, std::to_string(n) + note);
    return static_cast<int64_t>(n);
}

int64_t FlashModel::Write(std::string_view device, uint64_t offset, const uint8_t *data,
                          uint64_t size) {
    if (device == kInstallFlag) {
        // One byte: "1" takes a reference, "0" gives one back.
        int64_t before = install_flag_;
        if (int err = InjectedFault(device, Op::Write, 0)) {
            Log(device, "write", ErrnoName(err) + " (injected)");
            return -err;
        }
        int64_t result = static_cast<int64_t>(size);
        if (size >= 1 && data[0] == '1') {
            ++install_flag_;
        } else if (size >= 1 && data[0] == '0') {
            --install_flag_;
        } else {
            result = -EINVAL;
        }
        std::string shown =
            Quote(reinterpret_cast<const char *>(data), std::min<uint64_t>(size, 8));
        Log(device, "write " + shown,
            (result < 0 ? ErrnoName(EINVAL) : std::to_string(result)) + " count=" +
                std::to_string(before) + "->" + std::to_string(install_flag_));
        return result;
    }
    Window *w = FindWindow(device);
    // The board controller and unknown names take no writes.
    if (w == nullptr) {
        Log(device, "write length=" + Hex(size), ErrnoName(EINVAL));
        return -EINVAL;
    }
    std::string what = "write offset=" + Hex(offset) + " length=" + Hex(size);
    if (offset >= w->size) {
        Log(device, what, ErrnoName(ENOSPC) + " (past the end)");
        return -ENOSPC;
    }
    // As the MTD character device does: a write across the end is cut short; a write that
    // fails part of the way returns the error, and what it wrote before stays written.
    const uint64_t n = std::min(size, w->size - offset);
    const uint64_t at = w->offset + offset;
    Violation v{std::string(device), 0, 0, 0, 0, 0};
    const Stop stop = Program(*w, Op::Write, at, data, n, &v);
    const uint64_t done = stop.at - at;
    // data_end is the high-water mark of written bytes within the window, advanced even by a write
    // that failed after doing part of its work.
    if (done != 0) {
        w->data_end = std::max(w->data_end, offset + done);
    }
    std::string result = std::to_string(n);
    if (stop.err != 0) {
        result = ErrnoName(stop.err) + " (" + stop.why + ")";
        if (done != 0) {
            result += " done=" + Hex(done);
        }
    }
    if (v.count != 0) {
        result += " violation=" + std::to_string(v.count) + "@" + Hex(v.window_offset);
        violations_.push_back(v);
    }
    Log(device, what, result);
    // A partial write returns only the errno; the bytes done show in the journal's done= note.
    return stop.err != 0 ? -stop.err : static_cast<int64_t>(n);
}

int64_t FlashModel::Request(std::string_view device, uint32_t request, uint64_t value,
                            std::vector<uint8_t> &arg, bool wide) {
    const char *name = RequestName(request);
    std::string what = name != nullptr ? name : Hex(request);
    // The order is the device check, an injected fault, a configured errno, then the handler. A
    // configured value is applied only after the handler succeeds, so the handler's side effects
    // still happen and the value replaces its answer.
    if (!IsDevice(device) || device == kInstallFlag) {
        Log(device, what, ErrnoName(ENOTTY));
        return -ENOTTY;
    }
    if (int err = InjectedFault(device, Op::Request, request)) {
        Log(device, what, ErrnoName(err) + " (injected)");
        return -err;
    }
    auto it = results_.find({std::string(device), request});
    if (it != results_.end() && it->second.is_error) {
        Log(device, what, ErrnoName(static_cast<int>(it->second.value)) + " (configured)");
        return -it->second.value;
    }
    // note_ collects the handler's remarks for this request's journal line only.
    note_.clear();
    int64_t r;
    if (device == kBios) {
        r = board_.Request(request, arg, &what);
    } else {
        r = MtdRequest(*FindWindow(device), request, value, arg, wide, &what);
    }
    if (r >= 0 && it != results_.end()) {
        r = it->second.value;
        note_ += " (configured)";
    }
    Log(device, what, (r < 0 ? ErrnoName(static_cast<int>(-r)) : std::to_string(r)) + note_);
    return r;
}

int64_t FlashModel::MtdRequest(Window &w, uint32_t request, uint64_t value,
                               std::vector<uint8_t> &arg, bool wide, std::string *what) {
    // Short arguments are padded with zeros so the reads below stay inside the vector.
    auto need = [&](size_t bytes) {
        if (arg.size() < bytes) {
            arg.resize(bytes, 0);
        }
    };
    switch (request) {
    case kMemGetInfo: {
        MtdInfoUser info{};
        info.type = kMtdNorFlash;
        info.flags = kMtdCapNorFlash;
        info.size = static_cast<uint32_t>(w.size);
        info.erasesize = static_cast<uint32_t>(erase_size_);
        info.writesize = 1;
        need(sizeof info);
        std::memcpy(arg.data(), &info, sizeof info);
        *what += " size=" + Hex(w.size) + " erasesize=" + Hex(erase_size_);
        return 0;
    }
    case kMemErase:
    case kMemLock:
    case kMemUnlock: {
        need(8);
        // The argument holds two 32-bit words in host order, start and length, both relative to
        // the window.
        uint64_t start = GetU32(arg.data()), length = GetU32(arg.data() + 4);
        *what += " start=" + Hex(start) + " length=" + Hex(length);
        // The kernel checks the range first, takes a length of 0 as nothing to do, and
        // leaves the alignment to the chip driver, which answers EINVAL.
        if (start >= w.size || length > w.size - start) {
            note_ += " (misaligned or out of range)";
            return -EINVAL;
        }
        if (length == 0) {
            note_ += " (nothing to do)";
            return 0;
        }
        // Alignment is checked on the flash offset: start 0x8000 with erase_size 0x10000 is
        // refused even when the length is aligned.
        if ((w.offset + start) % erase_size_ != 0 || length % erase_size_ != 0) {
            note_ += " (misaligned or out of range)";
            return -EINVAL;
        }
        // Lock and unlock set the lock bits without going through Program, so only request rules
        // can fail them.
        if (request != kMemErase) {
            SetLocked(w.offset + start, length, request == kMemLock);
            return 0;
        }
        Violation none;
        const Stop stop = Program(w, Op::Erase, w.offset + start, nullptr, length, &none);
        if (stop.err != 0) {
            note_ += std::string(" (") + stop.why + ")";
            // done= gives how many bytes of the range were erased before the failing block.
            if (stop.at != w.offset + start) {
                note_ += " done=" + Hex(stop.at - (w.offset + start));
            }
            return -stop.err;
        }
        return 0;
    }
    case kPartitionSize: {
        need(8);
        uint64_t start = GetU32(arg.data()), size = GetU32(arg.data() + 4);
        *what += " start=" + Hex(start) + " size=" + Hex(size);
        // The start is a bus address with flash_base included: start flash_base + 0x20000 moves
        // the window to flash offset 0x20000.
        if (start < flash_base_ || size == 0 || (start - flash_base_) % erase_size_ != 0 ||
            size % erase_size_ != 0 || start - flash_base_ > image_.size() ||
            size > image_.size() - (start - flash_base_)) {
            note_ += " (misaligned or outside the flash)";
            return -EINVAL;
        }
        w.offset = start - flash_base_;
        w.size = size;
        return 0;
    }
    case kFisEntry:
        // Only the window named by fis serves this request, and FisEntry relies on that to find
        // the directory.
        if (w.name != fis_device_) {
            note_ += " (not the directory device)";
            return -EINVAL;
        }
        need(sizeof(FisEntryUpdate));
        return FisEntry(arg, what);
    case kUnitFormat:
    case kUnitPartition:
    case kUnitInfo:
        // These arguments reach here whole only through the control file's request line.
        if (!wide) {
            note_ += " (argument does not fit its encoded size; served by the control file)";
            return -EOPNOTSUPP;
        }
        // These requests are served only on the first window of a unit layout.
        if (!unit_layout_ || &w != &windows_.front()) {
            return -ENOTTY;
        }
        if (request == kUnitFormat) {
            *what += " units=" + std::to_string(value);
            // The unit count must fit the flash, at most image size / kUnitSize; formatting clears
            // every window's data_end.
            if (value == 0 || value > image_.size() / kUnitSize) {
                return -EINVAL;
            }
            unit_count_ = value;
            for (auto &x : windows_) {
                x.data_end = 0;
            }
            return 0;
        }
        if (windows_.size() < kUnitPartitions) {
            return -ENODEV;
        }
        if (request == kUnitPartition) {
            need(4 * kUnitPartitions);
            uint64_t total = 0;
            for (uint32_t j = 0; j < kUnitPartitions; ++j) {
                uint32_t units = GetU32(arg.data() + 4 * j);
                *what += (j == 0 ? " units=" : ",") + std::to_string(units);
                total += units;
            }
            // This is refused before formatting (unit_count_ 0) and when the counts add up to more
            // than the formatted units. Otherwise the first kUnitPartitions windows are laid back
            // to back from offset 0 in units of kUnitSize and lose their data_end.
            if (unit_count_ == 0 || total > unit_count_) {
                return -EINVAL;
            }
            uint64_t offset = 0;
            for (uint32_t j = 0; j < kUnitPartitions; ++j) {
                uint64_t size = uint64_t{GetU32(arg.data() + 4 * j)} * kUnitSize;
                windows_[j].offset = offset;
                windows_[j].size = size;
                windows_[j].data_end = 0;
                offset += size;
            }
            return 0;
        }
        // The answer replaces the argument with one pair of 32-bit words per partition: its size
        // and its data_end.
        arg.assign(8 * kUnitPartitions, 0);
        for (uint32_t j = 0; j < kUnitPartitions; ++j) {
            PutU32(arg.data() + 8 * j, static_cast<uint32_t>(windows_[j].size));
            PutU32(arg.data() + 8 * j + 4, static_cast<uint32_t>(windows_[j].data_end));
        }
        return 0;
    default:
        return -ENOTTY;
    }
}

// Finds the directory record whose name matches and rewrites its block. The scan stops at the
// first record whose first byte is 0xFF, which ends the directory, so a record after that one is
// never found.
int64_t FlashModel::FisEntry(const std::vector<uint8_t> &arg, std::string *what) {
    FisEntryUpdate e;
    std::memcpy(&e, arg.data(), sizeof e);
    *what += " name=" + Quote(e.name, sizeof e.name) + " base=" + Hex(e.flash_base) +
             " size=" + Hex(e.size) + " datalen=" + Hex(e.data_length);
    // A name that fills its whole field without a NUL is refused.
    if (std::memchr(e.name, '\0', sizeof e.name) == nullptr) {
        note_ += " (name not terminated)";
        return -EINVAL;
    }
    // MtdRequest calls this only for the fis window, so the window exists.
    const Window &dir = *FindWindow(fis_device_);
    for (uint64_t at = 0; at + kFisRecordSize <= dir.size; at += kFisRecordSize) {
        uint8_t *rec = image_.data() + dir.offset + at;
        if (rec[0] == 0xFF) {
            break;
        }
        if (std::strncmp(reinterpret_cast<const char *>(rec), e.name, kFisNameSize) == 0) {
            return RewriteDirectoryBlock(dir.offset + at, e);
        }
    }
    note_ += " (no such record)";
    return -ENOENT;
}

int64_t FlashModel::RewriteDirectoryBlock(uint64_t record, const FisEntryUpdate &e) {
    // As the driver does on NOR flash, past the locks it sets itself: the whole erase block
    // that holds the record is erased, then programmed again with the entry changed.
    const uint64_t block = record / erase_size_ * erase_size_;
    const auto start = image_.begin() + static_cast<std::ptrdiff_t>(block);
    std::vector<uint8_t> next(start, start + static_cast<std::ptrdiff_t>(erase_size_));
    uint8_t *rec = next.data() + (record - block);
    // Three fields are rewritten little-endian; the name and the other fields keep their bytes.
    PutLe32(rec + kFisFlashBase, e.flash_base);
    PutLe32(rec + kFisSize, e.size);
    PutLe32(rec + kFisDataLength, e.data_length);
    // A rule may stop the rewrite inside either step: the first that fires.
    uint64_t erased = erase_size_, programmed = erase_size_;
    int err = 0;
    // Each matching tear rule is counted, because Fires runs before the err check; only the first
    // one that fires shapes the tear.
    for (auto &f : faults_) {
        if (f.tear == Tear::None || f.op != Op::Request ||
            (f.device != "*" && f.device != fis_device_) || (f.request != 0 && f.request != kFisEntry) || !Fires(f) || err != 0) {
            continue;
        }
        err = f.err;
        if (f.signal != 0) {
            signal_ = f.signal;
            Log(fis_device_, "kill " + SignalName(f.signal), "sent");
        }
        // E.g. tear=program:0x100 leaves the block erased except for its first 0x100 new bytes,
        // while tear=erase:0x80 erases only the first 0x80 bytes, programs nothing and keeps the
        // old content in the rest.
        const uint64_t reached = std::min(f.tear_at, erase_size_);
        if (f.tear == Tear::Erase) {
            erased = reached;
            programmed = 0;
            note_ += " (torn: erase stopped at " + Hex(reached) + ")";
        } else {
            programmed = reached;
            note_ += " (torn: program stopped at " + Hex(reached) + ")";
        }
    }
    // The lock bits are not consulted here: the rewrite goes past them.
    std::fill_n(start, erased, 0xFF);
    std::copy_n(next.begin(), programmed, start);
    return err != 0 ? -err : 0;
}

// Returns a copy of the whole journal since the model was built.
std::string FlashModel::JournalText() const { return journal_; }

std::string FlashModel::StateText() const {
    std::ostringstream s;
    s << "kind " << (unit_layout_ ? "unit" : "nor") << "\n";
    s << "flash_size " << Hex(image_.size()) << "\n";
    s << "erase_size " << Hex(erase_size_) << "\n";
    s << "flash_base " << Hex(flash_base_) << "\n";
    if (unit_layout_) {
        s << "units " << unit_count_ << "\n";
    }
    for (const auto &w : windows_) {
        s << "window " << w.name << " " << Hex(w.offset) << " " << Hex(w.size) << " "
          << Hex(w.data_end) << "\n";
    }
    // Each run of locked blocks becomes one line, given as a flash offset and a length.
    for (uint64_t b = 0; b < locked_.size();) {
        if (!locked_[b]) {
            ++b;
            continue;
        }
        uint64_t e = b;
        while (e < locked_.size() && locked_[e]) {
            ++e;
        }
        s << "locked " << Hex(b * erase_size_) << " " << Hex((e - b) * erase_size_) << "\n";
        b = e;
    }
    if (const Window *dir = FindWindow(fis_device_)) {
        s << "fis " << dir->name << "\n";
        uint64_t i = 0;
        bool ended = false;
        // There is one line per record up to the end marker; end none means the directory holds
        // records to its end with no 0xFF marker.
        for (uint64_t at = 0; at + kFisRecordSize <= dir->size; at += kFisRecordSize, ++i) {
            const uint8_t *rec = image_.data() + dir->offset + at;
            if (rec[0] == 0xFF) {
                ended = true;
                break;
            }
            s << "record " << i << " " << Hex(GetLe32(rec + kFisFlashBase)) << " "
              << Hex(GetLe32(rec + kFisMemBase)) << " " << Hex(GetLe32(rec + kFisSize)) << " "
              << Hex(GetLe32(rec + kFisEntryPoint)) << " " << Hex(GetLe32(rec + kFisDataLength))
              << " " << Quote(reinterpret_cast<const char *>(rec), kFisNameSize) << "\n";
        }
        s << "end " << (ended ? std::to_string(i) : "none") << "\n";
    }
    // Each recorded violation lists its device, the flash and window offsets of its first rising
    // bit, its count, and the old and wanted bytes.
    for (const auto &v : violations_) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%02x 0x%02x", static_cast<unsigned>(v.old_value),
                      static_cast<unsigned>(v.wanted));
        s << "violation " << v.device << " " << Hex(v.flash_offset) << " " << Hex(v.window_offset)
          << " " << v.count << " " << buf << "\n";
    }
    s << "install_flag " << install_flag_ << "\n";
    return s.str();
}

}  // namespace vexo::flashsim
