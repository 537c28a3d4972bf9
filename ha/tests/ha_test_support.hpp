// What the cluster client's tests share: an earlier failure's code in the error slot, the
// slot's code as text, and the message of a cluster log line.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kovac.h"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"

namespace ha::test {

// Inside a sandbox: root keeps removing the fixed name szPath in /tmp and making it again
// (refill), while another user renames a file of theirs holding planted to the name
// whenever it is free. Returns how many of `reads` calls of answersRight() were false.
inline int ReadsWhileAPlantComesAndGoes(const char *szPath, const std::string &planted,
                                        const std::function<void()> &refill,
                                        const std::function<bool()> &answersRight, int reads) {
    const pid_t planter = ::fork();
    if (planter == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        for (unsigned i = 0;; ++i) {
            const std::string mine = "/tmp/.mine." + std::to_string(i % 64);
            if (vexo::test::WriteFile(mine, planted)) {
                ::rename(mine.c_str(), szPath);
            }
        }
    }
    const pid_t remover = ::fork();
    if (remover == 0) {
        for (;;) {
            ::unlink(szPath);
            refill();
        }
    }
    int wrong = 0;
    for (int i = 0; i < reads; ++i) {
        wrong += answersRight() ? 0 : 1;
    }
    ::kill(planter, SIGKILL);
    ::kill(remover, SIGKILL);
    ::waitpid(planter, nullptr, 0);
    ::waitpid(remover, nullptr, 0);
    return wrong;
}

// An earlier failure's code, kept unless a call records its own.
constexpr int kSentinel = 0x4200;
inline void SetSentinel() { KOVACErrSet(kSentinel, "sentinel", 1); }

// The error slot's code as "0x%04X".
inline std::string SlotCode() {
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%04X", static_cast<unsigned>(KOVACErrGet()));
    return sz;
}

// A cluster log line without its "[HA-<level>] <file>:<line>: " prefix.
inline std::string Message(const vexo::test::LogLine &line) {
    return line.text.substr(line.text.find(": ") + 2);
}

// The messages of the lines logged at priority or more urgent, in order.
inline std::vector<std::string> Messages(const vexo::test::Result &r, int priority) {
    std::vector<std::string> m;
    for (const auto &line : r.log) {
        if (line.priority <= priority) m.push_back(Message(line));
    }
    return m;
}

}  // namespace ha::test
