// Stand-in programs inside the sandbox.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// Runs a shell command and returns its standard output, or "exit N" when it did not end with
// status 0. N is the raw wait status from pclose, so exit status 1 shows as "exit 256". The text
// then appears in the assertion message instead of matching an expected line.
std::string Output(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    const int status = p != nullptr ? pclose(p) : -1;
    return status == 0 ? out : "exit " + std::to_string(status);
}

// Runs cksum three ways on one file: the appliance's "-o 3" form, the plain form, and the real
// program from kRealProgramDir. The real output must equal the known CRC line, and both
// /usr/bin/cksum forms must print exactly what the real one prints.
TEST(StandIn, ApplianceCksumTakesDashO3AndPrintsTheRealCrc) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.ApplianceCksum().File("/data/f", "the appliance's cksum\n");
    const Result r = Sandbox(fx).Run([] {
        Sandbox::Note("o3", Output("/usr/bin/cksum -o 3 /data/f"));
        Sandbox::Note("plain", Output("/usr/bin/cksum /data/f"));
        Sandbox::Note("real", Output(std::string(vexo::test::kRealProgramDir) +
                                     "/cksum /data/f"));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The POSIX CRC of the text above, as GNU cksum prints it.
    EXPECT_EQ(r.notes.at("real"), "2952845413 22 /data/f\n");
    EXPECT_EQ(r.notes.at("o3"), r.notes.at("real"));
    EXPECT_EQ(r.notes.at("plain"), r.notes.at("real"));
}

}  // namespace
