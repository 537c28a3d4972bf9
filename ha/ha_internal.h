// Inside the cluster client: the one form of its log lines.
#pragma once

#include <stdio.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ha.h"
#include "kovac.h"
#include "vexo_files.hpp"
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

// /tmp is writable by everyone. A directory there counts only when root owns it and
// neither group nor others may write it, seen without following a link: what lies in it
// was put there by root.
bool TmpDirTrusted(const char *szPath);
// Opens a fixed /tmp file for reading: only root's own regular file with one name, never
// through a link nor blocking on a FIFO (vexo::OpenRegular). nullptr with errno otherwise.
inline FILE *TmpFileOpenForReading(const char *szPath) {
    return vexo::OpenRegularForReading(szPath, vexo::kRootOwn).release();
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

// ---- The cluster tools' fixed commands ----------------------------------------------------
namespace ha::crm {

// Every command the client issues through the cluster tools, in the order of the table.
enum class Cmd : int {
    kCibQuery,                 // cibadmin -Ql --xpath XPATH
    kDeleteCliStandby,         // crm configure delete cli-standby-DUMMY_START
    kDeleteCliPrefer,          // crm configure delete cli-prefer-DUMMY_START
    kDeleteInfoSetRole,        // crm_resource ... INFO_SET ... target-role
    kDeleteConfSyncRole,       // ... CONF_SYNC
    kDeleteCheckpointRole,     // ... CHECKPOINT_LAST
    kDeleteDrbdRole,           // ... DRBD target-role
    kDeleteDrbdManaged,        // ... DRBD is-managed
    kCibCreate,                // cibadmin --create -X XML
    kCibDeleteXpath,           // cibadmin --delete --xpath XPATH
    kNodeMessage,              // crm_node --node HOST --mesg MESSAGE
    kNodeFence,                // crm -F node fence HOST
    kNodeClearState,           // crm -F node clearstate HOST
    kNodeDelete,               // crm node delete HOST
    kNodeRemove,               // crm_node -R NODE_ID --force
    kCibDeleteNode,            // cibadmin --delete --obj_type nodes --crm_xml <node uname=HOST/>
    kCibDeleteNodeState,       // ... status ... <node_state uname=HOST/>
    kObjctlDeleteMember,       // corosync-objctl -d runtime.totem.pg.mrp.srp.members.HOST
    kCount,
};

// Elements of a fixed vector, its NULL included.
inline constexpr int kArgvMax = 8;

// A placeholder slot of a fixed vector: empty, filled by the operation on its own copy.
inline constexpr char kFill[] = "";

// One fixed command: the vector, and for a command whose placeholder is built from a host
// name, what goes before and after the name.
struct FixedCmd {
    const char *argv[kArgvMax];
    const char *hostPrefix = nullptr;  // nullptr: every placeholder takes its fill as it is
    const char *hostSuffix = nullptr;
};

const FixedCmd &FixedCmdGet(Cmd cmd);

// A name that may go into an XPath query or an XML text: letters, digits, '.', '_' and '-',
// 1 to 255 of them. Anything else could change the query it is pasted into.
bool NameIsSafe(const char *szName);

// A command's own copy of its fixed vector.
class Argv {
public:
    // Fills the placeholders in order. false when the fills do not match the placeholders, or
    // a host name for a formatted slot is not safe or does not fit.
    bool Build(Cmd cmd, std::initializer_list<const char *> fills);
    char *const *get() { return ptrs_.data(); }
    const char *path() const { return args_.empty() ? nullptr : args_[0].c_str(); }

private:
    std::vector<std::string> args_;
    std::vector<char *> ptrs_;
};

}  // namespace ha::crm

// ---- This machine and its peer ---------------------------------------------------------
namespace ha::detail {

// This machine's name and both configured host names. This machine is host0 or host1 only
// when its name is exactly one of them; then the peer is the other. A renamed machine, or
// a configuration naming one host twice, has no peer: acting on one would risk this machine.
struct PairNames {
    char local[HA_HOSTNAME_BYTES] = {};
    char host0[HA_HOSTNAME_BYTES] = {};
    char host1[HA_HOSTNAME_BYTES] = {};
    bool localRead = false;

    void Read();
    // 0 when this machine is host0, 1 when it is host1, -1 when it is neither or both.
    int LocalIndex() const;
    const char *Name(int index) const { return index == 0 ? host0 : host1; }
};

}  // namespace ha::detail
