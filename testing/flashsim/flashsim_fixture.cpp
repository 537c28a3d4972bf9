/*
 * Decides whether a flash test can run and starts its simulator. Offers sets skip to the first
 * unmet need, and Start always demands at least the simulator.
 */
#include "flashsim_fixture.hpp"

#include "vexo_sandbox.hpp"

namespace vexo::flashsim {

bool TestFlash::Offers(Needs needs) {
    skip = vexo::test::Sandbox::Unavailable();
    if (skip.empty() && needs != Needs::Sandbox) skip = Simulator::SkipReason();
    if (skip.empty() && needs == Needs::Requests) skip = Simulator::RequestSkipReason();
    return skip.empty();
}

bool TestFlash::Start(const FlashLayout &layout, Needs needs) {
    if (!Offers(needs == Needs::Sandbox ? Needs::Reads : needs)) return false;
    if (!sim.Start(layout, &error) && error.empty()) error = "the simulator did not start";
    return ready();
}

}  // namespace vexo::flashsim
