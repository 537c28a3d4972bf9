// Inside the cluster client: the one form of its log lines.
#pragma once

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

}  // namespace ha::detail

// "[HA-<level word>] <source file stem>:<line>: " + text, through HALogPrint. prio is a
// constant from LOG_ERR to LOG_DEBUG, so level word and priority always agree.
#define HA_LOG(prio, fmt, ...)                                                              \
    HALogPrint((prio), "[HA-%s] %s:%d: " fmt, ::ha::detail::LevelWord<(prio)>(), KOVAC_SRC, \
               __LINE__ __VA_OPT__(, ) __VA_ARGS__)
