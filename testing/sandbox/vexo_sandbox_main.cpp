// vexo-sandbox [fixture options] -- command [args...]
// Runs a command inside the appliance sandbox and prints the system-log lines it wrote.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_sandbox.hpp"
#include "vexo_owners.hpp"

#define SYSLOG_NAMES  // facilitynames, prioritynames
#include <syslog.h>

namespace {

// Exit statuses of this tool: kSetupFailed covers bad options, host-file errors and sandbox
// errors. kUnavailable is returned instead when the result reports that the sandbox cannot run on
// this host.
constexpr int kSetupFailed = 125;
constexpr int kUnavailable = 77;

void Usage() {
    std::fputs(
        "usage: vexo-sandbox [options] -- command [args...]\n"
        "  --file PATH=CONTENT      file inside (mode 0644)\n"
        "  --copy PATH=HOSTFILE     file inside with a host file's content and mode\n"
        "  --dir PATH               directory inside (mode 0755)\n"
        "  --link PATH=TARGET       symbolic link inside\n"
        "  --kernel NAME=VALUE      /proc/sys/kernel/NAME inside\n"
        "  --node PATH=c|b:MAJ:MIN  device node inside (mode 0600)\n"
        "  --bind PATH=HOSTPATH     bind a host file or directory (--ro-bind: read-only)\n"
        "  --mount PATH=SOURCE:TYPE[:OPTIONS]  mount inside after nodes and binds (\"ro\" in\n"
        "                           OPTIONS: read-only; the rest go to the filesystem)\n"
        "  --hostname NAME          own UTS namespace with this host name\n"
        "  --net                    own network namespace (lo only)\n"
        "  --syscall405 0|ENOSYS|EPERM|N  answer system call 405\n"
        "  --instant-sleep          sleeps inside return at once\n"
        "  --timeout SECONDS        kill the sandbox after this (default 120)\n"
        "  --collect PATH           print PATH's content after the command\n"
        "  --log-file FILE          append the raw log lines to FILE ('-': stdout)\n"
        "Exit status: the command's (128+N for signal N), 125 when the sandbox failed,\n"
        "77 when it cannot run here (not root, namespaces refused).\n",
        stderr);
}

// Every malformed option value and failed host read ends here, so the process exits with 125 and
// never starts the sandbox.
[[noreturn]] void Die(const std::string &msg) {
    std::fprintf(stderr, "vexo-sandbox: %s\n", msg.c_str());
    std::exit(kSetupFailed);
}

// Splits at the first '=', so a path cannot hold '=' but the value can: "--file /a=b=c" gives path
// "/a" and content "b=c". opt names the option in the error message.
std::pair<std::string, std::string> Split(const char *opt, const char *arg) {
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr) Die(std::string(opt) + " needs PATH=VALUE, got \"" + arg + "\"");
    return {std::string(arg, static_cast<std::size_t>(eq - arg)), std::string(eq + 1)};
}

// Sets mode to the file's permission bits, including setuid, setgid and sticky (07777), and drops
// the file type. Reads the whole file in 64 KiB chunks and exits through Die on any open, stat or
// read failure, so the caller's default mode is always overwritten.
std::string ReadHostFile(const std::string &path, mode_t &mode) {
    vexo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) Die("cannot read " + path + ": " + std::strerror(errno));
    mode = st.st_mode & 07777;
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    if (n < 0) Die("cannot read " + path + ": " + std::strerror(errno));
    return out;
}

// Takes four errno names, or else a number parsed by strtol with base 0, so "0x10" and "010"
// (octal, 8) are accepted. The whole string must parse, be non-empty and lie in 0..4095.
int ParseErrno(const std::string &s) {
    if (s == "ENOSYS") return ENOSYS;
    if (s == "EPERM") return EPERM;
    if (s == "EINVAL") return EINVAL;
    if (s == "EFAULT") return EFAULT;
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || *end != '\0' || v < 0 || v > 4095) Die("bad --syscall405 value " + s);
    return static_cast<int>(v);
}

// Walks a syslog CODE table up to its entry with a null name and returns the first name whose
// value matches, or "?" when no entry does.
const char *Name(const CODE *table, int value) {
    for (const CODE *c = table; c->c_name != nullptr; ++c) {
        if (c->c_val == value) return c->c_name;
    }
    return "?";
}

}  // namespace

int main(int argc, char **argv) {
    vexo::test::Fixture fx;
    std::string log_file;
    // i survives the loop: after it, i indexes the first word of the command.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt == "--help" || opt == "-h") {
            Usage();
            return 0;
        }
        // Options without a value are matched before the value check below, so they may come last
        // before "--".
        if (opt == "--net") {
            fx.network = true;
            continue;
        }
        if (opt == "--instant-sleep") {
            fx.instant_sleep = true;
            continue;
        }
        // Every other option, known or not, takes the next argument as its value; when none is
        // left the tool prints usage and exits 125.
        if (i + 1 >= argc) {
            Usage();
            return kSetupFailed;
        }
        // After this increment, argv[i - 1] is the option itself, which Split names in its
        // messages.
        const char *arg = argv[++i];
        if (opt == "--file") {
            auto [path, content] = Split(argv[i - 1], arg);
            fx.File(path, content);
        } else if (opt == "--copy") {
            auto [path, host] = Split(argv[i - 1], arg);
            mode_t mode = 0644;
            std::string content = ReadHostFile(host, mode);
            fx.File(path, std::move(content), mode);
        } else if (opt == "--dir") {
            fx.Dir(arg);
        } else if (opt == "--link") {
            auto [path, target] = Split(argv[i - 1], arg);
            fx.Link(path, target);
        } else if (opt == "--kernel") {
            auto [name, value] = Split(argv[i - 1], arg);
            fx.Kernel(name, value);
        } else if (opt == "--node") {
            auto [path, spec] = Split(argv[i - 1], arg);
            char type = 0;
            unsigned major = 0, minor = 0;
            // "c:1:3" gives a character node with numbers 1 and 3. Anything that does not yield
            // all three fields, or a type other than c or b, is refused.
            if (std::sscanf(spec.c_str(), "%c:%u:%u", &type, &major, &minor) != 3 ||
                (type != 'c' && type != 'b')) {
                Die("bad --node value " + spec);
            }
            fx.Node(path, (type == 'c' ? S_IFCHR : S_IFBLK) | 0600, major, minor);
        } else if (opt == "--bind" || opt == "--ro-bind") {
            auto [path, host] = Split(argv[i - 1], arg);
            // The host path goes first and the path inside second; only --ro-bind sets the
            // read-only flag.
            fx.Bind(host, path, opt == "--ro-bind");
        } else if (opt == "--mount") {
            auto [path, spec] = Split(argv[i - 1], arg);
            // c1 ends SOURCE and c2 ends TYPE. In "tmpfs:tmpfs:ro,size=1m" c1 = 5 and c2 = 11. An
            // empty source (c1 == 0) or nothing after the first colon is refused.
            const std::size_t c1 = spec.find(':');
            const std::size_t c2 = c1 == std::string::npos ? c1 : spec.find(':', c1 + 1);
            if (c1 == std::string::npos || c1 == 0 || c1 + 1 == spec.size()) {
                Die("bad --mount value " + spec);
            }
            unsigned long flags = 0;
            std::string data;
            if (c2 != std::string::npos) {
                std::string_view rest(spec);
                rest.remove_prefix(c2 + 1);
                // Splits OPTIONS at commas. "ro" becomes MS_RDONLY and every other non-empty item
                // joins data, so "ro,size=1m" gives MS_RDONLY and "size=1m".
                while (!rest.empty()) {
                    // Without a further comma the item runs to the end, and the prefix removal
                    // below then empties rest, which ends the loop.
                    const std::size_t comma = std::min(rest.find(','), rest.size());
                    const std::string_view o = rest.substr(0, comma);
                    if (o == "ro") {
                        flags |= MS_RDONLY;
                    } else if (!o.empty()) {
                        data += (data.empty() ? "" : ",") + std::string(o);
                    }
                    rest.remove_prefix(std::min(comma + 1, rest.size()));
                }
            }
            // With no options c2 is npos, so the length c2 - c1 - 1 is huge and substr takes the
            // rest: "proc:proc" gives source "proc" and type "proc".
            fx.Mount(spec.substr(0, c1), path, spec.substr(c1 + 1, c2 - c1 - 1), flags, data);
        } else if (opt == "--hostname") {
            fx.hostname = arg;
        } else if (opt == "--syscall405") {
            fx.syscall405 = ParseErrno(arg);
        } else if (opt == "--timeout") {
            fx.timeout_seconds = static_cast<unsigned>(std::strtoul(arg, nullptr, 10));
        } else if (opt == "--collect") {
            fx.Collect(arg);
        } else if (opt == "--log-file") {
            log_file = arg;
        } else {
            Usage();
            return kSetupFailed;
        }
    }
    // Reached both when "--" never came and when nothing follows it.
    if (i >= argc) {
        Usage();
        return kSetupFailed;
    }
    // The sandbox runs to completion before anything is printed; its log lines and collected files
    // are printed below, before the status checks, so they appear even when the run failed.
    const std::vector<std::string> command(argv + i, argv + argc);
    const vexo::test::Result r = vexo::test::Sandbox(fx).Exec(command);

    FILE *raw = nullptr;
    vexo::UniqueFile raw_owner;
    // "-" sends the raw lines to standard output; with no --log-file raw stays null and each line
    // is printed decoded on standard error instead.
    if (log_file == "-") {
        raw = stdout;
    } else if (!log_file.empty()) {
        // "a" appends, so several runs can share one file; "e" is glibc's close-on-exec flag.
        raw_owner.reset(std::fopen(log_file.c_str(), "ae"));
        if (!raw_owner) Die("cannot open " + log_file + ": " + std::strerror(errno));
        raw = raw_owner.get();
    }
    for (const vexo::test::LogLine &l : r.log) {
        if (raw != nullptr) {
            std::fprintf(raw, "%s\n", l.raw.c_str());
        } else {
            // Facility and priority numbers are shown by their syslog names, or "?" when the table
            // has no entry for them.
            std::fprintf(stderr, "vexo-sandbox: log %s.%s %s: %s\n",
                         Name(facilitynames, l.facility), Name(prioritynames, l.priority),
                         l.tag.c_str(), l.text.c_str());
        }
    }
    // Each collected path is reported on standard output as present or missing, followed by its
    // content only when it is a regular file.
    for (const auto &[path, f] : r.files) {
        std::printf("vexo-sandbox: collected %s (%s)\n", path.c_str(),
                    f.exists() ? "present" : "missing");
        if (f.type == vexo::test::FileState::Regular) std::fwrite(f.content.data(), 1, f.content.size(), stdout);
    }
    // The unavailable case is checked first, so it returns 77 even if an error was also recorded.
    if (!r.unavailable.empty()) {
        std::fprintf(stderr, "vexo-sandbox: cannot run here: %s\n", r.unavailable.c_str());
        return kUnavailable;
    }
    if (!r.error.empty()) Die(r.error);
    // A command killed by signal N exits 128+N, as a shell reports it; otherwise its own exit code
    // passes through.
    if (r.term_signal() != 0) return 128 + r.term_signal();
    return r.exit_code();
}
