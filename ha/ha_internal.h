// Inside the cluster client: the one form of its log lines.
#pragma once

#include <stdio.h>
#include <syslog.h>

#include "ha.h"
#include "kovac.h"

namespace ha::detail {

// The level word of each priority the cluster client logs at, LOG_ERR to LOG_DEBUG.
template <int Priority>
consteval const char *LevelWord() {
    static_assert(Priority >= LOG_ERR && Priority <= LOG_DEBUG,
                  "the cluster client logs at LOG_ERR to LOG_DEBUG only");
    constexpr const char *kWords[] = {"ERROR", "WARN", "NOTICE", "INFO", "DEBUG"};
    return kWords[Priority - LOG_ERR];
}

// /tmp is writable by everyone: state there counts only when root made it.
// A regular file owned by root, seen without following a link.
bool TmpFileTrusted(const char *szPath);
// A directory owned by root that neither group nor others may write, seen without following
// a link: what lies in it was put there by root.
bool TmpDirTrusted(const char *szPath);
// Opens a fixed /tmp file for reading, never through a link nor blocking on a FIFO; only a
// regular file owned by root is returned. nullptr with errno set otherwise (EPERM for a file
// of another kind or owner).
FILE *TmpFileOpenForReading(const char *szPath);

}  // namespace ha::detail

// "[HA-<level word>] <source file stem>:<line>: " + text, through HALogPrint. prio is a
// constant from LOG_ERR to LOG_DEBUG, so level word and priority always agree.
#define HA_LOG(prio, fmt, ...)                                                              \
    HALogPrint((prio), "[HA-%s] %s:%d: " fmt, ::ha::detail::LevelWord<(prio)>(), KOVAC_SRC, \
               __LINE__ __VA_OPT__(, ) __VA_ARGS__)
