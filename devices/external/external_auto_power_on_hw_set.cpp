// The weekly power-on schedule: local times converted to the board controller's UTC clock.
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>

#include "vexo_owners.hpp"
#include "vexodev.h"

namespace {

// The mask bit a weekday bit moves to, indexed by the day shift (0 the previous day, 1 the
// same, 2 the next) plus the weekday's bit number.
constexpr uint8_t kWeekdayRotation[] = {64, 1, 2, 4, 8, 16, 32, 64, 1};
constexpr int kWeekdays = 7;

// Only whole entries of a real clock convert within the rotation table.
bool ScheduleFits(const AUTO_POWER_ON &schedule) {
    if (schedule.num < 0 || schedule.num > AUTO_POWER_ON_MAX_ENTRY) {
        return false;
    }
    for (int i = 0; i < schedule.num; ++i) {
        if (schedule.rgEntry[i].hour > 23 || schedule.rgEntry[i].minute > 59) {
            return false;
        }
    }
    return true;
}

// Seconds to add to local time to get UTC, at this moment; false when the clock cannot be
// broken down.
bool OffsetToUtc(long *pOffset) {
    const time_t now = ::time(nullptr);
    struct tm local;
    ::tzset();
    if (::localtime_r(&now, &local) == nullptr) {
        return false;
    }
    long dstShift = 0;
    if (local.tm_isdst == 1) {
        local.tm_isdst = 0;
        const time_t asStandard = ::mktime(&local);
        if (asStandard == static_cast<time_t>(-1)) {
            return false;
        }
        dstShift = static_cast<long>(asStandard - now);
    }
    *pOffset = ::timezone - dstShift;
    return true;
}

void ConvertEntries(const AUTO_POWER_ON &local, long offset, AUTO_POWER_ON *pUtc) {
    const int hourShift = static_cast<int>(offset / 3600);
    const int minuteShift = static_cast<int>((offset % 3600) / 60);
    for (int i = 0; i < local.num; ++i) {
        const AUTO_POWER_ON_ENTRY &in = local.rgEntry[i];
        const int minute = in.minute + minuteShift;
        const int carry = minute < 0 ? -1 : (minute > 59 ? 1 : 0);
        const int hour = in.hour + carry + hourShift + 24;
        const int dayShift = hour / 24;
        uint8_t mask = 0;
        for (int day = 0; day < kWeekdays; ++day) {
            if ((in.weekdayMask & (1u << day)) != 0) {
                mask |= kWeekdayRotation[dayShift + day];
            }
        }
        pUtc->rgEntry[i] = {static_cast<uint8_t>((minute + 60) % 60),
                            static_cast<uint8_t>(hour % 24), mask};
    }
}

}  // namespace

extern "C" int VEXOExternalAutoPowerOnHwSet(AUTO_POWER_ON *pSchedule) {
    if (pSchedule == nullptr || (pSchedule->enabled != 0 && !ScheduleFits(*pSchedule))) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    const vexo::UniqueFd bios(VEXOBiosOpen());
    if (!bios) {
        return -1;
    }
    AUTO_POWER_ON record;
    if (pSchedule->enabled == 0) {
        // Off: the controller gets the caller's record as it is.
        std::memcpy(&record, pSchedule, sizeof record);
    } else {
        std::memset(&record, 0, sizeof record);
        record.num = pSchedule->num;
        record.enabled = pSchedule->enabled;
        long offset = 0;
        if (!OffsetToUtc(&offset)) {
            return -1;
        }
        ConvertEntries(*pSchedule, offset, &record);
    }
    if (::ioctl(bios.get(), static_cast<unsigned long>(VEXO_BIOS_AUTO_POWER_ON_SET), &record) < 0) {
        return -1;
    }
    VEXOBiosEventSet(pSchedule->enabled != 0 ? 0x5700 : 0x5701, 0, nullptr);
    return 0;
}
