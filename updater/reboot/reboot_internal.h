// What the reboot replacement's functions share.
#pragma once

#include <string>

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

// The temporary name beside a program under /sbin that its replacement is made under.
std::string RebootTempName(const char *szTarget);
// Runs szCommand on szSource and the temporary name beside szTarget: 0, the command's exit
// status when it failed, or -1 (nothing is left under the temporary name then).
int MakeBeside(const char *szCommand, const char *szSource, const char *szTarget);
// Renames what stands under the temporary name over szTarget: 0 or -1.
int TakeName(const char *szTarget);
// A copy of szSource (cp -af), or a symbolic link to szLinkTarget, made under the temporary
// name and renamed over the target, so the target is never missing: 0, the command's exit
// status when it failed, or -1.
int CopyInPlace(const char *szSource, const char *szTarget);
int LinkInPlace(const char *szLinkTarget, const char *szLink);
// The renames in /sbin to the disk; whichever of them a power cut keeps, every name holds a
// whole program.
void SyncSbin();

}  // namespace updt
