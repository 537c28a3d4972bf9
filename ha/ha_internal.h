// Inside the cluster client: the one form of its log lines.
#pragma once

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "ha.h"
#include "kovac.h"
#include "vexo_owners.hpp"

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

// The line of a failure that the system reports only by the platform's text of an error
// number (EINVAL for bad arguments, ENOMEM, ENOBUFS).
#define HA_LOG_ERRNO_TEXT(err) HA_LOG(LOG_ERR, "%s", std::strerror(err))

namespace ha::detail {

// String lists and hashes held by the cluster client.
using SzListPtr = vexo::UniqueHandle<SZLIST, KOVACSzListFree>;
using SzHashPtr = vexo::UniqueHandle<SZHASH, KOVACSzHashFree>;

// Runs fn on an owned list or hash through its T **: growing may move the block.
template <typename T, auto Free, typename Fn>
int OnBlock(vexo::UniqueHandle<T, Free> &block, Fn fn) {
    T *raw = block.release();
    const int rc = fn(&raw);
    block.reset(raw);
    return rc;
}

// The boost bracket: a storage web-API worker on a running cluster runs the enclosing call
// with raised niceness, I/O priority and OOM protection, and gets its own values back on
// every way out. Only values that could be read are raised (and so restored).
class PriorityBoost {
public:
    PriorityBoost() {
        if (HACheckIfChangePriority() == 1 &&
            HAGetPriority(&nice_, &ioprio_, &oomScoreAdj_, &oomAdj_) == 1) {
            HASetPriority(Raised(nice_, HA_BOOST_NICE), ioprio_ >= 0 ? HA_BOOST_IOPRIO : -1,
                          Raised(oomScoreAdj_, HA_BOOST_OOM_SCORE_ADJ),
                          Raised(oomAdj_, HA_BOOST_OOM_ADJ));
            boosted_ = true;
        }
    }
    PriorityBoost(const PriorityBoost &) = delete;
    PriorityBoost &operator=(const PriorityBoost &) = delete;
    ~PriorityBoost() {
        if (boosted_) {
            HASetPriority(nice_, ioprio_, oomScoreAdj_, oomAdj_);
        }
    }

private:
    static int Raised(int saved, int boost) { return saved == HA_PRIORITY_UNSET ? saved : boost; }

    int nice_ = 0;
    int ioprio_ = 0;
    int oomScoreAdj_ = HA_PRIORITY_UNSET;
    int oomAdj_ = HA_PRIORITY_UNSET;
    bool boosted_ = false;
};

}  // namespace ha::detail
