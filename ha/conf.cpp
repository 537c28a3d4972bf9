// The cluster configuration ha.conf: conf types and their keys, single values read through
// the cache /tmp/.ha.conf and written to both files; the named getters and setters of the
// host names and the interface slots.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "ha_internal.h"

namespace {

using vexo::SzHashOwner;
using vexo::SzListOwner;

constexpr int kLastPlainType = HA_CONF_LAN_NUM;
constexpr int kLastRealType = HA_CONF_MAC1;
constexpr int kLastVirtualType = HA_CONF_REMOTE_MAC;

// The key of every real type; types from HA_CONF_HA_IF on take the slot number after it.
constexpr const char *kKeys[kLastRealType + 1] = {
    "drbd_if",         "drbd_if_origin", "drbd_ip0",      "drbd_ip1",
    "drbd_netmask",    "drbd_bond_mode_origin",           "drbd_mtu_origin",
    "host0",           "host1",          "ip0",           "ip1",
    "ping_serv_ip",    "corosync_key",   "ha_sn",         "ha_sn_custom",
    "ha_model",        "ha_unique",      "ha_hostname",   "ha_if_main",
    "ha_gateway",      "begin_time",     "is_hybrid",     "model_group",
    "model0",          "model1",         "maxdisks0",     "maxdisks1",
    "sn0",             "sn1",            "lan_num",       "ha_if",
    "ha_ip",           "ha_netmask",     "ha_if_enabled", "ha_bond_if",
    "ha_bond_ip",      "ha_bond_netmask", "ha_bond_if_enabled",
    "ha_mac_",         "mac0_",          "mac1_",
};

// The real type of each virtual type, when this machine is host0 and when it is not.
struct VirtualType {
    int onHost0;
    int onHost1;
};
constexpr VirtualType kVirtualTypes[kLastVirtualType - kLastRealType] = {
    {HA_CONF_DRBD_IP0, HA_CONF_DRBD_IP1}, {HA_CONF_DRBD_IP1, HA_CONF_DRBD_IP0},
    {HA_CONF_HOST0, HA_CONF_HOST1},       {HA_CONF_HOST1, HA_CONF_HOST0},
    {HA_CONF_IP0, HA_CONF_IP1},           {HA_CONF_IP1, HA_CONF_IP0},
    {HA_CONF_MAC0, HA_CONF_MAC1},         {HA_CONF_MAC1, HA_CONF_MAC0},
};

// ha.conf and the cache are written as key="value": the reader strips one pair of quotes
// and nothing else, so blanks and quotes at a value's ends read back as they were.
constexpr char kQuotedLine[] = "%s=\"%s\"\n";

// ha.conf and its cache change together under one exclusive lock: every writer of ha.conf
// (a set, which also writes the cache, and the whole-file writes, which remove it) and
// every fill of the cache from ha.conf. Unlocked, a fill could write back a value read
// just before a set, to be served until reboot, and two sets could each rewrite ha.conf
// from the same old copy and lose the other's key. The lock file is root's own regular
// file in /run with one name; a reader served by the cache needs no lock.
class ConfLock {
public:
    ConfLock() {
        if (depth_ > 0) {  // a second flock of this process would wait for itself
            held_ = true;
            ++depth_;
            return;
        }
        // Root's own file with one name is used as it is; anything else at the name (a link,
        // a FIFO, a directory, another owner's file) gives way to a fresh file of root's,
        // never followed or opened. The lock counts only on the file the name refers to.
        vexo::UniqueFd fd(vexo::LockFixedName(SZF_HA_CONF_LOCK, O_RDWR, 0600, LOCK_EX));
        if (!fd) {
            HA_LOG(LOG_ERR, "Failed to lock %s: %m", SZF_HA_CONF_LOCK);
            return;
        }
        fd_ = std::move(fd);
        held_ = true;
        ++depth_;
    }
    ConfLock(const ConfLock &) = delete;
    ConfLock &operator=(const ConfLock &) = delete;
    // Closing the descriptor drops the lock.
    ~ConfLock() {
        if (held_) {
            --depth_;
        }
    }
    bool held() const { return held_; }

private:
    static thread_local int depth_;
    vexo::UniqueFd fd_;
    bool held_ = false;
};
thread_local int ConfLock::depth_ = 0;

bool IsCacheable(int realType) { return realType != HA_CONF_COROSYNC_KEY; }

// One key's value as HAConfFileValueGet gives it, the keys read by getKeys(list, hash).
template <typename GetKeys>
int ValueGet(const char *szKey, char *szValue, GetKeys getKeys) {
    SzListOwner keys(KOVACSzListAlloc(1024));
    SzHashOwner values(KOVACSzHashAlloc(1024));
    if (!keys || !values) {
        HA_LOG_ERRNO_TEXT(ENOMEM);
        KOVAC_ERR_SET(0x0200);
        return 0;
    }
    if (KOVACSzListAppend(keys.addr(), szKey) < 0) {
        HA_LOG(LOG_ERR, "Failed to push key into list");
        return 0;
    }
    if (getKeys(keys.get(), values.addr()) != 1) {
        return 0;
    }
    const char *szFound = KOVACSzHashGetValue(values.get(), szKey);
    if (szFound == nullptr) {
        HA_LOG(LOG_ERR, "Failed to get value from hash");
        return 0;
    }
    if (HASnprintf(szValue, HA_CONF_VALUE_BYTES, "%s", szFound) == -1) {
        HA_LOG_ERRNO_TEXT(ENOBUFS);
        return 0;
    }
    return 1;
}

// A value from the cache. Only root's own regular file with one name is the cache, and it
// is checked and read through one descriptor: a name checked and then opened again could
// meet a link planted in between, once another root process removed the cache.
int CacheValueGet(const char *szKey, char *szValue) {
    const vexo::UniqueFile file = vexo::OpenRegularForReading(SZF_HA_CONF_CACHE, vexo::kRootOwn);
    if (!file) {
        return 0;
    }
    return ValueGet(szKey, szValue, [&file](const SZLIST *pKeys, SZHASH **ppValues) {
        return vexo::FileGetKeys(file.get(), pKeys, ppValues, "=");
    });
}

// Only root's own regular file with one name there is the cache (as the kernel knows its
// owner: another user's mount there is taken off, never asked); in the sticky /tmp nobody
// else can then rename or remove it under us.
bool CacheCounts() {
    return KOVACFileIsRootMarker(SZF_HA_CONF_CACHE) == 1;
}

// Sets a key in the cache. Whatever else stands at its name (another user's file, a link,
// a FIFO) is no cache: root's cache takes its place, and it is never followed or written
// through.
int CacheSetKey(const char *szKey, const char *szValue, const char *szFormat) {
    if (!CacheCounts()) {
        const vexo::UniqueFd fd(vexo::TakeBackFixedName(SZF_HA_CONF_CACHE, O_WRONLY, 0644));
        if (!fd) {
            return -1;
        }
    }
    return KOVACFileSetKeyValue(SZF_HA_CONF_CACHE, szKey, szValue, szFormat) == -1 ? -1 : 0;
}

// After ha.conf changed and the cache could not follow: the cache must not answer with the
// old value. The key is dropped from it, or the whole cache removed.
void CacheForgetKey(const char *szKey) {
    if (!CacheCounts()) {
        return;
    }
    SzHashOwner keep(KOVACSzHashAlloc(1024));
    SzHashOwner drop(KOVACSzHashAlloc(1024));
    if (keep && drop &&
        KOVACSzHashSetValue(drop.addr(), szKey, "") >= 0 &&
        KOVACFileSetKeys(SZF_HA_CONF_CACHE, keep.get(), drop.get(), nullptr) >= 0) {
        return;
    }
    if (::unlink(SZF_HA_CONF_CACHE) != 0 && errno != ENOENT) {
        HA_LOG(LOG_ERR, "Failed to remove /tmp/.ha.conf: %m");
    }
}

// After a whole-file write of ha.conf (or one that may have landed before it reported
// failure): every cached value may be from before it, so the cache goes.
void CacheDropAll() {
    if (::unlink(SZF_HA_CONF_CACHE) != 0 && errno != ENOENT) {
        HA_LOG(LOG_WARNING, "Failed to remove /tmp/.ha.conf: %m");
    }
}

// Where each real type's text lies in the whole-file record: one field, or for the
// per-interface types the field of slot 0, the others following at the same width.
struct RecordField {
    std::size_t offset;
    std::size_t width;
};
#define HA_FIELD(f) {offsetof(HA_CONF, f), sizeof(HA_CONF::f)}
#define HA_SLOTS(f) {offsetof(HA_CONF, f), sizeof(HA_CONF::f[0])}
constexpr RecordField kRecordFields[kLastRealType + 1] = {
    HA_FIELD(drbd_if),        HA_FIELD(drbd_if_origin), HA_FIELD(drbd_ip0),
    HA_FIELD(drbd_ip1),       HA_FIELD(drbd_netmask),   HA_FIELD(drbd_bond_mode_origin),
    HA_FIELD(drbd_mtu_origin), HA_FIELD(host0),         HA_FIELD(host1),
    HA_FIELD(ip0),            HA_FIELD(ip1),            HA_FIELD(ping_serv_ip),
    HA_FIELD(corosync_key),   HA_FIELD(ha_sn),          HA_FIELD(ha_sn_custom),
    HA_FIELD(ha_model),       HA_FIELD(ha_unique),      HA_FIELD(ha_hostname),
    HA_FIELD(ha_if_main),     HA_FIELD(ha_gateway),     HA_FIELD(begin_time),
    HA_FIELD(is_hybrid),      HA_FIELD(model_group),    HA_FIELD(model0),
    HA_FIELD(model1),         HA_FIELD(maxdisks0),      HA_FIELD(maxdisks1),
    HA_FIELD(sn0),            HA_FIELD(sn1),            HA_FIELD(lan_num),
    HA_SLOTS(ha_if),          HA_SLOTS(ha_ip),          HA_SLOTS(ha_netmask),
    HA_SLOTS(ha_if_enabled),  HA_SLOTS(ha_bond_if),     HA_SLOTS(ha_bond_ip),
    HA_SLOTS(ha_bond_netmask), HA_SLOTS(ha_bond_if_enabled), HA_SLOTS(ha_mac_),
    HA_SLOTS(mac0_),          HA_SLOTS(mac1_),
};
#undef HA_FIELD
#undef HA_SLOTS

// Every key of the record with its field, in type order, slots in order.
template <typename Record, typename Fn>
bool ForEachRecordKey(Record *pConf, Fn fn) {
    for (int type = 0; type <= kLastRealType; ++type) {
        const RecordField &f = kRecordFields[type];
        const int slots = type <= kLastPlainType ? 1 : HA_CONF_IF_SLOTS;
        for (int slot = 0; slot < slots; ++slot) {
            char szKey[HA_CONF_KEY_BYTES];
            if (type <= kLastPlainType) {
                std::snprintf(szKey, sizeof szKey, "%s", kKeys[type]);
            } else {
                std::snprintf(szKey, sizeof szKey, "%s%d", kKeys[type], slot);
            }
            auto *pField = reinterpret_cast<std::conditional_t<std::is_const_v<Record>, const char, char> *>(pConf) +
                           f.offset + f.width * static_cast<std::size_t>(slot);
            if (!fn(type, szKey, pField, f.width)) {
                return false;
            }
        }
    }
    return true;
}

// A line end would start a line, and a key, of its own in the file.
bool HasLineEnd(const char *szText) { return std::strpbrk(szText, "\r\n") != nullptr; }

// Every key and value of a hash is fit to be written as one line.
bool HashFitForLines(const SZHASH *pHash) {
    for (int i = 0; i < pHash->nBucket; ++i) {
        const SZHASH_BUCKET &b = pHash->rgBucket[i];
        if (b.szKey != nullptr && (HasLineEnd(b.szKey) || (b.szValue != nullptr && HasLineEnd(b.szValue)))) {
            return false;
        }
    }
    return true;
}

// Puts a copy of the package's default in ha.conf's place with one rename: a copy cut
// short (a full disk, a power cut) must never stand as the configuration. The copy keeps
// the owner and mode of the configuration it replaces; a link at ha.conf stays a link and
// its target is what is replaced.
int ReplaceWithDefault() {
    std::string target;
    vexo::UniqueFile current;
    struct stat old {};
    vexo::FileStep step = vexo::FileStep::kNone;
    if (vexo::OpenForReplacing(SZF_HA_CONF, target, current, &old, &step) != 0) {
        return -1;
    }
    const bool bHadConf = static_cast<bool>(current);
    current.reset();
    vexo::FileReplace out;
    if (out.Open(target.c_str()) != 0 ||
        KOVACProcExeclDefault("/bin/cp", "-f", SZF_HA_CONF_DEFAULT, out.TempName(), nullptr) != 0) {
        return -1;
    }
    return out.Commit(bHadConf ? old.st_uid : 0, bHadConf ? old.st_gid : 0,
                      bHadConf ? old.st_mode : 0644);
}

// The type mapped and its key built, with the failure lines of the get and the set.
bool KeyOfType(int type, int index, int *pReal, char (&szKey)[HA_CONF_KEY_BYTES]) {
    if (HAConfTypeMap(type, pReal) != 1) {
        HA_LOG(LOG_ERR, "Failed to map conf type %d to real conf type", type);
        return false;
    }
    if (HAConfKeyNameGet(*pReal, index, szKey) != 1) {
        HA_LOG(LOG_ERR, "Failed to get the key of conf type %d, idx %d", *pReal, index);
        return false;
    }
    return true;
}

// This machine's name as the configuration spells it: a host-name file's line end is no
// part of the name.
void CutLineEnd(char *szName) {
    std::size_t cch = std::strlen(szName);
    while (cch > 0 && (szName[cch - 1] == '\n' || szName[cch - 1] == '\r')) {
        szName[--cch] = '\0';
    }
}

}  // namespace

extern "C" {

int HAConfKeyNameGet(int type, int index, char *szName) {
    if (type < 0 || type > kLastRealType || szName == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return 0;
    }
    if (type <= kLastPlainType) {
        std::snprintf(szName, HA_CONF_KEY_BYTES, "%s", kKeys[type]);
        return 1;
    }
    if (index < 0 || index >= HA_CONF_IF_SLOTS) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return 0;
    }
    std::snprintf(szName, HA_CONF_KEY_BYTES, "%s%d", kKeys[type], index);
    return 1;
}

int HAConfFileValueGet(const char *szPath, const char *szKey, char *szValue) {
    if (szPath == nullptr || szKey == nullptr || szValue == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return 0;
    }
    return ValueGet(szKey, szValue, [szPath](const SZLIST *pKeys, SZHASH **ppValues) {
        return KOVACFileGetKeys(szPath, pKeys, ppValues, "=");
    });
}

int HAConfTypeOfNodeType(int nodeType) {
    switch (nodeType) {
        case HA_NODE_LOCAL: return HA_CONF_LOCAL_HOST;
        case HA_NODE_REMOTE: return HA_CONF_REMOTE_HOST;
        case HA_NODE_HOST0: return HA_CONF_HOST0;
        case HA_NODE_HOST1: return HA_CONF_HOST1;
        default: return HA_CONF_NONE;
    }
}

int HAGetHostDirection(void) {
    const ha::detail::PriorityBoost boost;
    char szHost0[HA_HOSTNAME_BYTES] = {};
    if (HAConfGet(HA_CONF_HOST0, 0, szHost0, sizeof szHost0) != 0) {
        HA_LOG(LOG_ERR, "Failed to get conf %s", kKeys[HA_CONF_HOST0]);
        return -1;
    }
    char szLocal[HA_HOSTNAME_BYTES] = {};
    if (HAGetLocalHostname(szLocal) <= 0) {
        HA_LOG(LOG_ERR, "Failed to get host name");
        return -1;
    }
    // Taking this machine for its peer would make later calls change the peer's settings.
    CutLineEnd(szLocal);
    return std::strcmp(szHost0, szLocal) == 0 ? 0 : 1;
}

int HAConfTypeMap(int type, int *pReal) {
    if (type < 0 || type > kLastVirtualType || pReal == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return 0;
    }
    if (type <= kLastRealType) {
        *pReal = type;
        return 1;
    }
    const int direction = HAGetHostDirection();
    if (direction == -1) {
        HA_LOG(LOG_ERR, "Failed to get host direction");
        HA_LOG(LOG_ERR, "Failed to map virtual conf type %d to real conf type", type);
        return 0;
    }
    const VirtualType &v = kVirtualTypes[type - kLastRealType - 1];
    *pReal = direction == 0 ? v.onHost0 : v.onHost1;
    return 1;
}

int HAConfGet(int type, int index, char *szBuffer, int cbSize) {
    if (szBuffer == nullptr || cbSize <= 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    int real = 0;
    char szKey[HA_CONF_KEY_BYTES];
    if (!KeyOfType(type, index, &real, szKey)) {
        return -1;
    }
    char szValue[HA_CONF_VALUE_BYTES] = {};
    const bool bCacheable = IsCacheable(real);
    if (!bCacheable) {
        if (!HAConfFileValueGet(SZF_HA_CONF, szKey, szValue)) {
            return -1;
        }
    } else if (CacheValueGet(szKey, szValue) == 0) {
        // The fill reads ha.conf under the lock, so what it copies is what ha.conf holds
        // until the next set, which then writes the cache too. Without the lock the value
        // is read and not copied.
        const ConfLock lock;
        if (!HAConfFileValueGet(SZF_HA_CONF, szKey, szValue)) {
            return -1;
        }
        // A cache that cannot be filled never fails the read.
        if (!lock.held() || CacheSetKey(szKey, szValue, kQuotedLine) != 0) {
            HA_LOG(LOG_ERR, "Failed to set key");
        }
    }
    if (real == HA_CONF_HA_SN_CUSTOM && cbSize == 31) {
        // The custom serial number's fixed-width field: a 31-character value fills it
        // without a terminator.
        std::memcpy(szBuffer, szValue, 31);
    } else {
        std::snprintf(szBuffer, static_cast<size_t>(cbSize), "%s", szValue);
    }
    return 0;
}

int HAConfSet(int type, int index, const char *szValue) {
    if (szValue == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    int real = 0;
    char szKey[HA_CONF_KEY_BYTES];
    if (!KeyOfType(type, index, &real, szKey)) {
        return -1;
    }
    // A line end in a value would start a line, and a key, of its own in the file.
    if (HasLineEnd(szValue)) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    const ConfLock lock;
    if (!lock.held()) {
        HA_LOG(LOG_ERR, "Failed to set key: %s", kKeys[real]);
        return -1;
    }
    if (KOVACFileSetKeyValue(SZF_HA_CONF, szKey, szValue, kQuotedLine) == -1) {
        HA_LOG(LOG_ERR, "Failed to set key: %s", kKeys[real]);
        // The failure may come after the new file is in place (its directory not synced):
        // the cache must not go on answering with the value from before.
        if (IsCacheable(real)) {
            CacheForgetKey(szKey);
        }
        return -1;
    }
    if (IsCacheable(real) && CacheSetKey(szKey, szValue, kQuotedLine) != 0) {
        HA_LOG(LOG_ERR, "Failed to set key: %s", kKeys[real]);
        CacheForgetKey(szKey);
        return -1;
    }
    return 0;
}

}  // extern "C"

extern "C" {

int HAConfLoadAll(HA_CONF *pConf) {
    if (pConf == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    bool bAny = false;
    // One pass over ha.conf for each key.
    ForEachRecordKey(pConf, [&bAny](int type, const char *szKey, char *pField, std::size_t width) {
        char szValue[HA_CONF_VALUE_BYTES];
        const int rc = KOVACFileGetKeyValue(SZF_HA_CONF, szKey, szValue, sizeof szValue, 0);
        if (rc < 0) {
            HA_LOG(LOG_ERR, "Failed to get key:%s", szKey);
        } else if (rc == 0) {
            if (type <= kLastPlainType) {
                HA_LOG(LOG_DEBUG, "There is no key:%s", szKey);
            } else {
                HA_LOG(LOG_ERR, "There is no key:%s", szKey);
            }
        } else {
            std::snprintf(pField, width, "%s", szValue);
            bAny = true;
        }
        return true;
    });
    return bAny ? 0 : -1;
}

int HAConfSaveAll(const HA_CONF *pConf) {
    SzHashOwner hash(KOVACSzHashAlloc(1024));
    if (!hash) {
        HA_LOG(LOG_ERR, "Failed to alloc");
        return -1;
    }
    if (pConf == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    const bool bFilled = ForEachRecordKey(pConf, [&hash](int type, const char *szKey,
                                                         const char *pField, std::size_t width) {
        if (type == HA_CONF_COROSYNC_KEY) {
            return true;  // its line stays as it is
        }
        // A field filled to its last byte is taken as its whole width.
        const std::string value(pField, strnlen(pField, width));
        if (HasLineEnd(value.c_str())) {
            HA_LOG_ERRNO_TEXT(EINVAL);
            return false;
        }
        if (KOVACSzHashSetValue(hash.addr(), szKey, value.c_str()) < 0) {
            HA_LOG(LOG_ERR, "Failed to set hash, key: %s, value: %s", szKey, value.c_str());
            return false;
        }
        return true;
    });
    if (!bFilled) {
        return -1;
    }
    const ConfLock lock;
    const int rc = lock.held() ? KOVACFileSetKeys(SZF_HA_CONF, hash.get(), nullptr, kQuotedLine) : -1;
    if (lock.held()) {
        CacheDropAll();
    }
    if (rc <= 0) {
        HA_LOG(LOG_ERR, "Failed to set keys to ha.conf");
        return -1;
    }
    return 0;
}

int HAConfHashSet(SZHASH **ppHash, int type, const char *szValue, int index) {
    if (ppHash == nullptr || *ppHash == nullptr || type < 0 || type > kLastRealType ||
        szValue == nullptr || HasLineEnd(szValue)) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    char szKey[HA_CONF_KEY_BYTES];
    if (type <= kLastPlainType) {
        std::snprintf(szKey, sizeof szKey, "%s", kKeys[type]);
    } else {
        // Only the twelve slots of the record exist; a key beyond them nothing reads.
        if (index < 0 || index >= HA_CONF_IF_SLOTS) {
            HA_LOG(LOG_ERR, "Invalid index: %d", index);
            return -1;
        }
        std::snprintf(szKey, sizeof szKey, "%s%d", kKeys[type], index);
    }
    if (KOVACSzHashSetValue(ppHash, szKey, szValue) < 0) {
        HA_LOG(LOG_ERR, "Failed to set hash, key: %s, value: %s", szKey, szValue);
        return -1;
    }
    return 0;
}

int HAConfHashSave(SZHASH *pHash) {
    if (pHash == nullptr || !HashFitForLines(pHash)) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    const ConfLock lock;
    if (!lock.held() || KOVACFileSetKeys(SZF_HA_CONF, pHash, nullptr, kQuotedLine) <= 0) {
        HA_LOG(LOG_ERR, "Failed to set keys to ha.conf");
        if (lock.held()) {
            CacheDropAll();
        }
        return -1;
    }
    // The cache may hold values from before the rewrite.
    if (::unlink(SZF_HA_CONF_CACHE) != 0) {
        HA_LOG(LOG_WARNING, "Failed to remove /tmp/.ha.conf: %m");
    }
    return 0;
}

int HAConfReset(void) {
    const ConfLock lock;
    if (KOVACFileIsRegular(SZF_HA_CONF_DEFAULT) == 1) {
        const int rc = lock.held() ? ReplaceWithDefault() : -1;
        if (lock.held()) {
            CacheDropAll();
        }
        if (rc != 0) {
            HA_LOG(LOG_ERR, "Failed to copy ha.conf.");
            return -1;
        }
        return 0;
    }
    if (!lock.held()) {
        HA_LOG(LOG_ERR, "Failed to set keys to ha.conf");
        return -1;
    }
    SzHashOwner hash(KOVACSzHashAlloc(1024));
    SzListOwner keys(KOVACSzListAlloc(1024));
    if (!hash || !keys) {
        HA_LOG(LOG_ERR, "Failed to alloc.");
        return -1;
    }
    if (KOVACFileGetPair(SZF_HA_CONF, hash.addr()) == -1) {
        HA_LOG(LOG_ERR, "Failed to get pair.");
        return -1;
    }
    if (KOVACSzHashEnumKey(hash.get(), keys.addr()) == -1) {
        HA_LOG(LOG_ERR, "Failed to enum key.");
        return -1;
    }
    for (int i = 0; i < keys.get()->nItem; ++i) {
        const char *szKey = KOVACSzListGet(keys.get(), i);
        if (KOVACSzHashSetValue(hash.addr(), szKey, "") < 0) {
            HA_LOG(LOG_ERR, "Failed to set hash key(%s) for empty string value.", szKey);
        }
    }
    const int rc = KOVACFileSetKeys(SZF_HA_CONF, hash.get(), nullptr, kQuotedLine);
    CacheDropAll();
    if (rc <= 0) {
        HA_LOG(LOG_ERR, "Failed to set keys to ha.conf");
        return -1;
    }
    return 0;
}

}  // extern "C"

// ---- Host and interface configuration ---------------------------------------------------------
namespace {

// The key of an interface setting (HA_IF_INFO_*), by the interface's kind.
int IfInfoType(int what, int kind) {
    const bool bond = kind == HA_IF_KIND_BOND || kind == HA_IF_KIND_OVS_BOND;
    return (bond ? HA_CONF_HA_BOND_IF : HA_CONF_HA_IF) + what;
}

bool HasControlChar(const char *szText) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(szText); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F) {
            return true;
        }
    }
    return false;
}

// A dotted IPv4 address that fits the configuration's 20 bytes.
bool IsAddress(const char *szText, in_addr *pAddress) {
    return std::strlen(szText) < 20 && ::inet_pton(AF_INET, szText, pAddress) == 1;
}

// A netmask: an address whose bits are ones followed by zeros.
bool IsNetmask(const char *szText) {
    in_addr mask{};
    if (!IsAddress(szText, &mask)) {
        return false;
    }
    // The host part, all ones, plus one is a single bit (or nothing).
    const uint32_t host = ~static_cast<uint32_t>(ntohl(mask.s_addr));
    return ((host + 1u) & host) == 0;
}

}  // namespace

extern "C" {

int HAConfGetHeartbeatIf(char *szBuffer, int cbSize) {
    if (szBuffer == nullptr || cbSize <= 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAConfGet(HA_CONF_DRBD_IF, 0, szBuffer, cbSize) != 0) {
        HA_LOG(LOG_ERR, "Failed to get heartbeat interface.");
        return -1;
    }
    return 0;
}

int HAConfGetHost(char *szBuffer, int cbSize) {
    const ha::detail::PriorityBoost boost;
    if (szBuffer == nullptr || cbSize <= 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAConfGet(HA_CONF_HA_HOSTNAME, 0, szBuffer, cbSize) != 0) {
        HA_LOG(LOG_ERR, "Failed to get host from conf.");
        return -1;
    }
    return 0;
}

int HAGetHostname(char *szBuffer, unsigned cbSize, int local) {
    const ha::detail::PriorityBoost boost;
    if (cbSize < HA_HOSTNAME_BYTES) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAIsRunning() != 0) {
        const int cb = cbSize > INT_MAX ? INT_MAX : static_cast<int>(cbSize);
        if (HAConfGet(local != 0 ? HA_CONF_LOCAL_HOST : HA_CONF_REMOTE_HOST, 0, szBuffer, cb) !=
            0) {
            HA_LOG(LOG_ERR, "Failed to get host from conf.");
            return -1;
        }
        return 0;
    }
    // Without a running cluster there is no peer: this machine's own name answers.
    if (HANetLnxGetHostname(szBuffer) < 0) {
        const char *szFile = KOVACErrFileGet();
        HA_LOG(LOG_ERR, "Failed to get hostname.[0x%04X %s:%d]",
               static_cast<unsigned>(KOVACErrGet()), szFile != nullptr ? szFile : "",
               KOVACErrLineGet());
        return -1;
    }
    return 0;
}

int HAConfGetIfInfo(int what, const char *szInterface, char *szBuffer, int cbSize) {
    if (szBuffer == nullptr || cbSize <= 0 || szInterface == nullptr || what < 0 ||
        what > HA_IF_INFO_ENABLED) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    int parsed[2] = {};
    if (HAIfParse(szInterface, parsed) == -1) {
        return -1;
    }
    return HAConfGet(IfInfoType(what, parsed[0]), parsed[1], szBuffer, cbSize);
}

int HAConfGetMainIf(char *szBuffer, int cbSize) {
    const ha::detail::PriorityBoost boost;
    if (szBuffer == nullptr || cbSize <= 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAIsRunning() == 0) {
        return -1;
    }
    std::memset(szBuffer, 0, static_cast<std::size_t>(cbSize));
    return HAConfGet(HA_CONF_HA_IF_MAIN, 0, szBuffer, cbSize);
}

int HAConfGetIfAddr(const char *szInterface, char *szAddress, int cbAddress, char *szNetmask,
                    int cbNetmask, int *pEnabled) {
    const ha::detail::PriorityBoost boost;
    if (szInterface == nullptr || szAddress == nullptr || szNetmask == nullptr ||
        pEnabled == nullptr || cbAddress <= 0 || cbNetmask <= 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAIsRunning() == 0) {
        return -1;
    }
    int parsed[2] = {};
    if (HAIfParse(szInterface, parsed) == -1) {
        HA_LOG(LOG_ERR, "Failed to parse interface %s", szInterface);
        return -1;
    }
    const int kind = parsed[0];
    const int slot = parsed[1];
    std::memset(szAddress, 0, static_cast<std::size_t>(cbAddress));
    if (HAConfGet(IfInfoType(HA_IF_INFO_ADDRESS, kind), slot, szAddress, cbAddress) != 0) {
        HA_LOG(LOG_ERR, "Failed to get ip from conf. [%s] %d.", szInterface, slot);
        return -1;
    }
    std::memset(szNetmask, 0, static_cast<std::size_t>(cbNetmask));
    if (HAConfGet(IfInfoType(HA_IF_INFO_NETMASK, kind), slot, szNetmask, cbNetmask) != 0) {
        HA_LOG(LOG_ERR, "Failed to get netmask from conf. [%s] %d.", szInterface, slot);
        return -1;
    }
    char szEnabled[HA_CONF_VALUE_BYTES] = {};
    if (HAConfGet(IfInfoType(HA_IF_INFO_ENABLED, kind), slot, szEnabled, sizeof szEnabled) != 0) {
        HA_LOG(LOG_ERR, "Failed to get if enabled from conf. [%s] %d.", szInterface, slot);
        return -1;
    }
    *pEnabled = std::strcmp(szEnabled, "true") == 0 ? 1 : 0;
    return 0;
}

int HAGetIfMac(unsigned slot, char *szBuffer, int cbSize) {
    const ha::detail::PriorityBoost boost;
    if (szBuffer == nullptr || cbSize <= 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAIsRunning() != 0) {
        std::memset(szBuffer, 0, static_cast<std::size_t>(cbSize));
        if (slot < static_cast<unsigned>(HA_CONF_IF_SLOTS) &&
            HAConfGet(HA_CONF_HA_MAC, static_cast<int>(slot), szBuffer, cbSize) == 0) {
            return 0;
        }
    } else {
        HA_LOG(LOG_INFO, "HA is not running");
    }
    // The interface name must fit the kernel's 16 bytes: a longer one would be cut to the
    // name of another interface.
    ifreq request{};
    if (HASnprintf(request.ifr_name, sizeof request.ifr_name, "ovs_eth%u", slot) < 0) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    const vexo::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        return -1;
    }
    if (::ioctl(sock.get(), SIOCGIFHWADDR, &request) != 0) {
        HA_LOG(LOG_ERR, "Failed to get original mac: %s. %s", request.ifr_name,
               std::strerror(errno));
        return -1;
    }
    const unsigned char *mac = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
    std::snprintf(szBuffer, static_cast<std::size_t>(cbSize), "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>(mac[0]), static_cast<unsigned>(mac[1]),
                  static_cast<unsigned>(mac[2]), static_cast<unsigned>(mac[3]),
                  static_cast<unsigned>(mac[4]), static_cast<unsigned>(mac[5]));
    return 0;
}

int HAConfCleanRemote(void) {
    // The peer's keys are blanked only when this machine is exactly one of the two hosts:
    // a machine that is neither would blank host0's, which may be its own.
    ha::detail::PairNames hosts;
    hosts.Read();
    const int local = hosts.LocalIndex();
    if (local < 0) {
        HA_LOG(LOG_ERR, "Failed to get remote hostname");
        return -1;
    }
    if (HAConfSet(HA_CONF_IS_HYBRID, 0, "false") != 0) {
        HA_LOG(LOG_ERR, "failed to clean is_hybrid.");
        return -1;
    }
    if (HAConfSet(local == 0 ? HA_CONF_HOST1 : HA_CONF_HOST0, 0, "") != 0) {
        HA_LOG(LOG_ERR, "failed to clean remote host.");
        return -1;
    }
    if (HAConfSet(local == 0 ? HA_CONF_IP1 : HA_CONF_IP0, 0, "") != 0) {
        HA_LOG(LOG_ERR, "failed to clean remote ip.");
        return -1;
    }
    for (int slot = 0; slot < HA_CONF_IF_SLOTS; ++slot) {
        if (HAConfSet(local == 0 ? HA_CONF_MAC1 : HA_CONF_MAC0, slot, "") != 0) {
            HA_LOG(LOG_ERR, "failed to clean remote mac.");
            return -1;
        }
    }
    return 0;
}

int HAConfSetHost(const char *szHostname) {
    const ha::detail::PriorityBoost boost;
    // The name must fit the 64 bytes every reader holds it in, and stay one value on one line.
    if (szHostname == nullptr || std::strlen(szHostname) >= HA_HOSTNAME_BYTES ||
        HasControlChar(szHostname)) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAConfSet(HA_CONF_HA_HOSTNAME, 0, szHostname) != 0) {
        HA_LOG(LOG_ERR, "Failed to set host to conf");
        return -1;
    }
    return 0;
}

int HAConfSetIfInfo(const char *szInterface, const char *szAddress, const char *szNetmask,
                    int enable) {
    const ha::detail::PriorityBoost boost;
    if (szInterface == nullptr || szAddress == nullptr || szNetmask == nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    // What is to be written must be what its readers can hold and use.
    in_addr address{};
    if (enable == 1 && (std::strlen(szInterface) >= HA_IF_NAME_BYTES ||
                        HasControlChar(szInterface) || !IsAddress(szAddress, &address) ||
                        !IsNetmask(szNetmask))) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (HAIsRunning() == 0) {
        HA_LOG(LOG_ERR, "ha not runnign");
        return -1;
    }
    int parsed[2] = {};
    if (HAIfParse(szInterface, parsed) == -1) {
        HA_LOG(LOG_ERR, "Failed to parse interface %s", szInterface);
        return -1;
    }
    const int kind = parsed[0];
    const int slot = parsed[1];
    auto set = [slot](int type, const char *szValue) {
        if (HAConfSet(type, slot, szValue) != 0) {
            HA_LOG(LOG_ERR, "Failed to set config:%d. idx:%d.", type, slot);
        }
    };
    if (enable == 1) {
        set(IfInfoType(HA_IF_INFO_NAME, kind), szInterface);
        set(IfInfoType(HA_IF_INFO_ADDRESS, kind), szAddress);
        set(IfInfoType(HA_IF_INFO_NETMASK, kind), szNetmask);
    }
    set(IfInfoType(HA_IF_INFO_ENABLED, kind), enable == 1 ? "true" : "false");
    if (HACrmRestartIp() < 0) {
        HA_LOG(LOG_ERR, "Failed to restart ip.");
        return -1;
    }
    return 0;
}

}  // extern "C"
