// The message file: one record written in place, or the key set through the key=value writer.
#include <fcntl.h>

#include "updater_internal.h"

extern "C" {

int UPDTSetMessage(const char *szKey, const char *szValue) {
    if (szKey == nullptr || szValue == nullptr) {
        return -1;
    }
    char szRecord[1024];
    updt::Format(szRecord, "%s=\"%s\"", szKey, szValue);
    return UPDTWriteFileLocked(SZF_UPDATE_MESSAGE, szRecord, 1);
}

int UPDTSetExtraMessage(const char *szText) {
    // The key=value writer keeps the owner and mode of what it finds: the sentence shown to
    // the administrator must be in root's own file, whatever stood at the name before.
    if (!vexo::UniqueFd(vexo::TakeBackFixedName(SZF_UPDATE_MESSAGE, O_WRONLY, 0644))) {
        UPDT_LOG("Failed to open %s: %m", SZF_UPDATE_MESSAGE);
        return -1;
    }
    return KOVACFileSetKeyValue(SZF_UPDATE_MESSAGE, SZK_EXTRA_MSG, szText,
                                SZ_MESSAGE_LINE_FORMAT);
}

}  // extern "C"
