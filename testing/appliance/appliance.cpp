// The appliance root and the patch builder for whole update runs in the sandbox.
#include "vexo_appliance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "vexodev.h"

namespace vexo::test {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

std::string Quote(const std::string &text) {
    std::string word = "'";
    for (const char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

void Shell(const std::string &command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        Fail("command failed: " + command);
    }
}

void Write(const std::string &path, const std::string &content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        Fail("write " + path);
    }
    out.close();
    ::chmod(path.c_str(), mode);
}

// Unpacked system archive data: half pseudo-random, half text, so xz has real work in both
// directions.
void WriteArchive(const std::string &path, uint64_t bytes) {
    const std::string command = "xz -0 -T1 -c > " + Quote(path);
    FILE *pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) {
        Fail("popen xz");
    }
    std::vector<unsigned char> block(1 << 16);
    uint32_t state = 0x2545F491u;
    uint64_t done = 0;
    for (uint64_t n = 0; done < bytes; ++n) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            if ((i / 2048) % 2 == 0) {
                state = state * 1664525u + 1013904223u;
                block[i] = static_cast<unsigned char>(state >> 24);
            } else {
                block[i] = static_cast<unsigned char>("system archive block "[i % 21] + n % 3);
            }
        }
        const std::size_t cb = static_cast<std::size_t>(std::min<uint64_t>(block.size(), bytes - done));
        if (std::fwrite(block.data(), 1, cb, pipe) != cb) {
            ::pclose(pipe);
            Fail("write to xz");
        }
        done += cb;
    }
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        Fail("xz failed");
    }
}

}  // namespace

std::string ChecksumLine(const std::string &dir, const std::string &name) {
    const std::string command = "cd " + Quote(dir) + " && /usr/bin/cksum -- " + Quote(name);
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        Fail("popen cksum");
    }
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read) {
        errno = 0;
        Fail("cksum " + name);
    }
    line[std::strcspn(line, "\n")] = '\0';
    int offset = -1, sum = 0, size = 0;
    if (VEXOChecksumSample((dir + "/" + name).c_str(), &offset, &sum, &size) != 0) {
        errno = 0;
        Fail("sample " + name);
    }
    return std::string(line) + " " + std::to_string(static_cast<long>(offset) + size) + " " +
           std::to_string(sum) + "\n";
}

std::string Names(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        return "-";
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &n : names) {
        text += (text.empty() ? "" : " ") + n;
    }
    return text;
}

void CksumOnceAt(const std::string &name, const std::string &action, bool fail) {
    constexpr char kAppliance[] = "/usr/bin/cksum.appliance";
    if (::rename("/usr/bin/cksum", kAppliance) != 0) {
        Fail("rename /usr/bin/cksum");
    }
    Write("/usr/bin/cksum",
          "#!/bin/sh\n"
          "case \"$3\" in " + Quote(name) + "|*/" + Quote(name) + ")\n"
          "  if [ ! -e /vexo-cksum-once ]; then\n"
          "    : > /vexo-cksum-once; " + action + (fail ? "; exit 1" : "") + "\n"
          "  fi ;;\n"
          "esac\n"
          "exec " + std::string(kAppliance) + " \"$@\"\n",
          0755);
}

std::string FileSizeLimitAction(uint64_t bytes) {
    return "/usr/bin/python3 -c 'import resource as r, sys; "
           "r.prlimit(int(sys.argv[1]), r.RLIMIT_FSIZE, "
           "(int(sys.argv[2]), r.getrlimit(r.RLIMIT_FSIZE)[1]))' $PPID " +
           std::to_string(bytes);
}

void CksumFailsOnceAtTheMovedArchive(const std::string &action) {
    CksumOnceAt("VexoUpgrade.tar.gz", action, true);
}

void SetKey(KeyList &keys, const std::string &key, std::optional<std::string> value) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto &kv) { return kv.first == key; });
    if (!value) {
        if (it != keys.end()) {
            keys.erase(it);
        }
    } else if (it != keys.end()) {
        it->second = *value;
    } else {
        keys.emplace_back(key, *value);
    }
}

std::string KeyFileText(const KeyList &keys) {
    std::string text;
    for (const auto &[key, value] : keys) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

void WritePatch(const std::string &dir, const PatchSpec &spec, const std::string &program) {
    // The sandbox's umask is 0: the patch's directories (and a /volume1 made on the way)
    // are made as an appliance makes them, closed to others, as the run requires of every
    // directory of a patch and of the volume it stages on.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask022;
    fs::create_directories(dir);
    // Root's own directory that only root may write, as the run requires of a patch.
    if (::chmod(dir.c_str(), 0755) != 0) {
        Fail("chmod " + dir);
    }
    KeyList version = spec.version;
    const auto has = [&](const char *key) {
        return std::any_of(version.begin(), version.end(), [&](const auto &kv) { return kv.first == key; });
    };
    const char *const sizes[][2] = {
        {"extractsize", nullptr}, {"packageextractsize", "16"},
        {"indexdbextractsize", "8"}, {"vexohdpackimgextractsize", "0"}};
    for (const auto &s : sizes) {
        if (!has(s[0])) {
            SetKey(version, s[0], s[1] != nullptr ? s[1] : std::to_string(spec.archive_bytes / 1024 + 1));
        }
    }
    for (const std::string &key : spec.drop) {
        SetKey(version, key, std::nullopt);
    }
    Write(dir + "/VERSION", KeyFileText(version));
    if (!program.empty()) {
        Shell("cp " + Quote(program) + " " + Quote(dir + "/updater"));
    }
    if (spec.archive_bytes > 0) {
        WriteArchive(dir + "/hda1.tgz", spec.archive_bytes);
    }
    if (spec.packages) {
        Write(dir + "/packages/FooUpdater.spk", std::string(3000, 'f'));
        Write(dir + "/packages/BarTool.spk", std::string(5000, 'b'));
    }
    if (spec.indexdb) {
        Write(dir + "/indexdb.txz", "index database\n");
    }
    if (spec.hdpack) {
        Write(dir + "/vexohdpack_img.txz", "disk pack image\n");
    }
    if (spec.fw_tool) {
        Write(dir + "/sas_fw_upgrade_tool", "#!/bin/sh\nexit 0\n", 0755);
    }
    if (spec.noflash) {
        Write(dir + "/noflashupdate", "");
    }
    for (const FileSpec &f : spec.files) {
        Write(dir + "/" + f.path, f.content, f.mode);
        // Another user's file in the patch (a chown keeps the mode but its set-id bits).
        if ((f.uid != 0 || f.gid != 0) && ::chown((dir + "/" + f.path).c_str(), f.uid, f.gid) != 0) {
            Fail("chown " + f.path);
        }
    }
    if (!spec.checksum) {
        return;
    }
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_regular_file() && name != "checksum.vexo" &&
            std::find(spec.unlisted.begin(), spec.unlisted.end(), name) == spec.unlisted.end()) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names) {
        text += ChecksumLine(dir, name);
    }
    Write(dir + "/checksum.vexo", text);
}

std::string Appliance::Unavailable() {
    std::string why = Sandbox::Unavailable();
    if (why.empty()) {
        why = ApplianceDevices::BlockUnavailable();
    }
    return why;
}

bool Appliance::Build(Fixture &fx, const ApplianceSpec &spec, const PatchSpec &patch,
                      std::string *error) {
    if (spec.running) {
        fx.Dir("/initrd");
    }
    fx.File("/etc.defaults/VERSION", KeyFileText(spec.version));
    fx.File("/etc.defaults/vexoinfo.conf", KeyFileText(spec.defaults));
    for (const FileSpec &f : spec.root_files) {
        fx.File(f.path, f.content, f.mode, f.uid, f.gid);
    }
    if (spec.system_mib > 0 &&
        !dev_.Block(fx, {.node = "/dev/md0", .fstype = spec.system_fstype, .mib = spec.system_mib,
                         .files = spec.system_fstype == "none" ? std::vector<FileSpec>{}
                                                               : spec.system_files},
                    error)) {
        return false;
    }
    if (spec.volume_mib > 0) {
        if (!dev_.Block(fx, {.node = "/dev/md2", .fstype = "ext4", .mib = spec.volume_mib,
                             .mount_point = "/volume1"},
                        error)) {
            return false;
        }
        fx.File("/run/vexostorage/volumetab",
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    }
    StandInCksum(fx);
    const std::string host = VEXO_UPDATER_PROGRAM;
    const std::string inside = std::string(kStandInDir) + "/updater.program";
    fx.Bind(host, inside, true);
    program_ = spec.patch_dir + "/updater";
    auto earlier = std::move(fx.prepare);
    fx.prepare = [dir = spec.patch_dir, patch, inside, earlier] {
        // The appliance starts without an update history, whatever the host's root holds.
        ::unlink("/var/log/vexoupdate.log");
        WritePatch(dir, patch, inside);
        if (earlier) {
            earlier();
        }
    };
    return true;
}

namespace {

#if defined(__x86_64__)
// Follows the child's system calls and keeps what each pwrite to the progress file wrote.
int TraceProgress(pid_t pid, std::vector<std::string> *pRecords,
                  const std::function<void(const std::string &)> &onRecord) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return -1;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int signal = 0;
    bool entry = true;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, 0, signal) != 0) {
            return -1;
        }
        signal = 0;
        if (::waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return status;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // The exec's own trap is not the program's; any other signal is passed on.
            signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        if (entry) {
            user_regs_struct regs {};
            ::ptrace(PTRACE_GETREGS, pid, 0, &regs);
            if (regs.orig_rax == SYS_pwrite64 && regs.rdx > 0 && regs.rdx < 256) {
                char link[256] = {};
                const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(regs.rdi);
                if (::readlink(fd.c_str(), link, sizeof link - 1) > 0 &&
                    std::strcmp(link, "/tmp/update.progress") == 0) {
                    std::string data(regs.rdx, '\0');
                    iovec local = {data.data(), data.size()};
                    iovec remote = {reinterpret_cast<void *>(regs.rsi), data.size()};
                    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) ==
                        static_cast<ssize_t>(data.size())) {
                        pRecords->push_back(data.substr(0, data.find(':', data.find(':') + 1)));
                        if (onRecord) {
                            onRecord(pRecords->back());
                        }
                    }
                }
            }
        }
        entry = !entry;
    }
}
#endif

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
// LeakSanitizer cannot run under ptrace: the sanitizer build checks leaks instead.
constexpr bool kTraceable = true;
#else
constexpr bool kTraceable = false;
#endif

UpdaterRun Start(const std::string &program, const std::vector<std::string> &args, bool trace,
                 const std::string &cwd, bool ignoreSigchld,
                 const std::function<void(const std::string &)> &onRecord) {
    (void)onRecord;  // only a traced run has records to hand out
    std::vector<std::string> words;
    std::istringstream emulator(VEXO_EMULATOR);
    for (std::string w; emulator >> w;) {
        words.push_back(w);
    }
    const bool emulated = !words.empty();
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    UpdaterRun run;
    run.traced = kTraceable && trace && !emulated;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return run;
    }
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        // A bare program name is found in the working directory, as a shell in the patch
        // directory would find it.
        if (program.find('/') == std::string::npos) {
            const char *path = std::getenv("PATH");
            ::setenv("PATH", (cwd + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        }
        if (ignoreSigchld) {
            ::signal(SIGCHLD, SIG_IGN);
        }
        if (run.traced) {
            ::ptrace(PTRACE_TRACEME, 0, 0, 0);
            ::raise(SIGSTOP);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
#if defined(__x86_64__)
    if (run.traced) {
        status = TraceProgress(pid, &run.progress, onRecord);
    } else
#endif
    {
        rusage usage {};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        run.max_rss_kb = usage.ru_maxrss;
    }
    run.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

UpdaterRun RunUpdater(const std::string &program, const std::vector<std::string> &args, bool trace,
                      const std::string &cwd, bool ignoreSigchld) {
    return Start(program, args, trace, cwd, ignoreSigchld, {});
}

UpdaterRun WatchUpdater(const std::string &program, const std::vector<std::string> &args,
                        const std::function<void(const std::string &)> &onRecord) {
    return Start(program, args, true, "/", false, onRecord);
}

bool ProgressTraced() { return kTraceable && std::string_view(VEXO_EMULATOR).empty(); }

std::string ReadProgress() {
    const int fd = ::open("/tmp/update.progress", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char buffer[64] = {};
    ssize_t n = -1;
    if (::flock(fd, LOCK_SH) == 0) {
        n = ::pread(fd, buffer, sizeof buffer - 1, 0);
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    if (n <= 0) {
        return {};
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    return second == std::string::npos ? std::string() : text.substr(0, second);
}

}  // namespace vexo::test
