// The board controller behind /dev/vexobios: it takes the power-on schedule and event
// records and answers the clock. It keeps nothing of a schedule or an event; the journal
// entry its answer describes is the record of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim_abi.hpp"

namespace vexo::flashsim {

class BoardController {
public:
    static constexpr std::string_view kDevice = "vexobios";

    // One request on the device with its argument bytes (in and out). Appends what it took
    // or gave to *what (the journal entry, the whole record as `bytes` included). Returns 0
    // or -errno.
    int64_t Request(uint32_t request, std::vector<uint8_t> &arg, std::string *what);

    // The clock from now on: seconds, minutes, hours, day, month, year, weekday. Until it is
    // set the clock reads the host's time (UTC).
    void SetClock(const uint8_t (&clock)[kBiosClockSize]);

private:
    uint8_t clock_[kBiosClockSize] = {};
    bool clock_set_ = false;
};

}  // namespace vexo::flashsim
