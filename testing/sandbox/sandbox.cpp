// The runner's side of the sandbox: starts it, reads its records and its log socket.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox_internal.h"
#include "vexo_fd_passing.hpp"
#include "vexo_owners.hpp"

namespace vexo::test {

using detail::Decoder;
using detail::Record;

// ---- Fixture ------------------------------------------------------------------------------

Fixture &Fixture::File(std::string path, std::string content, mode_t mode, uid_t uid,
                       gid_t gid) {
    // Each builder appends one spec and returns the fixture itself, so calls chain as in
    // fx.File(...).Kernel(...); the vectors keep the order of the calls, and duplicates are kept
    // as separate entries.
    files.push_back({std::move(path), std::move(content), mode, uid, gid});
    return *this;
}

Fixture &Fixture::Dir(std::string path, mode_t mode, uid_t uid, gid_t gid) {
    dirs.push_back({std::move(path), mode, uid, gid});
    return *this;
}

Fixture &Fixture::Link(std::string path, std::string target) {
    links.push_back({std::move(path), std::move(target)});
    return *this;
}

Fixture &Fixture::Kernel(std::string name, std::string content) {
    // Unlike the vector-backed builders, kernel is a map: a second call with the same name
    // replaces the earlier content instead of adding an entry.
    kernel[std::move(name)] = std::move(content);
    return *this;
}

Fixture &Fixture::Node(std::string path, mode_t mode, unsigned major, unsigned minor) {
    nodes.push_back({std::move(path), mode, major, minor});
    return *this;
}

Fixture &Fixture::Bind(std::string source, std::string target, bool read_only) {
    binds.push_back({std::move(source), std::move(target), read_only});
    return *this;
}

Fixture &Fixture::Mount(std::string source, std::string target, std::string fstype,
                        unsigned long flags, std::string data) {
    mounts.push_back({std::move(source), std::move(target), std::move(fstype), flags,
                      std::move(data)});
    return *this;
}

Fixture &Fixture::Collect(std::string path) {
    collect.push_back(std::move(path));
    return *this;
}

// carry starts out holding BuildTrees(), so Carry adds to the source and build trees rather than
// replacing them; an existing entry is not checked for.
Fixture &Fixture::Carry(std::string path) {
    carry.push_back(std::move(path));
    return *this;
}

std::vector<std::string> BuildTrees() {
    // Both values are macros fixed when this file is compiled, so they name this build's own
    // trees.
    return {VEXO_SANDBOX_SOURCE_TREE, VEXO_SANDBOX_BUILD_TREE};
}

// ---- Result -------------------------------------------------------------------------------

bool Result::exited() const {
    // An error, an unavailable reason or a missing status (-1) makes this false, so a run that
    // failed is never read as an exit; ok() relies on that through exit_code() returning -1.
    return error.empty() && unavailable.empty() && wait_status != -1 && WIFEXITED(wait_status);
}

int Result::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }

// The same guards as exited(): a signal is reported only for a run that produced a real wait
// status.
int Result::term_signal() const {
    return error.empty() && unavailable.empty() && wait_status != -1 && WIFSIGNALED(wait_status)
               ? WTERMSIG(wait_status)
               : 0;
}

namespace {

// The question a log assertion asked, as Describe repeats it.
std::string Asked(std::string_view what, std::string_view text, int priority, bool found) {
    // For example, what "containing", text "disk full", priority 3 and found false give: looked
    // for a log line containing "disk full" at priority 3: not captured.
    std::string out = "looked for a log line " + std::string(what) + " \"" + std::string(text) +
                      "\"";
    if (priority >= 0) out += " at priority " + std::to_string(priority);
    return out + (found ? ": captured" : ": not captured");
}

}  // namespace

bool Result::Logged(std::string_view text, int priority) const {
    bool found = false;
    for (const LogLine &l : log) {
        // Only the parsed message text is searched, not the tag or the raw datagram; the first
        // match ends the scan.
        if (l.text.find(text) != std::string::npos && (priority < 0 || l.priority == priority)) {
            found = true;
            break;
        }
    }
    // asked_ is mutable, so even this const call overwrites the question each time and Describe
    // repeats only the latest one.
    asked_ = Asked("containing", text, priority, found);
    return found;
}

std::string WithoutLineNumber(std::string_view text) {
    // A stem is a source file's name: lower case, digits and '_', starting with a letter.
    std::size_t i = 0;
    // The stem must start with a lower-case letter; otherwise i stays 0 and the check below
    // returns the text unchanged.
    if (i < text.size() && text[i] >= 'a' && text[i] <= 'z') {
        while (i < text.size() &&
               ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') ||
                text[i] == '_')) {
            ++i;
        }
    }
    // j starts past position i without checking it; the colon at i is checked afterwards, together
    // with the digits.
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // Worked example: "probe:123 failed" gives i = 5 (the colon), j = 9 (the space), result
    // "probe:N failed". "Probe:1 x" (upper case), "probe: x" (no digits) and "probe:12" (nothing
    // after the digits) all come back as they are.
    if (i == 0 || i >= text.size() || text[i] != ':' || j == i + 1 || j >= text.size() ||
        text[j] != ' ') {
        return std::string(text);
    }
    return std::string(text.substr(0, i)) + ":N" + std::string(text.substr(j));
}

// The tag is dropped: each entry is only the text, normalised by WithoutLineNumber.
std::vector<std::string> Result::Lines(int priority) const {
    std::vector<std::string> out;
    for (const LogLine &l : log) {
        if (priority < 0 || l.priority == priority) out.push_back(WithoutLineNumber(l.text));
    }
    return out;
}

// The header documents the default of 3 as LOG_ERR; this stops the build if syslog.h ever
// disagrees.
static_assert(LOG_ERR == 3, "Result::LoggedAt's default priority");

bool Result::LoggedAt(std::string_view stem, std::string_view text, int priority) const {
    // The comparison is whole-line: LoggedAt("probe", "failed") matches the text "probe:123
    // failed", but not "probe:123 failed twice", and never a line without a location.
    const std::string want = std::string(stem) + ":N " + std::string(text);
    bool found = false;
    for (const std::string &l : Lines(priority)) {
        if (l == want) {
            found = true;
            break;
        }
    }
    asked_ = Asked("equal to", want, priority, found);
    return found;
}

const FileState &Result::File(const std::string &path) const {
    // A function-local static gives a Missing state that outlives every Result, so a reference can
    // be returned for a path that was not collected.
    static const FileState missing;
    const auto it = files.find(path);
    return it == files.end() ? missing : it->second;
}

// The parts always come in this order: unavailable, error, status, notes, last log question, then
// every captured line.
std::string Result::Describe() const {
    std::string out;
    if (!unavailable.empty()) out += "unavailable: " + unavailable + "\n";
    if (!error.empty()) out += "error: " + error + "\n";
    // Run's scenario is the test's own function, whose status says nothing of the programs
    // it started: those report through notes.
    const std::string who = program.empty() ? "the test's scenario function" : program;
    // At most one of the exit and signal lines appears, since exited() and term_signal() test
    // exclusive wait-status cases.
    if (exited()) out += who + " exited with " + std::to_string(exit_code()) + "\n";
    if (term_signal() != 0) {
        out += who + " killed by signal " + std::to_string(term_signal()) + " (" +
               strsignal(term_signal()) + ")\n";
    }
    for (const auto &[key, value] : notes) {
        // Only the first 1000 characters of a note are shown, followed by "..." when more were
        // cut.
        constexpr std::size_t kShown = 1000;  // a note may hold a whole file
        out += "note " + key + ": " + value.substr(0, kShown) +
               (value.size() > kShown ? "..." : "") + "\n";
    }
    if (!asked_.empty()) out += asked_ + "\n";
    for (const LogLine &l : log) {
        // facility | priority rebuilds the syslog PRI number, for example LOG_DAEMON (24) |
        // LOG_ERR (3) prints as <27>.
        out += "log <" + std::to_string(l.facility | l.priority) + "> " + l.tag + ": " + l.text +
               "\n";
    }
    return out;
}

// Trace: "<27>probe[42]: disk full\n" loses the newline, gives priority 3 and facility 24, then
// the tag "probe[42]" and the text "disk full". raw keeps the datagram without its trailing NULs
// and newlines.
LogLine ParseLogLine(std::string_view d) {
    LogLine l;
    while (!d.empty() && (d.back() == '\0' || d.back() == '\n')) d.remove_suffix(1);
    l.raw.assign(d);
    if (d.size() > 2 && d[0] == '<') {
        const std::size_t close = d.find('>');
        int pri = 0;
        // close between 2 and 4 allows one to three digits; "<>", a longer number or a non-digit
        // leaves the prefix in the text and priority at 0.
        bool digits = close != std::string_view::npos && close > 1 && close < 5;
        for (std::size_t i = 1; digits && i < close; ++i) {
            digits = d[i] >= '0' && d[i] <= '9';
            pri = pri * 10 + (d[i] - '0');
        }
        if (digits) {
            l.priority = LOG_PRI(pri);
            l.facility = pri & LOG_FACMASK;
            d.remove_prefix(close + 1);
        }
    }
    // "Mmm dd hh:mm:ss " as syslog(3) and logger(1) write it.
    if (d.size() >= 16 && d[3] == ' ' && d[6] == ' ' && d[9] == ':' && d[12] == ':' &&
        d[15] == ' ') {
        // The timestamp is recognised only by its spaces and colons at fixed positions; any other
        // text at the front is left for the tag split.
        d.remove_prefix(16);
    }
    // Everything before the first ": " becomes the tag; without one the tag stays empty and the
    // whole rest is text.
    const std::size_t colon = d.find(": ");
    if (colon != std::string_view::npos) {
        l.tag.assign(d.substr(0, colon));
        d.remove_prefix(colon + 2);
    }
    l.text.assign(d);
    return l;
}

// ---- Running ------------------------------------------------------------------------------

namespace {

// Run and Unavailable return this as the unavailable reason, so a non-root run skips rather than
// fails.
const char kNeedRoot[] =
    "needs root (new namespaces, mounts, chroot); run the tests as root to exercise it";

// This only returns on EOF or an error, so it depends on Run making the read end non-blocking;
// EAGAIN then ends one drain.
void ReadPipe(int fd, std::string &buf) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // EOF or EAGAIN
    }
}

// MSG_DONTWAIT drains every queued datagram without blocking, one LogLine each; the 64 KiB buffer
// is thread_local static so it is not put on the stack at each call.
void ReadLog(int fd, std::vector<LogLine> &log) {
    static thread_local char datagram[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        log.push_back(ParseLogLine(std::string_view(datagram, static_cast<std::size_t>(n))));
    }
}

// Takes the complete records off the front of `buf`. True once a final record came.
bool TakeRecords(std::string &buf, Result &r) {
    // Records are decoded from the front; when the kind or the length-prefixed payload cannot be
    // decoded whole, the loop stops and those bytes stay in buf for the next read.
    bool final_record = false;
    std::size_t used = 0;
    for (;;) {
        Decoder head(std::string_view(buf).substr(used));
        std::uint32_t kind = 0;
        std::string payload;
        if (!head.U32(kind) || !head.Str(payload)) break;
        used += 8 + payload.size();
        Decoder d(payload);
        // Status, Unavailable and Failed are final; Refused and ScenarioError set a field while
        // more records may follow. Kinds not listed are skipped.
        switch (static_cast<Record>(kind)) {
        case Record::Status: {
            std::uint32_t st = 0;
            d.U32(st);
            r.wait_status = static_cast<int>(st);
            final_record = true;
            break;
        }
        case Record::Unavailable:
            r.unavailable = payload;
            final_record = true;
            break;
        case Record::Failed:
            r.error = "sandbox setup failed: " + payload;
            final_record = true;
            break;
        case Record::Refused:
            r.unavailable = payload;
            break;
        case Record::ScenarioError:
            r.error = "scenario process setup failed: " + payload;
            break;
        case Record::Note: {
            std::string key, value;
            // A later Note with the same key replaces the earlier value.
            if (d.Str(key) && d.Str(value)) r.notes[key] = value;
            break;
        }
        case Record::File: {
            std::string path;
            FileState f;
            std::uint32_t type = 0, mode = 0, uid = 0, gid = 0, count = 0;
            // The fields must be read in the order the inside writes them; a record that does not
            // decode whole is dropped without trace.
            if (d.Str(path) && d.U32(type) && d.U32(mode) && d.U32(uid) && d.U32(gid) &&
                d.Str(f.content) && d.Str(f.target) && d.U32(count)) {
                f.type = static_cast<FileState::Type>(type);
                f.mode = mode;
                f.uid = uid;
                f.gid = gid;
                // Entries stop at the announced count or at the first one that fails to decode.
                for (std::string entry; count > 0 && d.Str(entry); --count) {
                    f.entries.push_back(entry);
                }
                r.files[path] = std::move(f);
            }
            break;
        }
        }
    }
    // Only complete records are removed; a partial one stays at the front of buf.
    buf.erase(0, used);
    return final_record;
}

// Note can be called from several threads of a scenario; the lock keeps their records from
// interleaving on the shared descriptor.
std::mutex g_note_mutex;

// The test process's side of the device-request relay: takes the scenario's seccomp listener
// off `channel` and answers every stopped ioctl until no process inside is left to stop.
void ServeDeviceRequests(int channel, const DeviceRequestRelay &relay,
                         const std::atomic<bool> &gone) {
    // Waits for `fd` to be readable; false once the sandbox is gone or fd hung up.
    const auto wait = [&gone](int fd) {
        // Polling in 100 ms slices lets the thread see `gone` even when the descriptor never hangs
        // up; a hang-up without data gives false.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 100);
            if (n < 0 && errno != EINTR) return false;
            if (n > 0) return (p.revents & POLLIN) != 0;
            if (gone.load()) return false;
        }
    };
    // The first message on the channel carries the listener as a passed descriptor; nothing else
    // is read from it.
    if (!wait(channel)) return;
    UniqueFd listener(ReceiveFd(channel));
    if (!listener) return;  // the scenario never got one

    // The running kernel may report larger structures than these headers declare, so each buffer
    // takes the larger of the two sizes.
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<char> req_buf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> resp_buf(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto *req = reinterpret_cast<seccomp_notif *>(req_buf.data());
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(resp_buf.data());
    // Hang-up: every process under the filter is gone.
    while (wait(listener.get())) {
        // The kernel rejects SECCOMP_IOCTL_NOTIF_RECV with EINVAL unless the buffer is zeroed, so
        // it is cleared before every receive.
        std::fill(req_buf.begin(), req_buf.end(), 0);
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;  // the caller went meanwhile
            return;
        }
        // The filter stops ioctl, so args[0], args[1] and args[2] are its descriptor, request and
        // argument; the request is cut to 32 bits.
        DeviceRequest call;
        call.pid = static_cast<pid_t>(req->pid);
        call.fd = static_cast<int>(req->data.args[0]);
        call.request = static_cast<uint32_t>(req->data.args[1]);
        call.arg = req->data.args[2];
        const std::string link =
            "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(call.fd);
        // EBADF is the answer when the caller's descriptor cannot be stat'ed through /proc.
        DeviceAnswer answer{0, EBADF};
        struct stat st {};
        // The pid may already name another process: the id check after the stat says the
        // caller was still waiting, so the file was its own.
        const bool found = ::stat(link.c_str(), &st) == 0;
        // An invalid id means the caller is gone: nothing is answered, and relay.answer is not
        // called with a stale pid.
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) != 0) continue;
        if (found) {
            call.dev = st.st_dev;
            call.ino = st.st_ino;
            try {
                answer = relay.answer(call);
            } catch (...) {
                // An exception from the test's answer becomes EIO for the caller instead of ending
                // the serving thread.
                answer = {0, EIO};
            }
        }
        std::fill(resp_buf.begin(), resp_buf.end(), 0);
        resp->id = req->id;
        // The kernel expects a negated errno: for example {0, ENOTTY} is sent as val -1, error
        // -ENOTTY, and the caller's ioctl returns -1 with errno ENOTTY.
        resp->val = answer.error != 0 ? -1 : answer.value;
        resp->error = answer.error != 0 ? -answer.error : 0;
        ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, resp);  // ENOENT: the caller went
    }
}

}  // namespace

// Success means all n bytes moved; a short transfer returns false, though some bytes may already
// have been copied.
bool DeviceRequest::Read(uint64_t address, void *out, std::size_t n) const {
    iovec local{out, n};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), n};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool DeviceRequest::Write(uint64_t address, const void *in, std::size_t n) const {
    iovec local{const_cast<void *>(in), n};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), n};
    return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// The descriptors, the log socket and the optional relay pair are made before the fork; the runner
// then polls the report pipe and the log socket until the child is reaped.
Result Sandbox::Run(const std::function<int()> &scenario) const {
    Result r;
    if (::geteuid() != 0) {
        r.unavailable = kNeedRoot;
        return r;
    }
    detail::ChildFds fds;
    // Bind sources are checked here in the runner, so a missing source fails with its path and
    // errno before any namespace is built.
    for (const BindSpec &b : fixture_.binds) {
        if (struct stat st {}; ::stat(b.source.c_str(), &st) != 0) {
            r.error = "bind source " + b.source + ": " + std::strerror(errno);
            return r;
        }
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        r.error = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    UniqueFd rd(p[0]), wr(p[1]);
    UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!log) {
        r.error = std::string("socket: ") + std::strerror(errno);
        return r;
    }
    // Room for a burst of lines while this thread is busy elsewhere.
    const int rcvbuf = 4 << 20;
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN; when it is refused, SO_RCVBUF asks for the same 4 MiB,
    // which the kernel may cap.
    if (::setsockopt(log.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
        ::setsockopt(log.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    fds.report = wr.get();
    fds.log = log.get();
    UniqueFd relay_out, relay_in;
    if (fixture_.device_requests) {
        int s[2];
        // relay_out stays with the runner's relay thread; relay_in goes to the child through
        // fds.relay.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0) {
            r.error = std::string("socketpair: ") + std::strerror(errno);
            return r;
        }
        relay_out.reset(s[0]);
        relay_in.reset(s[1]);
        fds.relay = relay_in.get();
    }

    // Without the flush, stdio data buffered in the runner would be copied into the child and
    // written a second time.
    std::fflush(nullptr);  // else the children flush the runner's buffered output again
    const pid_t pid = ::fork();
    if (pid < 0) {
        r.error = std::string("fork: ") + std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        ::close(rd.get());
        detail::RunSandbox(fixture_, scenario, fds);
    }
    // The runner drops its own write end and relay end, so the pipe and channel hang up once only
    // the sandbox's copies are gone.
    wr.reset();
    relay_in.reset();
    ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
    // Ends when the sandbox's last process has gone: the channel or the listener hangs up.
    std::thread relay;
    // gone is set after the child is reaped, so the relay thread stops even if its descriptors
    // never hang up.
    std::atomic<bool> gone{false};
    if (fixture_.device_requests) {
        relay = std::thread(ServeDeviceRequests, relay_out.get(),
                            std::cref(*fixture_.device_requests), std::cref(gone));
    }

    // A timeout of 0 becomes a deadline a year away.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(fixture_.timeout_seconds != 0
                                                   ? fixture_.timeout_seconds
                                                   : 365u * 24 * 3600);
    std::string buf;
    bool timed_out = false;
    bool final_record = false;
    int outer_status = 0;
    for (;;) {
        pollfd pfd[2] = {{rd.get(), POLLIN, 0}, {log.get(), POLLIN, 0}};
        ::poll(pfd, 2, 50);
        ReadLog(log.get(), r.log);
        ReadPipe(rd.get(), buf);
        // After a final record only the exits remain: wait for them.
        final_record = TakeRecords(buf, r) || final_record;
        // Until a final record arrives, waitpid only checks; afterwards it blocks until the child
        // exits. final_record stays true once seen.
        const pid_t w = ::waitpid(pid, &outer_status, final_record ? 0 : WNOHANG);
        if (w == pid) break;
        // SIGKILL is sent once; the loop keeps going until waitpid reaps the child.
        if (!timed_out && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);  // init dies with it, and the namespace with init
            timed_out = true;
        }
    }
    // Data sent just before the exit may still be queued, so after joining the relay thread the
    // log and pipe are drained one last time.
    gone = true;
    if (relay.joinable()) relay.join();
    ReadLog(log.get(), r.log);
    ReadPipe(rd.get(), buf);
    TakeRecords(buf, r);
    // A timeout replaces any other error; otherwise a run with no error, no reason and no status
    // is reported with the raw status of the runner's child.
    if (timed_out) {
        r.error = "the sandbox did not finish within " +
                  std::to_string(fixture_.timeout_seconds) + " s and was killed";
    } else if (r.error.empty() && r.unavailable.empty() && r.wait_status == -1) {
        r.error = "the sandbox ended without reporting (runner child status " +
                  std::to_string(outer_status) + ")";
    }
    return r;
}

namespace {

// The program's path as execvp would find it.
std::string FindProgram(const std::string &name) {
    // This runs inside the scenario, so PATH is searched in the sandbox's filesystem; a name with
    // '/' is used as given, and a name not found comes back unchanged for execv to reject.
    if (name.find('/') != std::string::npos) return name;
    const char *path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    }
    return name;
}

bool IsElf(const std::string &path) {
    char magic[4] = {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The ELF magic is the four bytes 0x7f 'E' 'L' 'F'; a file shorter than four bytes or
    // unreadable counts as not ELF.
    return fd && ::read(fd.get(), magic, sizeof magic) == 4 && std::memcmp(magic, "\177ELF", 4) == 0;
}

}  // namespace

Result Sandbox::Exec(const std::vector<std::string> &argv) const {
    // The lambda runs inside the sandbox; argv is captured by reference and used only while Run is
    // running.
    Result r = Run([&argv] {
        if (argv.empty()) return 127;
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const std::string program = FindProgram(argv[0]);
        ::execv(program.c_str(), args.data());
        int err = errno;
        // A cross-built program (the armv7 updater) runs through the emulator that runs the
        // cross-built tests.
        std::vector<std::string> emulated;
        // VEXO_EMULATOR is split on whitespace into a command prefix; an empty value disables the
        // emulator retry.
        std::istringstream words(VEXO_EMULATOR);
        for (std::string w; words >> w;) emulated.push_back(w);
        // ENOEXEC on an ELF file means a foreign architecture, retried as the emulator words, the
        // program path and argv[1..]; ENOEXEC on another file is retried with execvp, whose shell
        // fallback runs scripts without "#!".
        if (err == ENOEXEC && !emulated.empty() && IsElf(program)) {
            emulated.push_back(program);
            emulated.insert(emulated.end(), argv.begin() + 1, argv.end());
            std::vector<char *> eargs;
            for (std::string &a : emulated) eargs.push_back(a.data());
            eargs.push_back(nullptr);
            ::execvp(eargs[0], eargs.data());
            err = errno;
        } else if (err == ENOEXEC) {
            ::execvp(args[0], args.data());  // a script without "#!": the shell runs it
            err = errno;
        }
        // 127 is the shell's status for a program that could not be started.
        std::fprintf(stderr, "vexo-sandbox: cannot run %s: %s\n", argv[0].c_str(),
                     std::strerror(err));
        return 127;
    });
    // program is set after the run, so Describe names the program instead of the scenario
    // function.
    r.program = argv.empty() ? "(no program)" : argv[0];
    return r;
}

bool Sandbox::Note(std::string_view key, std::string_view value) {
    // g_note_fd is negative outside a scenario process, so Note returns false there without
    // sending.
    if (detail::g_note_fd < 0) return false;
    detail::Encoder e;
    e.Str(key).Str(value);
    const std::lock_guard lock(g_note_mutex);
    return detail::SendRecord(detail::g_note_fd, Record::Note, e.str());
}

std::string Sandbox::Unavailable() {
    // Non-root is answered at once and not cached; otherwise the probe sandbox runs once per
    // process, and its unavailable reason is kept.
    if (::geteuid() != 0) return kNeedRoot;
    static const std::string probe = [] {
        Fixture fx;
        // The probe gets 60 s instead of the default 120 s.
        fx.timeout_seconds = 60;
        return Sandbox(fx).Run([] { return 0; }).unavailable;
    }();
    return probe;
}

}  // namespace vexo::test
