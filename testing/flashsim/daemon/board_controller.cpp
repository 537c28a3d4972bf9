/*
 * Serves the three board-controller requests. The power-on schedule and an event record are read
 * from the argument and only described in the journal text. The clock request fills the argument
 * with seven clock bytes: those given to SetClock once it was called, and the host's UTC time
 * before that. Any other request number answers -ENOTTY.
 */
#include "board_controller.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "flashsim_abi.hpp"
#include "text.hpp"

namespace vexo::flashsim {

int64_t BoardController::Request(uint32_t request, std::vector<uint8_t> &arg, std::string *what) {
    switch (request) {
    case kPowerOnSchedule: {
        AutoPowerOn s;
        // An argument shorter than the record is padded with zeros first, so the memcpy never
        // reads past the vector; a longer argument keeps its tail, which the record ignores.
        arg.resize(std::max(arg.size(), sizeof s), 0);
        std::memcpy(&s, arg.data(), sizeof s);
        *what += " count=" + std::to_string(s.count) + " enabled=" + std::to_string(s.enabled) +
                 " entries=";
        // At most 100 entries are shown; a negative count shows none.
        int n = std::clamp(s.count, 0, 100);
        for (int i = 0; i < n; ++i) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "%s%02u:%02u/0x%02x", i == 0 ? "" : ",",
                          static_cast<unsigned>(s.entries[i].hour),
                          static_cast<unsigned>(s.entries[i].minute),
                          static_cast<unsigned>(s.entries[i].weekdays));
            *what += buf;
        }
        *what += " bytes=" + HexBytes(arg.data(), sizeof s);
        return 0;
    }
    case kBiosEvent: {
        BiosEvent e;
        arg.resize(std::max(arg.size(), sizeof e), 0);
        std::memcpy(&e, arg.data(), sizeof e);
        char code[16];
        std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(e.code));
        *what += std::string(" code=") + code + " length=" + std::to_string(e.length) +
                 " data=" + Quote(e.data, sizeof e.data) +
                 " bytes=" + HexBytes(arg.data(), sizeof e);
        return 0;
    }
    case kBiosClock: {
        uint8_t c[kBiosClockSize];
        if (clock_set_) {
            std::memcpy(c, clock_, sizeof c);
        } else {
            time_t now = time(nullptr);
            struct tm tm;
            gmtime_r(&now, &tm);
            c[0] = static_cast<uint8_t>(tm.tm_sec);
            c[1] = static_cast<uint8_t>(tm.tm_min);
            c[2] = static_cast<uint8_t>(tm.tm_hour);
            c[3] = static_cast<uint8_t>(tm.tm_mday);
            c[4] = static_cast<uint8_t>(tm.tm_mon + 1);
            // The year has two digits and the month counts from 1: a host date in 2024 gives
            // tm_year 124, so c[5] is 24.
            c[5] = static_cast<uint8_t>(tm.tm_year % 100);
            c[6] = static_cast<uint8_t>(tm.tm_wday);
        }
        // The answer replaces the argument whatever its length was: exactly kBiosClockSize bytes
        // go back, and the journal shows them as hours:minutes:seconds.
        arg.assign(c, c + sizeof c);
        char buf[32];
        std::snprintf(buf, sizeof buf, " clock=%02u:%02u:%02u", static_cast<unsigned>(c[2]),
                      static_cast<unsigned>(c[1]), static_cast<unsigned>(c[0]));
        *what += buf;
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

void BoardController::SetClock(const uint8_t (&clock)[kBiosClockSize]) {
    std::memcpy(clock_, clock, sizeof clock_);
    clock_set_ = true;
}

}  // namespace vexo::flashsim
