// The message file: one record written in place, or the key set through the key=value writer.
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
    return updt::SetRecordKey(SZF_UPDATE_MESSAGE, SZK_EXTRA_MSG, szText, SZ_MESSAGE_LINE_FORMAT);
}

}  // extern "C"
