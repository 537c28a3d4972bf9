// The next power-on, a few minutes from now, before the reboot replacement powers off.
#include <csignal>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "reboot_internal.h"

namespace {

constexpr int kDaemonWaits = 5;

// The event daemon must be gone before the controller is programmed: wait for it a little,
// then end it.
void WaitForEventDaemon() {
    const pid_t pid = KOVACProcPidFileRead(SZF_KESTRD_PID);
    if (pid <= 0) {
        return;
    }
    for (int left = kDaemonWaits; left > 0; --left) {
        if (!KOVACProcIsAlive(pid)) {
            return;
        }
        UPDT_LOG("Waiting for kestrd terminatation --- %d", left);
        ::sleep(1);
    }
    if (KOVACProcIsAlive(pid)) {
        UPDT_LOG("Send SIGKILL to Kestrd");
        ::kill(pid, SIGKILL);
        ::sleep(3);
    }
}

}  // namespace

extern "C" int UPDTSchedulePowerOn(void) {
    WaitForEventDaemon();

    int second, minute, hour, lead;
    if (!updt::Exists(SZ_INITRD)) {
        // The installation environment keeps no usable system clock: ask the controller's.
        const vexo::UniqueFd bios(VEXOBiosOpen());
        if (!bios) {
            UPDT_LOG("Failed to get device.");
            return -1;
        }
        BIOS_RTC rtc{};
        // A clock reading past 23:59:59 would schedule a time that was never asked for.
        if (::ioctl(bios.get(), static_cast<unsigned long>(VEXO_BIOS_RTC_GET), &rtc) < 0 ||
            rtc.second > 59 || rtc.minute > 59 || rtc.hour > 23) {
            UPDT_LOG("Failed to get current time.");
            return -1;
        }
        second = rtc.second;
        minute = rtc.minute;
        hour = rtc.hour;
        lead = 1;
    } else {
        const std::time_t now = std::time(nullptr);
        struct tm local {};
        if (::localtime_r(&now, &local) == nullptr) {
            UPDT_LOG("Failed to get current time.");
            return -1;
        }
        second = local.tm_sec;
        minute = local.tm_min;
        hour = local.tm_hour;
        lead = 2;
    }

    minute += lead + (second > 29 ? 1 : 0);
    if (minute > 59) {
        hour += 1;
        minute -= 60;
    }
    if (hour > 23) {
        hour -= 24;
    }

    AUTO_POWER_ON schedule{};
    schedule.num = 1;
    schedule.enabled = 1;
    schedule.rgEntry[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 127};
    if (VEXOExternalAutoPowerOnHwSet(&schedule) < 0) {
        UPDT_LOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}
