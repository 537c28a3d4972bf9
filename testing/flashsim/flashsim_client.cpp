// Starting and stopping flashsimd, and reading what it serves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "flashsim.hpp"
#include "vexo_owners.hpp"
#include "vexo_scratch_owner.hpp"

#ifndef VEXO_FLASHSIMD_PATH
#error "VEXO_FLASHSIMD_PATH names the flashsimd executable"
#endif

namespace vexo::flashsim {

namespace {

// Retries after EINTR and after short writes. A write returning 0 counts as failure, so the loop
// cannot spin forever.
bool WriteAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteNewFile(const std::string &path, const void *data, size_t size) {
    // O_EXCL with O_NOFOLLOW makes the open fail if anything, a symlink included, already sits at
    // path; the file is created with mode 0600.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Success also needs close to return 0, so a write error reported only at close still fails
    // the call.
    return fd && WriteAll(fd.get(), data, size) && fd.close() == 0;
}

// *out is cleared only once the open succeeds. On a read error it keeps the bytes read so far and
// the call returns false.
bool ReadAll(const std::string &path, std::string *out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

// Base 0 reads "0x" as hex, a leading "0" as octal and anything else as decimal. Text that does
// not parse gives 0 with no error.
uint64_t Num(const std::string &word) { return std::strtoull(word.c_str(), nullptr, 0); }

// A quoted word as the state dump writes it ("\x01", "\\", "\"").
std::string Unquote(std::istream &in) {
    std::string out;
    char c;
    in >> std::ws;
    // Returns empty when the next non-blank character is not a quote, and that character has
    // already been consumed.
    if (!in.get(c) || c != '"') {
        return out;
    }
    while (in.get(c) && c != '"') {
        if (c == '\\' && in.get(c) && c == 'x') {
            char hex[3] = {0, 0, 0};
            in.get(hex[0]);
            in.get(hex[1]);
            c = static_cast<char>(std::strtoul(hex, nullptr, 16));
        }
        out += c;
    }
    return out;
}

}  // namespace

// Returns the first window with that name, as a pointer into windows that lasts only while the
// vector is unchanged; null if none matches.
const WindowState *State::Window(std::string_view name) const {
    for (const auto &w : windows) {
        if (w.name == name) {
            return &w;
        }
    }
    return nullptr;
}

const FisRecord *State::Record(std::string_view name) const {
    for (const auto &r : records) {
        if (r.name == name) {
            return &r;
        }
    }
    return nullptr;
}

bool State::Locked(uint64_t offset) const {
    for (const auto &[at, length] : locked) {
        // Comparing offset - at with length avoids computing at + length, which could overflow.
        // With at=0x10000 and length=0x10000, 0x1FFFF is locked and 0x20000 is not; a length of 0
        // locks nothing.
        if (offset >= at && offset - at < length) {
            return true;
        }
    }
    return false;
}

// An empty result means the simulator can run. The checks are root, then /dev/fuse, then the
// daemon executable, and the first one that fails gives the reason.
std::string Simulator::SkipReason() {
    if (geteuid() != 0) {
        return "the flash simulator needs root (it mounts a FUSE filesystem)";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return "the flash simulator needs /dev/fuse";
    }
    if (access(VEXO_FLASHSIMD_PATH, X_OK) != 0) {
        return "flashsimd is not built at " VEXO_FLASHSIMD_PATH;
    }
    return {};
}

std::string Simulator::RequestSkipReason() {
    // The host kernel answers a request /dev/null does not know with ENOTTY; qemu-arm user
    // emulation answers every request it has no table entry for with ENOSYS, without a
    // system call, so such requests never reach the simulator either.
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Probes with the MTD info request on /dev/null. If the open fails, no skip is reported.
    MtdInfoUser info{};
    // Cleared so that a stale ENOSYS from an earlier call cannot be mistaken for this request's
    // answer.
    errno = 0;
    if (fd && ioctl(fd.get(), kMemGetInfo, &info) < 0 && errno == ENOSYS) {
        return "device requests do not reach the kernel under qemu user emulation "
               "(it answers them ENOSYS itself)";
    }
    return {};
}

bool Simulator::Start(const FlashLayout &layout, std::string *error) {
    // Tears down any earlier daemon and directory first, so Start may be called again on the same
    // object.
    Stop();
    char tmpl[] = "/tmp/flashsim.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    mount_ = dir_ + "/mnt";
    // Whoever finds the directory after this process was killed may take it away.
    if (!vexo::test::RecordScratchOwner(dir_)) {
        *error = "cannot record the owner of " + dir_ + ": " + std::strerror(errno);
        // Now that dir_ is set, Stop removes the fresh directory. Every later failure path calls
        // it for the same reason.
        Stop();
        return false;
    }
    std::string image_path = dir_ + "/image.bin";
    std::string layout_path = dir_ + "/layout";
    std::vector<uint8_t> image = layout.BuildImage();
    std::string text = layout.LayoutText(image_path);
    // The mount point and both files must exist before the fork, because the daemon reads the
    // layout file, which names the image.
    if (mkdir(mount_.c_str(), 0700) != 0 || !WriteNewFile(image_path, image.data(), image.size()) ||
        !WriteNewFile(layout_path, text.data(), text.size())) {
        *error = "cannot prepare " + dir_ + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        Stop();
        return false;
    }
    // Both ends are close-on-exec. In the child, dup2 puts the write end on descriptor 3 without
    // that flag, so only that copy survives execv; the "3" in fdarg names it.
    UniqueFd rd(p[0]), wr(p[1]);
    std::string fdarg = "3";
    std::vector<const char *> argv = {"flashsimd", "--layout", layout_path.c_str(),
                                      "--ready-fd", fdarg.c_str(), mount_.c_str(), nullptr};
    // Taken before fork so the child can tell that the parent died before prctl took effect, in
    // which case no death signal would ever come.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        Stop();
        return false;
    }
    if (pid == 0) {
        // The daemon goes with the test that started it, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent || dup2(wr.get(), 3) != 3) {
            _exit(127);
        }
        execv(VEXO_FLASHSIMD_PATH, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    pid_ = pid;
    // Drops the parent's write end. When the daemon dies without writing, read then returns 0 and
    // the loop ends at once instead of waiting out the 30 s deadline.
    wr.reset();
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd pfd{rd.get(), POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        // A deadline that has already passed, or a poll that times out or fails, ends the wait,
        // and the text read so far goes into the error.
        if (left <= 0 || poll(&pfd, 1, left) <= 0) {
            if (errno == EINTR) {
                continue;
            }
            said += "(no answer from flashsimd)";
            break;
        }
        char buf[256];
        ssize_t n = read(rd.get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        said.append(buf, static_cast<size_t>(n));
        // Only an exact "ok\n" counts as ready. Anything else the daemon writes collects in said
        // and is reported in the error.
        if (said == "ok\n") {
            return true;
        }
    }
    *error = "flashsimd did not mount: " + said;
    Stop();
    return false;
}

// Returns 0 when no daemon was running or it exited with status 0. It returns -1 if the daemon had
// to be killed, died by a signal, exited non-zero, or waitpid failed. pid_ and dir_ are reset, so
// calling Stop again does nothing.
int Simulator::Stop() {
    int result = 0;
    if (pid_ > 0) {
        int status = 0;
        pid_t r = -1;
        // 500 rounds of 20 ms sleep; SIGTERM is sent on every tenth round.
        for (int i = 0; i < 500; ++i) {  // 10 seconds
            // Again every 200 ms: a signal that lands between the daemon's check for the
            // end and its next read of /dev/fuse only sets the flag; the next one
            // interrupts the read.
            if (i % 10 == 0) {
                kill(pid_, SIGTERM);
            }
            r = waitpid(pid_, &status, WNOHANG);
            if (r != 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (r == 0) {
            // After 10 s without an exit, SIGKILL is sent and a blocking waitpid reaps the child.
            kill(pid_, SIGKILL);
            r = waitpid(pid_, &status, 0);
            result = -1;
        } else if (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result = -1;
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        // A daemon that died leaves its mount behind: take it away before the directory.
        umount2(mount_.c_str(), MNT_DETACH);
        rmdir(mount_.c_str());
        // Each known file is removed by name because rmdir needs an empty directory; any other
        // file left in dir_ keeps it in place.
        unlink((dir_ + "/image.bin").c_str());
        unlink((dir_ + "/layout").c_str());
        unlink((dir_ + "/" + vexo::test::kScratchOwnerFile).c_str());
        rmdir(dir_.c_str());
        dir_.clear();
        mount_.clear();
    }
    return result;
}

// Writes the command plus a newline in one write call, then reads the reply through the same
// descriptor. It returns the errno of a failed open or write, else 0; read errors are not
// reported.
int Simulator::Control(std::string_view command, std::string *reply) const {
    UniqueFd fd(open(Path("control").c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    std::string line(command);
    line += '\n';
    ssize_t n = write(fd.get(), line.data(), line.size());
    int err = n < 0 ? errno : 0;
    if (reply != nullptr) {
        reply->clear();
        char buf[4096];
        ssize_t got;
        // Reads by offset from 0 and grows the offset with the reply, so the position the write
        // left has no effect.
        while ((got = pread(fd.get(), buf, sizeof buf, static_cast<off_t>(reply->size()))) > 0) {
            reply->append(buf, static_cast<size_t>(got));
        }
    }
    return err;
}

std::string Simulator::JournalText() const {
    std::string text;
    ReadAll(Path("journal"), &text);
    return text;
}

// Splits each line as "seq device op args -> result" at the last " -> "; a line without an arrow
// is all head and gets an empty result. "12 mtd0 write 0x0 len=2 bytes=abcd -> ok" gives seq 12,
// device mtd0, op write, args "0x0 len=2", bytes {0xab, 0xcd} and result "ok".
std::vector<JournalEntry> Simulator::Journal() const {
    std::vector<JournalEntry> out;
    std::istringstream in(JournalText());
    std::string line;
    while (std::getline(in, line)) {
        JournalEntry e;
        size_t arrow = line.rfind(" -> ");
        std::string head = line.substr(0, arrow);
        if (arrow != std::string::npos) {
            e.result = line.substr(arrow + 4);
        }
        std::istringstream h(head);
        std::string seq;
        h >> seq >> e.device >> e.op;
        e.seq = Num(seq);
        std::getline(h >> std::ws, e.args);
        const size_t bytes = e.args.rfind(" bytes=");
        if (bytes != std::string::npos) {
            const std::string hex = e.args.substr(bytes + 7);
            // Decodes two hex digits at a time, so an odd last digit is ignored; std::stoul throws
            // on a pair with no hex digit.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                e.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            }
            e.args.resize(bytes);
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<JournalEntry> Simulator::Journal(std::string_view device, std::string_view op) const {
    std::vector<JournalEntry> out;
    for (auto &e : Journal()) {
        // An empty op keeps every entry of the device.
        if (e.device == device && (op.empty() || e.op == op)) {
            out.push_back(std::move(e));
        }
    }
    return out;
}

bool Simulator::ReadState(State *state) const { return ReadStateFrom(Path("state"), state); }

// Resets *state first, so a failed read leaves a default State. Lines with an unknown key or too
// few words are skipped, and the raw text stays in state->text.
bool ReadStateFrom(const std::string &path, State *state) {
    *state = State{};
    if (!ReadAll(path, &state->text)) {
        return false;
    }
    std::istringstream in(state->text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key, a, b, c, d, e;
        l >> key;
        if (key == "flash_size" && l >> a) {
            state->flash_size = Num(a);
        } else if (key == "erase_size" && l >> a) {
            state->erase_size = Num(a);
        } else if (key == "flash_base" && l >> a) {
            state->flash_base = Num(a);
        } else if (key == "window" && l >> a >> b >> c >> d) {
            state->windows.push_back({a, Num(b), Num(c), Num(d)});
        } else if (key == "locked" && l >> a >> b) {
            state->locked.emplace_back(Num(a), Num(b));
        } else if (key == "record" && l >> a >> b >> c >> d) {
            FisRecord r;
            r.flash_base = static_cast<uint32_t>(Num(b));
            r.mem_base = static_cast<uint32_t>(Num(c));
            r.size = static_cast<uint32_t>(Num(d));
            l >> a >> b;
            r.entry_point = static_cast<uint32_t>(Num(a));
            r.data_length = static_cast<uint32_t>(Num(b));
            r.name = Unquote(l);
            state->records.push_back(std::move(r));
        } else if (key == "end" && l >> a) {
            // "none" becomes -1; any other word goes through Num.
            state->end_index = a == "none" ? -1 : static_cast<int>(Num(a));
        } else if (key == "violation" && l >> a >> b >> c >> d) {
            state->violations.push_back({a, Num(b), Num(c), Num(d)});
        } else if (key == "install_flag" && l >> a) {
            // Read as signed decimal, unlike the other fields, which go through Num.
            state->install_flag = std::strtoll(a.c_str(), nullptr, 10);
        }
    }
    return true;
}

// Returns the whole image file as bytes, or an empty vector if it cannot be read.
std::vector<uint8_t> Simulator::Image() const {
    std::string text;
    ReadAll(Path("image"), &text);
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace vexo::flashsim
