// What the cluster client's tests share: an earlier failure's code in the error slot, the
// slot's code as text, and the message of a cluster log line.
#pragma once

#include <cstdio>
#include <string>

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

}  // namespace ha::test
