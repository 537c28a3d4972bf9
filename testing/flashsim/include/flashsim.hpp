// Test API of the flash and board-controller simulator (flashsimd).
//
// A test describes the flash with a FlashLayout, starts a Simulator on a private temporary
// directory and gets there the files mtd0 ... mtdN (windows into one NOR image), vexobios,
// vexo_install_flag, and the simulator's own files: control (commands, one a line),
// journal (one line per operation), state (geometry, locks, FIS records, violations) and
// image (the whole flash, byte for byte). The sandbox bind-mounts the device files on
// /dev/mtdN, /dev/vexobios and /proc/sys/kernel/vexo_install_flag.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim_abi.hpp"

namespace vexo::flashsim {

struct FisRecord {
    std::string name;  // at most 15 characters are stored (16 with the terminator)
    uint32_t flash_base = 0;
    uint32_t mem_base = 0;
    uint32_t size = 0;
    uint32_t entry_point = 0;
    uint32_t data_length = 0;
};

struct Partition {
    std::string name;                      // its FIS name
    uint32_t offset = 0;                   // in the image
    uint32_t size = 0;
    std::vector<uint8_t> content;          // laid at the partition's start; the rest is 0xFF
    std::optional<uint32_t> data_length;   // FIS data length; content.size() when unset
};

struct FlashLayout {
    uint32_t flash_size = 0;
    uint32_t erase_size = 0x10000;
    uint32_t flash_base = 0;         // FIS flash address of image offset 0
    std::vector<Partition> partitions;  // mtd0, mtd1, ... in this order
    int fis_index = -1;              // the partition holding the FIS directory, or -1
    std::vector<FisRecord> records;  // written into the directory in this order
    bool end_record = true;          // false: no 0xFF record, the slots after are zero-filled
    bool unlocked = false;           // blocks start locked unless set
    // A write that needs a bit to go from 0 to 1 fails EIO at the block that holds it (the
    // blocks before are written), as many chips' drivers answer; it is recorded as a
    // violation either way. Off, such a write succeeds and the cells keep old AND new.
    bool strict = false;
    bool unit_layout = false;        // the second layout: units of 16384 bytes, no NOR rules

    // The appliance's six partitions (RedBoot, zImage, rd.gz, vendor, RedBoot Config,
    // FIS Directory as mtd0 to mtd5) on 8 MiB, 64 KiB erase blocks, flash base 0xFF800000.
    static FlashLayout Standard();
    // The second layout: 967 units of 16384 bytes, eight equal partitions mtd0 to mtd7.
    static FlashLayout Units();

    // One record per named partition: its flash address, size and data length.
    std::vector<FisRecord> RecordsFromPartitions() const;
    // Broken variants of the directory.
    FlashLayout &WithoutRecord(std::string_view name);
    FlashLayout &WithRecord(FisRecord record);  // e.g. a name the engine does not know
    FlashLayout &WithoutEndRecord();
    Partition *Find(std::string_view name);

    std::vector<uint8_t> BuildDirectory() const;  // the directory partition's bytes
    std::vector<uint8_t> BuildImage() const;      // the whole flash
    std::string LayoutText(const std::string &image_path) const;  // what flashsimd reads
};

struct JournalEntry {
    uint64_t seq = 0;
    std::string device;  // "mtd1", "vexobios", "vexo_install_flag", "control"
    std::string op;      // read, write, MEMERASE, PARTSIZE, FISENTRY, POWERON, EVENT, CLOCK ...
    std::string args;    // "start=0x0 length=0x10000", "code=0x5700 length=0 data=\"\"" ...
    std::string result;  // "0", "16384", "EROFS (locked)", "EIO (injected)" ...
    // POWERON and EVENT: the request's whole record as it reached the board controller
    // (the journal line's "bytes=HEX", which args leaves out).
    std::vector<uint8_t> bytes;
};

struct WindowState {
    std::string name;
    uint64_t offset = 0, size = 0, data_end = 0;
};

struct ViolationState {
    std::string device;
    uint64_t flash_offset = 0, window_offset = 0, count = 0;
};

struct State {
    uint64_t flash_size = 0, erase_size = 0, flash_base = 0;
    std::vector<WindowState> windows;
    std::vector<std::pair<uint64_t, uint64_t>> locked;  // image ranges {offset, length}
    std::vector<FisRecord> records;                    // as the directory now reads
    int end_index = -1;                                // index of the 0xFF record, -1 none
    std::vector<ViolationState> violations;
    int64_t install_flag = 0;
    std::string text;  // the dump as read

    const WindowState *Window(std::string_view name) const;
    const FisRecord *Record(std::string_view name) const;
    bool Locked(uint64_t offset) const;
};

// The state file at path (a simulator's "state", or that file bound elsewhere, as inside a
// sandbox) read as Simulator::ReadState reads its own.
bool ReadStateFrom(const std::string &path, State *state);

class Simulator {
public:
    Simulator() = default;
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;
    ~Simulator() { Stop(); }

    // Non-empty when this process cannot run the simulator (not root, no /dev/fuse, no
    // daemon): the reason for GTEST_SKIP.
    static std::string SkipReason();
    // Non-empty when device requests from this process never reach a kernel driver:
    // qemu-arm user emulation answers unknown requests itself (ENOSYS).
    static std::string RequestSkipReason();

    // Writes the layout and image to a private temporary directory, starts flashsimd and
    // waits for its mount. false with *error when anything fails (nothing is left behind).
    // The daemon ends with the thread that called Start, however it ends. A sandbox that
    // binds the files into its own mount namespace starts the simulator before creating it.
    bool Start(const FlashLayout &layout, std::string *error);
    // Stops the daemon and unmounts, also after a crash of the daemon. 0 when the daemon
    // ended cleanly; safe to call twice.
    int Stop();

    const std::string &MountDir() const { return mount_; }
    std::string Path(std::string_view file) const { return mount_ + "/" + std::string(file); }
    pid_t DaemonPid() const { return pid_; }

    // One control command; 0 or the errno the simulator refused it with (*reply: its answer).
    //   fail DEVICE OP N ERRNO [TIMES] [block=K]
    //                                    the Nth read|write|erase|request|<request number>
    //                                    on DEVICE ("*" any) from now fails; TIMES in a row
    //                                    (default 1, 0 = all from then on); "request"
    //                                    counts every request, erases too. An erase or a
    //                                    write fails at its first block, or with block=K
    //                                    at the window's block K (counting only the
    //                                    operations that reach it); the blocks before the
    //                                    failing one are done, as on NOR flash
    //   kill DEVICE OP N SIGNAL [TIMES] [block=K]
    //                                    as "fail", but the operation's caller gets SIGNAL
    //                                    (KILL TERM INT HUP QUIT) before the answer: KILL
    //                                    stops an erase or a write at the block, as a power
    //                                    cut would; any other signal, and any read or
    //                                    request, lets the operation finish first
    //     ... 0x401C4D17 N ... tear=erase:B|program:B
    //                                    the FIS-entry request's rewrite of the directory's
    //                                    erase block (erase, then program, as NOR flash
    //                                    does) stops after B bytes of the block in that
    //                                    step: part erased over the old bytes, or the block
    //                                    erased and part programmed (program:0: erased)
    //   corrupt MTD OFFSET LENGTH [TIMES] reads of that window range come back inverted
    //   result DEVICE REQUEST VALUE|ERRNO the request returns VALUE, or fails with ERRNO
    //   clock S M H [DAY MONTH YEAR WEEKDAY]   the board controller's clock
    //   lock MTD | unlock MTD            set the lock of the window's blocks
    //   install_flag N                   set the reference count
    //   mark TEXT                        a line in the journal
    //   clear                            drop faults, corruptions and results
    //   request DEVICE REQUEST [VALUE|HEX]  make a request with its full argument; reply
    //                                    "result R\ndata HEX\n" (the unit layout's requests)
    int Control(std::string_view command, std::string *reply = nullptr) const;

    std::string JournalText() const;
    std::vector<JournalEntry> Journal() const;
    // Entries of one device, and op when non-empty.
    std::vector<JournalEntry> Journal(std::string_view device, std::string_view op = {}) const;
    bool ReadState(State *state) const;
    std::vector<uint8_t> Image() const;

private:
    std::string dir_;    // private temporary directory
    std::string mount_;  // dir_/mnt
    pid_t pid_ = -1;
};

}  // namespace vexo::flashsim
