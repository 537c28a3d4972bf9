/*
 * Reads the serial number text from SZF_DZEV_SERIAL into the caller's buffer. It returns 0 when
 * the text is copied, and also 0 with error 0x0D00 when the text was too long and got cut. It
 * returns -1 with 0x0900 when the file will not open, and -1 with 0x0A00 when the read fails.
 * VEXOIsDzev always answers 0.
 */
#include <fcntl.h>

#include "serial_internal.h"
#include "vexo_owners.hpp"
#include "vexodev.h"

int VEXOIsDzev(void) { return 0; }

int VEXODzevSerialNumberGet(char *szSerial, int cbSize) {
    KOVAC_CHECK_ARG(((void *)0) != szSerial, -1);
    KOVAC_CHECK_ARG(0 < cbSize, -1);
    vexo::UniqueFd fd(open(SZF_DZEV_SERIAL, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        KOVAC_ERR_SET(0x0900);
        return -1;
    }
    switch (vexo::serial::ReadText(fd.get(), szSerial, cbSize)) {
    case vexo::serial::ReadResult::Copied:
        return 0;
    case vexo::serial::ReadResult::TooLong:
        KOVAC_ERR_SET(0x0D00);
        return 0;
    case vexo::serial::ReadResult::ReadFailed:
        break;
    }
    KOVAC_ERR_SET(0x0A00);
    return -1;
}
