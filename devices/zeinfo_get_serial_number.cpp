/*
 * Reads the device or custom serial number from its system file into the caller's buffer; the two
 * wrappers only fix the kind.
 */
#include <fcntl.h>

#include "serial_internal.h"
#include "vexo_owners.hpp"
#include "vexodev.h"

int VEXOSerialNumberRead(char *szSerial, int cbSize, int nKind) {
    // An unknown kind returns -1 without touching the error slot, unlike a null buffer or a size
    // below 1.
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
    // The descriptor closes when fd leaves scope, on every return below.
    vexo::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    switch (vexo::serial::ReadText(fd.get(), szSerial, cbSize)) {
    case vexo::serial::ReadResult::Copied:
        return 0;
    case vexo::serial::ReadResult::TooLong:
        // Still 0: only the error slot tells this empty buffer from an empty serial number.
        KOVAC_ERR_SET(0x0D00);
        return 0;
    case vexo::serial::ReadResult::ReadFailed:
        break;
    }
    return -1;
}

int VEXOSerialNumberGetLocal(char *szSerial, int cbSize) {
    return VEXOSerialNumberRead(szSerial, cbSize, VEXO_SERIAL_KIND_DEVICE);
}

int VEXOCustomSerialNumberGetLocal(char *szSerial, int cbSize) {
    return VEXOSerialNumberRead(szSerial, cbSize, VEXO_SERIAL_KIND_CUSTOM);
}
