// The serial number readers' shared steps.
#pragma once

#include <unistd.h>

#include <cstring>

#include "vexodev.h"

namespace vexo::serial {

enum class ReadResult { Copied, TooLong, ReadFailed };

// One read of at most VEXO_SERIAL_TEXT_MAX bytes from fd, one trailing newline dropped. The
// text goes to szSerial when it fits with its terminator; otherwise all cbSize bytes of
// szSerial become zero (cbSize is at least 1).
inline ReadResult ReadText(int fd, char *szSerial, int cbSize) {
    char szText[VEXO_SERIAL_TEXT_MAX + 1] = {};
    const ssize_t cbRead = read(fd, szText, VEXO_SERIAL_TEXT_MAX);
    if (cbRead < 0) {
        return ReadResult::ReadFailed;
    }
    szText[cbRead] = '\0';
    size_t cchText = strlen(szText);
    if (cchText > 0 && szText[cchText - 1] == '\n') {
        szText[--cchText] = '\0';
    }
    if (cchText >= static_cast<size_t>(cbSize)) {
        memset(szSerial, 0, static_cast<size_t>(cbSize));
        return ReadResult::TooLong;
    }
    memcpy(szSerial, szText, cchText + 1);
    return ReadResult::Copied;
}

}  // namespace vexo::serial
