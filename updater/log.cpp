// The update log: time-stamped lines appended for administrators.
#include <ctime>

#include "updater_internal.h"

extern "C" {

void UPDTLog(const char *szText) {
    if (szText == nullptr) {
        return;
    }
    // Zero-filled so that a failed localtime_r leaves the stamp empty; the line then starts with
    // the tab, and the text is still written.
    char szStamp[64] = {};
    const std::time_t now = std::time(nullptr);
    struct tm tmNow {};
    if (::localtime_r(&now, &tmNow) != nullptr) {
        // The stamp is 19 characters, well within the 64-byte buffer.
        std::strftime(szStamp, sizeof(szStamp), "%Y/%m/%d %H:%M:%S", &tmNow);
    }
    const std::string line = std::string(szStamp) + "\t" + szText;
    KOVACErrorLogSet(SZF_UPDATE_LOG, line.c_str());
}

}  // extern "C"
