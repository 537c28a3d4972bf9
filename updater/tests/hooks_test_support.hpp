// What the tests of the hook modes and the pre-check share: the updater run in the appliance
// sandbox on a running system, the engine's own log lines, and stand-in programs.
#pragma once

#include <gtest/gtest.h>

#include <sys/auxv.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vexo_vault_device.hpp"
#include "vexo_sandbox.hpp"

namespace hooks_test {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// Where stand-ins keep what they were asked.
inline constexpr char kRecords[] = "/vexo-test";

// A running system ("/initrd" present): the modes -p and -k answer there.
inline Fixture RunningSystem() {
    Fixture fx;
    fx.Dir("/initrd").Dir(kRecords);
    return fx;
}

inline Result RunUpdater(const Fixture &fx, const std::vector<std::string> &args) {
    std::vector<std::string> argv{VEXO_UPDATER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return Sandbox(fx).Exec(argv);
}

// A shell script at path that first appends its arguments, one line, to the record file
// <kRecords>/<name>.calls, then runs body.
inline void StandIn(Fixture &fx, const std::string &path, const std::string &name,
                    const std::string &body) {
    fx.File(path,
            "#!/bin/sh\necho \"$*\" >> " + std::string(kRecords) + "/" + name + ".calls\n" + body,
            0755);
    fx.Collect(std::string(kRecords) + "/" + name + ".calls");
}

// This machine as a vault device: the processor capability word the updater will see (qemu's
// for the guest under qemu-arm) and the reference script's answers for it. sodium_init first.
inline vault_test::Device ThisDevice() {
    vault_test::Device device;
    errno = 0;
    device.hwcap = getauxval(AT_HWCAP);
    EXPECT_FALSE(device.hwcap == 0 && errno == ENOENT) << "no AT_HWCAP on this machine";
    return device;
}

// The log lines of the given source files, in order, as "stem:N text" (line numbers left
// out), so that a stray or a missing line of the engine shows.
inline std::vector<std::string> EngineLines(const Result &r,
                                            const std::vector<std::string> &stems) {
    std::vector<std::string> out;
    for (const std::string &l : r.Lines()) {
        for (const auto &s : stems) {
            if (l.rfind(s + ":N ", 0) == 0) out.push_back(l);
        }
    }
    return out;
}

}  // namespace hooks_test
