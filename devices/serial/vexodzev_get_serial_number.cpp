/*
 * Reads the dzev serial file into szSerial, recording every nonzero ReadFile code, open and read
 * failures included; VEXOIsDzev returns 0 unconditionally.
 */
#include "serial_internal.h"
#include "vexodev.h"

int VEXOIsDzev(void) { return 0; }

int VEXODzevSerialNumberGet(char *szSerial, int cbSize) {
    KOVAC_CHECK_ARG(((void *)0) != szSerial, -1);
    KOVAC_CHECK_ARG(0 < cbSize, -1);
    int nCode = 0;
    const int rc = vexo::serial::ReadFile(SZF_DZEV_SERIAL, szSerial, cbSize, &nCode);
    if (nCode != 0) {
        KOVAC_ERR_SET(nCode);
    }
    return rc;
}
