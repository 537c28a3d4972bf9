// What the cluster client's tests share: an earlier failure's code in the error slot, the
// slot's code as text, and the message of a cluster log line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kovac.h"
#include "vexo_sandbox.hpp"

namespace ha::test {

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
