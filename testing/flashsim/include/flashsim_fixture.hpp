// A test's flash simulator, started in the sandboxed tests that use it, and the one macro that
// skips the test where this machine cannot run it or fails it where the simulator did not start.
#pragma once

#include <string>

#include "flashsim.hpp"

namespace vexo::flashsim {

// What a test asks of the machine: only the appliance sandbox, or also the simulator, whose
// files are read and written, or also reached with device requests.
enum class Needs { Sandbox, Reads, Requests };

struct TestFlash {
    Simulator sim;
    std::string skip;   // why this machine cannot run the test
    std::string error;  // why preparing it failed

    // Whether the machine offers what the test needs; skip says why not.
    bool Offers(Needs needs);
    // Offers(needs), then the simulator on layout; a failure to start is error.
    bool Start(const FlashLayout &layout, Needs needs = Needs::Requests);
    bool ready() const { return skip.empty() && error.empty(); }
};

}  // namespace vexo::flashsim

// Skips the test with the reason, or fails it with the error, of a TestFlash, or of any test
// fixture that keeps the same two fields (such as the expression that starts one).
#define VEXO_REQUIRE_FLASH(flash)                                          \
    do {                                                                   \
        const auto &vexo_flash_ = (flash);                                 \
        if (!vexo_flash_.skip.empty()) GTEST_SKIP() << vexo_flash_.skip;   \
        ASSERT_TRUE(vexo_flash_.error.empty()) << vexo_flash_.error;       \
    } while (0)
