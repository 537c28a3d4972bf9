// The launcher as a program: started with command lines and a stand-in library whose
// behaviour each case picks, judged by its standard error text and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // as waitpid gives it
};

std::vector<std::string> Split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);) {
        parts.push_back(part);
    }
    return parts;
}

// Starts file (absolute, or found through our own PATH) with argv and exactly the
// environment env; collects both output streams.
Outcome Run(const std::string &file, const std::vector<std::string> &argv,
            const std::vector<std::string> &env) {
    Outcome o;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return o;
    }
    std::vector<char *> av, ev;
    for (const auto &a : argv) {
        av.push_back(const_cast<char *>(a.c_str()));
    }
    av.push_back(nullptr);
    for (const auto &e : env) {
        ev.push_back(const_cast<char *>(e.c_str()));
    }
    ev.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        execvpe(file.c_str(), av.data(), ev.data());
        _exit(126);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&o.out, &o.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (pid < 0 || waitpid(pid, &o.status, 0) != pid) {
        ADD_FAILURE() << "could not start or wait for " << argv[0];
    }
    return o;
}

// The launcher started as "updater" with args; the stand-in behaves as action says (empty:
// the library is not on the loader's path at all).
Outcome RunLauncher(const std::vector<std::string> &args, const std::string &action,
                    bool withLibrary = true) {
    // A child of the test binary is not emulated by itself: in the cross build the test
    // starts it through the emulator, which names it "updater".
    std::vector<std::string> argv;
    std::istringstream emulator(VEXO_EMULATOR);
    for (std::string word; emulator >> word;) argv.push_back(word);
    const bool emulated = !argv.empty();
    const std::string file = emulated ? argv.front() : LAUNCHER_PATH;
    if (emulated) {
        argv.insert(argv.end(), {"-0", "updater", LAUNCHER_PATH});
    } else {
        argv.push_back("updater");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // The loader searches LD_LIBRARY_PATH before the program's run path, which does not
    // exist on this machine.
    std::vector<std::string> env = {"LC_ALL=C", "OMBRELUNEX_STANDIN=" + action};
    if (withLibrary) {
        env.push_back(std::string("LD_LIBRARY_PATH=") + LAUNCHER_STANDIN_DIR);
    }
    Outcome o = Run(file, argv, env);
    // The emulator reports a fatal signal of its guest on its own line; that line is not
    // the launcher's.
    const std::string note = "qemu: uncaught target signal";
    if (const size_t at = o.err.find(note); emulated && at != std::string::npos) {
        o.err.erase(at, o.err.find('\n', at) + 1 - at);
    }
    return o;
}

TEST(Launcher, CommandLinesAndLibraryOutcomes) {
    const std::string usage = "Usage: updater\n  -h, --help             Show help\n";
    const std::string unknown = "Unknown argument: 63\n" + usage;
    constexpr int kAbort = 0x100 | SIGABRT;  // killed by this signal
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string action;
        std::string err;
        int exit;  // exit status, or kAbort
        bool ran;  // the library's entry point was called
    } cases[] = {
        {"no option, updaters succeed", {}, "return", "", 0, true},
        {"non-option words are ignored", {"now", "-"}, "return", "", 0, true},
        {"end of options", {"--", "-h"}, "return", "", 0, true},
        {"short help", {"-h"}, "return", usage, 0, false},
        {"long help", {"--help"}, "return", usage, 0, false},
        {"long-only help", {"-help"}, "return", usage, 0, false},
        {"abbreviated help", {"--he"}, "return", usage, 0, false},
        {"help never runs the updaters", {"-h"}, "error:never", usage, 0, false},
        {"only the first option counts", {"-h", "--bogus"}, "return", usage, 0, false},
        {"help found after a word", {"now", "-h"}, "return", usage, 0, false},
        {"unknown long option", {"--bogus"}, "return",
         "updater: unrecognized option '--bogus'\n" + unknown, 1, false},
        {"unknown short option", {"-x"}, "return",
         "updater: unrecognized option '-x'\n" + unknown, 1, false},
        {"help with an argument", {"--help=yes"}, "return",
         "updater: option '--help' doesn't allow an argument\n" + unknown, 1, false},
        {"library fails: its reason, not its message", {}, "error:index volume missing",
         "Program failed, reason=index volume missing\n", 1, true},
        {"library fails with an empty reason", {}, "error:", "Program failed, reason=\n", 1, true},
        {"foreign exception is not caught", {}, "foreign:bad index",
         "terminate called after throwing an instance of 'std::logic_error'\n"
         "  what():  bad index\n",
         kAbort, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = RunLauncher(c.args, c.action);
        EXPECT_EQ(o.err, c.err);
        if (c.exit == kAbort) {
            EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT)
                << "status " << o.status;
        } else {
            EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == c.exit)
                << "status " << o.status;
        }
        EXPECT_EQ(o.out, c.ran ? "RunAvailableUpdaters\n" : "");
    }
}

TEST(Launcher, DoesNotStartWithoutTheLibrary) {
    // The loader, not the launcher, refuses: the library is bound before main.
    const Outcome o = RunLauncher({"-h"}, "return", false);
    EXPECT_EQ(o.err, "updater: error while loading shared libraries: libombrelunexupdater.so: "
                     "cannot open shared object file: No such file or directory\n");
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 127) << "status " << o.status;
    EXPECT_EQ(o.out, "");
}

// Dynamic section and program headers of the built launcher, as readelf prints them.
std::string ReadElf() {
    const Outcome o = Run(LAUNCHER_READELF, {"readelf", "-W", "-d", "-l", LAUNCHER_PATH}, {"LC_ALL=C"});
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
    return o.out;
}

// For each line that contains key, in order: the value after it, up to the closing bracket
// ("(NEEDED)  Shared library: [libc.so.6]", "[Requesting program interpreter: /lib/ld.so]").
std::vector<std::string> Values(const std::string &text, const std::string &key) {
    std::vector<std::string> values;
    for (const std::string &line : Split(text, '\n')) {
        const size_t at = line.find(key);
        if (at == std::string::npos) {
            continue;
        }
        const size_t open = line.find('[', at + key.size());
        const size_t from = open == std::string::npos ? at + key.size() : open + 1;
        const size_t close = line.find(']', from);
        values.push_back(line.substr(from, close == std::string::npos ? close : close - from));
    }
    return values;
}

TEST(Launcher, LinkedAgainstThePackageLibraryFirst) {
    const std::string elf = ReadElf();
    std::vector<std::string> needed = Values(elf, "(NEEDED)");
#ifdef LAUNCHER_SANITIZED
    // The sanitizer build adds its runtimes (the address sanitizer's always first); the
    // order of the rest is the program's own.
    std::erase_if(needed, [](const std::string &lib) {
        return lib.starts_with("libasan.so") || lib.starts_with("libubsan.so");
    });
#endif
    ASSERT_FALSE(needed.empty()) << elf;
    EXPECT_EQ(needed.front(), "libombrelunexupdater.so");
    // After it only the platform's standard runtime.
    const std::vector<std::string> runtime = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                              "libc.so.6"};
    for (size_t i = 1; i < needed.size(); ++i) {
        EXPECT_NE(std::find(runtime.begin(), runtime.end(), needed[i]), runtime.end())
            << needed[i];
    }
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());

    // RUNPATH (searched after LD_LIBRARY_PATH), not the older RPATH; nothing of the build tree.
    EXPECT_EQ(Values(elf, "(RUNPATH)"), std::vector<std::string>{LAUNCHER_RUNPATH});
    EXPECT_TRUE(Values(elf, "(RPATH)").empty());

    const std::vector<std::string> interp = Values(elf, "Requesting program interpreter: ");
#if defined(__arm__)
    EXPECT_EQ(interp, std::vector<std::string>{"/lib/ld-linux-armhf.so.3"});
#elif defined(__x86_64__)
    EXPECT_EQ(interp, std::vector<std::string>{"/lib64/ld-linux-x86-64.so.2"});
#endif
}

}  // namespace
