// The cluster configuration ha.conf: conf types and their keys, single values read through
// the cache /tmp/.ha.conf and written to both files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ha_internal.h"

namespace {

using ha::detail::SzHashPtr;
using ha::detail::SzListPtr;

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

// ha.conf is written as key="value"; the cache fills with the reader's default form.
constexpr char kQuotedLine[] = "%s=\"%s\"\n";

bool IsCacheable(int realType) { return realType != HA_CONF_COROSYNC_KEY; }

bool CacheCounts() { return ha::detail::TmpFileCounts(SZF_HA_CONF_CACHE); }

// Sets a key in the cache. Only root's own regular file there is rewritten; a missing cache
// is made without following anything planted at its name, and someone else's object at
// that name is left alone (it never counts as the cache).
int CacheSetKey(const char *szKey, const char *szValue, const char *szFormat) {
    if (!CacheCounts()) {
        struct stat st;
        if (::lstat(SZF_HA_CONF_CACHE, &st) == 0 || KOVACFileTouch(SZF_HA_CONF_CACHE) != 0 ||
            !CacheCounts()) {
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
    SzHashPtr keep(KOVACSzHashAlloc(1024));
    SzHashPtr drop(KOVACSzHashAlloc(1024));
    if (keep && drop &&
        ha::detail::OnBlock(drop, [&](SZHASH **pp) { return KOVACSzHashSetValue(pp, szKey, ""); }) >= 0 &&
        KOVACFileSetKeys(SZF_HA_CONF_CACHE, keep.get(), drop.get(), nullptr) >= 0) {
        return;
    }
    if (::unlink(SZF_HA_CONF_CACHE) != 0 && errno != ENOENT) {
        HA_LOG(LOG_ERR, "Failed to remove /tmp/.ha.conf: %m");
    }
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
    SzListPtr keys(KOVACSzListAlloc(1024));
    SzHashPtr values(KOVACSzHashAlloc(1024));
    if (!keys || !values) {
        HA_LOG_ERRNO_TEXT(ENOMEM);
        KOVAC_ERR_SET(0x0200);
        return 0;
    }
    if (ha::detail::OnBlock(keys, [&](SZLIST **pp) { return KOVACSzListAppend(pp, szKey); }) < 0) {
        HA_LOG(LOG_ERR, "Failed to push key into list");
        return 0;
    }
    const int nFound = ha::detail::OnBlock(values, [&](SZHASH **pp) {
        return KOVACFileGetKeys(szPath, keys.get(), pp, "=");
    });
    if (nFound != 1) {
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
    if (!(bCacheable && CacheCounts() && HAConfFileValueGet(SZF_HA_CONF_CACHE, szKey, szValue))) {
        if (!HAConfFileValueGet(SZF_HA_CONF, szKey, szValue)) {
            return -1;
        }
        // A cache that cannot be filled never fails the read.
        if (bCacheable && CacheSetKey(szKey, szValue, nullptr) != 0) {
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
    if (std::strpbrk(szValue, "\r\n") != nullptr) {
        HA_LOG_ERRNO_TEXT(EINVAL);
        return -1;
    }
    if (KOVACFileSetKeyValue(SZF_HA_CONF, szKey, szValue, kQuotedLine) == -1) {
        HA_LOG(LOG_ERR, "Failed to set key: %s", kKeys[real]);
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
