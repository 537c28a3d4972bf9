// Volume mount paths: the kind and number of a volume from its mount path, and the root of
// the volume (share of an external disk, snapshot) that holds any path.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vexodev.h"

static_assert(sizeof(VOL_PATH_INFO) == 8);
static_assert(offsetof(VOL_ROOT_INFO, kind) == 128);

namespace {

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal int as scanf's %d reads it (leading white space, an optional sign, at least one
// digit), with a range check in place of scanf's undefined overflow. Advances pos past it.
bool ScanInt(std::string_view s, std::size_t &pos, int &out) {
    std::size_t p = pos;
    while (p < s.size() && IsSpace(s[p])) {
        ++p;
    }
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        negative = s[p] == '-';
        ++p;
    }
    if (p >= s.size() || !IsDigit(s[p])) {
        return false;
    }
    // Accumulate negatively so INT_MIN fits.
    long long value = 0;
    for (; p < s.size() && IsDigit(s[p]); ++p) {
        value = value * 10 - (s[p] - '0');
        if (value < INT_MIN) {
            return false;
        }
    }
    if (!negative) {
        value = -value;
        if (value > INT_MAX) {
            return false;
        }
    }
    out = static_cast<int>(value);
    pos = p;
    return true;
}

// atoi's reading of the text after a prefix: 0 when no number starts there; false when the
// number does not fit an int.
bool LeadingInt(std::string_view s, int &out) {
    std::size_t pos = 0;
    out = 0;
    if (ScanInt(s, pos, out)) {
        return true;
    }
    // No number at all reads as 0; a number that does not fit is refused.
    pos = 0;
    while (pos < s.size() && IsSpace(s[pos])) {
        ++pos;
    }
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        ++pos;
    }
    return pos >= s.size() || !IsDigit(s[pos]);
}

constexpr std::size_t kComponentMax = 4095;  // a path component read by %[^/]

// One conversion result of a scan pattern.
struct Scanned {
    int numbers[3] = {0, 0, 0};
    int nNumbers = 0;
    std::string_view component;  // a piece of the scanned path
};

// Matches path against a pattern of literal characters and the conversions %d, %[^/] (at
// most kComponentMax characters) and %*s, as sscanf would; returns the number of stored
// conversions. %*s ends the scan: nothing after the last stored conversion needs to match.
int ScanPath(std::string_view path, std::string_view pattern, Scanned &out) {
    int stored = 0;
    std::size_t p = 0;
    for (std::size_t f = 0; f < pattern.size();) {
        if (pattern.substr(f, 2) == "%d") {
            int v = 0;
            if (out.nNumbers >= 3 || !ScanInt(path, p, v)) {
                return stored;
            }
            out.numbers[out.nNumbers++] = v;
            ++stored;
            f += 2;
        } else if (pattern.substr(f, 5) == "%[^/]") {
            std::size_t end = p;
            while (end < path.size() && path[end] != '/' && end - p < kComponentMax) {
                ++end;
            }
            if (end == p) {
                return stored;
            }
            out.component = path.substr(p, end - p);
            p = end;
            ++stored;
            f += 5;
        } else if (pattern.substr(f, 3) == "%*s") {
            return stored;
        } else {
            if (p >= path.size() || path[p] != pattern[f]) {
                return stored;
            }
            ++p;
            ++f;
        }
    }
    return stored;
}

}  // namespace

extern "C" {

int VEXOVolumePathParse(const char *szPath, VOL_PATH_INFO *pInfo) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    KOVAC_CHECK_ARG(((void *)0) != pInfo, -1);

    struct Prefix {
        std::string_view text;
        int kind;
        bool digitsOnly;
    };
    // The first that matches decides, so the longer prefixes come before "/volume".
    static constexpr Prefix kPrefixes[] = {
        {"/volumeX", VOL_KIND_X, true},
        {"/volumeUSB", VOL_KIND_USB, false},
        {"/volumeSATA", VOL_KIND_SATA, false},
        {"/volumeGluster", VOL_KIND_GLUSTER, false},
        {"/volume", VOL_KIND_INTERNAL, true},
    };
    const std::string_view path(szPath);
    for (const auto &prefix : kPrefixes) {
        if (!path.starts_with(prefix.text)) {
            continue;
        }
        std::string_view rest = path.substr(prefix.text.size());
        if (prefix.digitsOnly) {
            std::string_view number = rest.substr(0, rest.find('/'));
            for (char c : number) {
                if (!IsDigit(c)) {
                    KOVAC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
                    return 0;
                }
            }
        }
        int number = 0;
        if (!LeadingInt(rest, number)) {
            KOVAC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
            return 0;
        }
        pInfo->number = number;
        pInfo->kind = prefix.kind;
        return 1;
    }
    KOVAC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}

int VEXOVolumePathRootGet(const char *szPath, VOL_ROOT_INFO *pInfo) {
    KOVAC_CHECK_ARG(((void *)0) != szPath, -1);
    KOVAC_CHECK_ARG(((void *)0) != pInfo, -1);

    enum class Root { Snapshot, Number, UsbShareNumbers, UsbShare, SataShareNumbers,
                      SataShare, BareSataShareNumbers };
    struct Row {
        std::string_view pattern;
        int conversions;
        int kind;
        const char *base;
        Root root;
    };
    static constexpr Row kRows[] = {
        {"/volume%d.snap_%d/%*s", 2, VOL_KIND_INTERNAL, "/volume", Root::Snapshot},
        {"/volume%d/%*s", 1, VOL_KIND_INTERNAL, "/volume", Root::Number},
        {"/volumeGluster%d/%*s", 1, VOL_KIND_GLUSTER, "/volumeGluster", Root::Number},
        {"/volumeX%d/%*s", 1, VOL_KIND_X, "/volumeX", Root::Number},
        {"/volumeUSB%d/usbshare%d-%d/%*s", 3, VOL_KIND_USB, "/volumeUSB", Root::UsbShareNumbers},
        {"/volumeUSB%d/%[^/]*/%*s", 2, VOL_KIND_USB, "/volumeUSB", Root::UsbShare},
        {"/volumeSATA%d/satashare%d-%d/%*s", 3, VOL_KIND_SATA, "/volumeSATA",
         Root::SataShareNumbers},
        {"/volumeSATA%d/%[^/]*/%*s", 2, VOL_KIND_SATA, "/volumeSATA", Root::SataShare},
        {"/volumeSATA/satashare%d-%d/%*s", 2, VOL_KIND_SATA, "/volumeSATA",
         Root::BareSataShareNumbers},
    };
    const std::string_view path(szPath);
    char *root = pInfo->szRoot;
    const std::size_t size = sizeof(pInfo->szRoot);
    for (const auto &row : kRows) {
        Scanned s;
        if (ScanPath(path, row.pattern, s) < row.conversions) {
            continue;
        }
        const int *n = s.numbers;
        switch (row.root) {
        case Root::Snapshot:
            std::snprintf(root, size, "%s%d.snap_%d", row.base, n[0], n[1]);
            break;
        case Root::Number:
            std::snprintf(root, size, "%s%d", row.base, n[0]);
            break;
        case Root::UsbShareNumbers:
            std::snprintf(root, size, "%s%d/%s%d-%d", row.base, n[0], "usbshare", n[1], n[2]);
            break;
        case Root::UsbShare:
            if (!s.component.starts_with("usbshare")) {
                continue;
            }
            std::snprintf(root, size, "%s%d/%.*s", row.base, n[0],
                          static_cast<int>(s.component.size()), s.component.data());
            break;
        case Root::SataShareNumbers:
            std::snprintf(root, size, "%s%d/%s%d-%d", row.base, n[0], "satashare", n[1], n[2]);
            break;
        case Root::SataShare:
            if (s.component != "satashare") {
                continue;
            }
            std::snprintf(root, size, "%s%d/%s", row.base, n[0], "satashare");
            break;
        case Root::BareSataShareNumbers:
            std::snprintf(root, size, "%s/%s%d-%d", row.base, "satashare", n[0], n[1]);
            break;
        }
        pInfo->kind = row.kind;
        return 0;
    }
    if (path.starts_with("/volumeSATA/satashare")) {
        std::snprintf(root, size, "%s/%s", "/volumeSATA", "satashare");
        pInfo->kind = VOL_KIND_SATA;
        return 0;
    }
    return -1;
}

}  // extern "C"
