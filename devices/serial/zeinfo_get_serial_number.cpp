#include "ha.h"
#include "serial_internal.h"
#include "vexodev.h"

int VEXOSerialNumberRead(char *szSerial, int cbSize, int nKind) {
    if (szSerial == nullptr || cbSize < 1) {
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    const char *szPath = nullptr;
    if (nKind == VEXO_SERIAL_KIND_DEVICE) {
        szPath = SZF_SYS_SERIAL;
    } else if (nKind == VEXO_SERIAL_KIND_CUSTOM) {
        szPath = SZF_SYS_CUSTOM_SERIAL;
    } else {
        return -1;
    }
    int nCode = 0;
    const int rc = vexo::serial::ReadFile(szPath, szSerial, cbSize, &nCode);
    // A text too long still returns 0: only the error slot tells this empty buffer from an
    // empty serial number. A file that cannot be opened or read is not recorded here.
    if (nCode == 0x0D00) {
        KOVAC_ERR_SET(nCode);
    }
    return rc;
}

int VEXOSerialNumberGetLocal(char *szSerial, int cbSize) {
    return VEXOSerialNumberRead(szSerial, cbSize, VEXO_SERIAL_KIND_DEVICE);
}

int VEXOCustomSerialNumberGetLocal(char *szSerial, int cbSize) {
    return VEXOSerialNumberRead(szSerial, cbSize, VEXO_SERIAL_KIND_CUSTOM);
}

// While the cluster runs, the pair of appliances answers with the cluster's number; a
// dual-head model has no number of its own without it.
int VEXOSerialNumberGet(char *szSerial, int cbSize) {
    if (HAIsRunning() != 0) {
        return HAGetSN(VEXO_SERIAL_KIND_DEVICE, szSerial, static_cast<unsigned>(cbSize));
    }
    if (KOVACConfSupportDualHead() == 1) {
        return -1;
    }
    if (VEXOIsDzev() != 0) {
        return VEXODzevSerialNumberGet(szSerial, cbSize);
    }
    return VEXOSerialNumberRead(szSerial, cbSize, VEXO_SERIAL_KIND_DEVICE);
}

int VEXOCustomSerialNumberGet(char *szSerial, int cbSize) {
    if (HAIsRunning() != 0) {
        return HAGetSN(VEXO_SERIAL_KIND_CUSTOM, szSerial, static_cast<unsigned>(cbSize));
    }
    if (KOVACConfSupportDualHead() == 1) {
        return -1;
    }
    return VEXOSerialNumberRead(szSerial, cbSize, VEXO_SERIAL_KIND_CUSTOM);
}
