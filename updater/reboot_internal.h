// What the reboot replacement's functions share.
#pragma once

#include "updater_internal.h"

// Present on a running system, absent in the installation environment.
inline constexpr char SZ_INITRD[] = "/initrd";
inline constexpr char SZF_KESTRD_PID[] = "/var/run/kestrd.pid";
inline constexpr char SZF_SBIN_REBOOT[] = "/sbin/reboot";
inline constexpr char SZF_SBIN_REBOOT_BAK[] = "/sbin/reboot.bak";
inline constexpr char SZF_SBIN_POWEROFF[] = "/sbin/poweroff";
inline constexpr char SZF_SBIN_HALT[] = "/sbin/halt";

namespace updt {

// Runs szCommand (a program and its options) on the two paths through the shell, each path
// one word: 0, the command's exit status when it failed, or -1 when it could not run or was
// killed.
int RunPathCommand(const char *szCommand, const char *szSource, const char *szTarget);

}  // namespace updt
