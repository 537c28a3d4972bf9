// The simulated NOR flash, its MTD windows and the install flag, the faults injected into
// them, the journal and the state dump: everything the simulator serves, without the FUSE
// plumbing around it. The board controller (board_controller.hpp) answers vexobios requests
// for it; the control language (control.hpp) sets its rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "board_controller.hpp"
#include "flashsim_abi.hpp"

namespace vexo::flashsim {

struct Window {
    std::string name;       // "mtd0" ...: the file name and the device in the journal
    uint64_t offset = 0;    // into the image
    uint64_t size = 0;
    uint64_t data_end = 0;  // highest byte written + 1 since the last format (unit layout)
};

struct Violation {
    std::string device;
    uint64_t flash_offset = 0;  // first byte that needed a 0 to become 1
    uint64_t window_offset = 0;
    uint64_t count = 0;         // bytes of this write that needed it
    uint8_t old_value = 0;
    uint8_t wanted = 0;
};

class FlashModel {
public:
    // Reads the layout file the test API writes (FlashLayout::LayoutText in flashsim.hpp).
    bool Load(const std::string &layout_path, std::string *error);

    // Names of the device files, in order: the windows, then vexobios, vexo_install_flag.
    std::vector<std::string> DeviceNames() const;
    bool IsDevice(std::string_view name) const;
    uint64_t DeviceSize(std::string_view name) const;

    // File operations on a device: bytes done, or -errno.
    int64_t Read(std::string_view device, uint64_t offset, uint8_t *buf, uint64_t size);
    int64_t Write(std::string_view device, uint64_t offset, const uint8_t *data, uint64_t size);

    // A device request with its argument bytes (in and out). `value` is the argument itself
    // (for requests that pass an integer). `wide` is false on the FUSE path, where the buffer
    // is exactly the encoded size. Returns the request's result or -errno.
    int64_t Request(std::string_view device, uint32_t request, uint64_t value,
                    std::vector<uint8_t> &arg, bool wide);

    // The signal a "kill" rule asked for during the last operation (0: none), cleared: the
    // daemon sends it to the operation's caller before it answers.
    int TakeSignal();

    std::string JournalText() const;
    std::string StateText() const;
    const std::vector<uint8_t> &Image() const { return image_; }

    // The rules the control language sets.
    enum class Op { Read, Write, Erase, Request };
    // Where a rule stops the driver's rewrite of the FIS directory's erase block (a FIS-entry
    // request): inside its erase (the first tear_at bytes of the block erased, the rest as it
    // was) or inside its program (the block erased, the first tear_at bytes of it programmed,
    // the rest still 0xFF).
    enum class Tear { None, Erase, Program };
    struct Fault {
        std::string device;  // "*" for any
        Op op;
        uint32_t request;    // 0: any request (Op::Request)
        uint64_t nth;        // fails from the nth matching operation after the rule was set
        uint64_t times;      // 0: every one from then on
        uint64_t seen = 0;
        int err;
        int64_t block = -1;  // erase and write: the window's block it stops at; -1 the first
        int signal = 0;      // a "kill" rule: the signal for the caller instead of an error
        Tear tear = Tear::None;  // a FIS-entry request: its rewrite stops there
        uint64_t tear_at = 0;    // bytes of the block the torn step reached
    };
    struct Corruption {
        std::string device;
        uint64_t offset, length, times, done = 0;
    };
    struct Result {
        bool is_error;
        int64_t value;
    };
    void AddFault(const Fault &fault) { faults_.push_back(fault); }
    void AddCorruption(const Corruption &corruption) { corruptions_.push_back(corruption); }
    void SetResult(std::string_view device, uint32_t request, Result result);
    // Drops every fault, corruption and configured result.
    void ClearRules();
    bool IsWindow(std::string_view name) const { return FindWindow(name) != nullptr; }
    // Locks or unlocks a window's blocks; false for an unknown window.
    bool LockWindow(std::string_view name, bool locked);
    void SetInstallFlag(int64_t count) { install_flag_ = count; }
    BoardController &Board() { return board_; }

    // Appends one journal entry: "SEQ DEVICE WHAT -> RESULT".
    void Log(std::string_view device, std::string_view what, const std::string &result);

private:
    Window *FindWindow(std::string_view name);
    const Window *FindWindow(std::string_view name) const;
    // Where an erase or a write stopped: the image offset it reached, and why.
    struct Stop {
        uint64_t at;
        int err;
        const char *why;
    };

    // Counts an operation that the rule matches; true when the rule fires at it.
    static bool Fires(Fault &fault);
    int InjectedFault(std::string_view device, Op op, uint32_t request);
    Stop Program(const Window &w, Op op, uint64_t at, const uint8_t *data, uint64_t length,
                 Violation *violation);
    void SetLocked(uint64_t offset, uint64_t length, bool locked);

    int64_t MtdRequest(Window &w, uint32_t request, uint64_t value, std::vector<uint8_t> &arg,
                       bool wide, std::string *what);
    int64_t FisEntry(const std::vector<uint8_t> &arg, std::string *what);
    // The rewrite of the directory's block that holds the record at image offset record.
    int64_t RewriteDirectoryBlock(uint64_t record, const FisEntryUpdate &e);

    std::vector<uint8_t> image_;
    std::vector<bool> locked_;  // per erase block of the image
    uint64_t erase_size_ = 0;
    uint64_t flash_base_ = 0;
    bool unit_layout_ = false;  // second layout: no NOR rules, units of 16384 bytes
    bool strict_ = false;       // a write that needs a bit to rise fails EIO
    uint64_t unit_count_ = 0;
    std::vector<Window> windows_;
    std::string fis_device_;
    std::vector<Violation> violations_;
    std::vector<Fault> faults_;
    std::vector<Corruption> corruptions_;
    std::map<std::pair<std::string, uint32_t>, Result> results_;
    BoardController board_;
    int64_t install_flag_ = 0;
    uint64_t seq_ = 0;
    std::string journal_;
    std::string note_;  // why the request in hand failed, for its journal line
    int signal_ = 0;    // asked for by a "kill" rule during the operation in hand
};

}  // namespace vexo::flashsim
