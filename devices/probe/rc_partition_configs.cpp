#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vexodev.h"

namespace {

constexpr char kSfdisk[] = "/sbin/sfdisk";

// A blank- or tab-separated field; the line feed belongs to the field it ends.
bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// The listing's numbers are plain digits. A header word, a boot flag or a dash where a
// number belongs means the line is not the partition's row: no size may be read from it.
bool IsDigits(std::string_view field, int base) {
    if (field.empty()) {
        return false;
    }
    for (char c : field) {
        const bool digit = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(base == 16 && hex)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t RCPartitionConfigs(int nPartition, const char *szDisk, uint64_t *pullStart,
                           uint32_t *pulType) {
    if (szDisk == nullptr || nPartition <= 0 || pullStart == nullptr || pulType == nullptr) {
        return -1;
    }
    if (strncmp(szDisk, "/dev/", 5) == 0) {
        szDisk += 5;
    }
    char szNumber[64];
    char szDevice[64];
    snprintf(szNumber, sizeof(szNumber), "-N%d", nPartition);
    // A cut name would ask sfdisk about another disk.
    if (snprintf(szDevice, sizeof(szDevice), "/dev/%s", szDisk) >=
        static_cast<int>(sizeof(szDevice))) {
        return -1;
    }

    FILE *pOut = KOVACProcPopen(kSfdisk, "r", "-l", "-uS", szNumber, szDevice, nullptr);
    if (pOut == nullptr) {
        return -1;
    }
    char szLine[256];
    const bool fRead = KOVACProcFgets(szLine, sizeof(szLine), pOut) != nullptr;
    KOVACProcPclose(pOut);
    if (!fRead) {
        return -1;
    }

    // Fields 1 to 5: device, start, end, size, type; the type's description follows. A
    // bootable partition carries a lone "*" after the device name, which is passed over.
    std::string_view rest(szLine);
    const auto nextField = [&rest] {
        while (!rest.empty() && IsSeparator(rest.front())) {
            rest.remove_prefix(1);
        }
        size_t len = 0;
        while (len < rest.size() && !IsSeparator(rest[len])) {
            ++len;
        }
        const std::string_view field = rest.substr(0, len);
        rest.remove_prefix(len);
        return field;
    };
    std::string_view rgField[5];
    for (int i = 0; i < 5; ++i) {
        rgField[i] = nextField();
        if (i == 1 && rgField[1] == "*") {
            rgField[1] = nextField();
        }
    }
    if (rest.empty() || rgField[4].empty()) {
        return -1;
    }
    if (!IsDigits(rgField[1], 10) || !IsDigits(rgField[3], 10) || !IsDigits(rgField[4], 16)) {
        return -1;
    }

    // The fields end at a separator, which strto* stops at.
    errno = 0;
    const unsigned long long ullStart = strtoull(rgField[1].data(), nullptr, 10);
    const long long llSize = strtoll(rgField[3].data(), nullptr, 10);
    const unsigned long ulType = strtoul(rgField[4].data(), nullptr, 16);
    if (errno == ERANGE || ulType > UINT32_MAX) {
        return -1;
    }
    *pullStart = ullStart;
    *pulType = static_cast<uint32_t>(ulType);
    return llSize;
}
