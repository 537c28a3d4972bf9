// The progress record that the administration interface polls.
#include "updater_internal.h"

extern "C" {

int UPDTSetProgress(char chPhase, int nValue) {
    char szRecord[64];
    updt::Format(szRecord, "%c:%d:      ", chPhase, nValue > 100 ? 100 : nValue);
    return UPDTWriteFileLocked(SZF_UPDATE_PROGRESS, szRecord, 1);
}

}  // extern "C"
