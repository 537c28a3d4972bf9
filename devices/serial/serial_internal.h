// The serial number readers' shared steps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "vexo_owners.hpp"
#include "vexodev.h"

namespace vexo::serial {

// Opens szPath and makes one read of at most VEXO_SERIAL_TEXT_MAX bytes, one trailing newline
// dropped. The text goes to szSerial when it fits with its terminator; otherwise all cbSize
// bytes of szSerial become zero (cbSize is at least 1). Returns the reader's result: 0 when
// the text was copied or did not fit, -1 when the file could not be opened or read. *pnCode
// is what the reader may record: 0x0D00 for a text that did not fit, 0x0900 for the open,
// 0x0A00 for the read, 0 when the text was copied.
inline int ReadFile(const char *szPath, char *szSerial, int cbSize, int *pnCode) {
    *pnCode = 0;
    const UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *pnCode = 0x0900;
        return -1;
    }
    char szText[VEXO_SERIAL_TEXT_MAX + 1] = {};
    const ssize_t cbRead = read(fd.get(), szText, VEXO_SERIAL_TEXT_MAX);
    if (cbRead < 0) {
        *pnCode = 0x0A00;
        return -1;
    }
    szText[cbRead] = '\0';
    size_t cchText = strlen(szText);
    if (cchText > 0 && szText[cchText - 1] == '\n') {
        szText[--cchText] = '\0';
    }
    if (cchText >= static_cast<size_t>(cbSize)) {
        memset(szSerial, 0, static_cast<size_t>(cbSize));
        *pnCode = 0x0D00;
        return 0;
    }
    memcpy(szSerial, szText, cchText + 1);
    return 0;
}

}  // namespace vexo::serial
