// Front-panel events: letters on the panel's own serial line where the model has one,
// otherwise a record handed to the board controller.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "vexo_owners.hpp"
#include "vexodev.h"

namespace {

// The panel's serial line, opened afresh for each event and closed when the send returns.
constexpr char kUart2[] = "/dev/ttyS1";

struct PanelLetters {
    int code;
    std::string_view bytes;
    useconds_t pauseUs;  // the panel needs this long before the letter
};

// Searched from the start before any fallback in LettersOf, so an exact code here always takes
// precedence over its high byte.
constexpr PanelLetters kLetters[] = {
    {0x4002, "4", 0},       {0x4003, "5", 0},       {0x5100, "B", 0},
    {0x5101, "\x40", 0},    {0x5102, "A", 0},       {0x5200, "8", 0},
    {0x5201, ":", 0},       {0x5202, ";", 0},       {0x5203, "7", 0},
    {0x5204, "9", 0},       {0x5205, "LA1", 0},     {0x5206, "LA2", 0},
    {0x5207, "LA3", 0},     {0x5301, "3", 1200000}, {0x5302, "2", 600000},
    {0x5400, "1", 0},       {0x5500, "q", 0},       {0x5600, "p", 0},
    {0x5700, "s", 0},       {0x5701, "r", 0},       {0x5800, "u", 0},
    {0x5801, "t", 0},
};

// Looks up the exact code first; otherwise bits 8 to 15 choose the letters, so 0x0801 sends "8"
// and 0x1103 sends ";". A fallback entry always carries the caller's code and no pause.
PanelLetters LettersOf(int code) {
    for (const PanelLetters &entry : kLetters) {
        if (entry.code == code) {
            return entry;
        }
    }
    switch ((code >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return {code, "8", 0};
    case 0x09:
    case 0x11:
        return {code, ";", 0};
    default:
        // The length is given so that the NUL byte itself is written; a view built from the C
        // string alone would be empty.
        return {code, std::string_view("\0", 1), 0};
    }
}

// Any pause comes before the line is opened. Returns -1 when the line cannot be opened, set up or
// written, else 0.
int SendToPanel(int code) {
    const PanelLetters letters = LettersOf(code);
    if (letters.pauseUs != 0) {
        ::usleep(letters.pauseUs);
    }
    const vexo::UniqueFd line(::open(kUart2, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!line) {
        const int err = errno;
        KOVAC_LOG(LOG_ERR, "open uart2 error, error=(%d)%s", err, std::strerror(err));
        return -1;
    }
    if (KOVACUart2TtySetup(line.get()) < 0) {
        return -1;
    }
    // The write's own errno goes into the message, so it is written here rather than through
    // KOVACProcWrite, which hands the caller's errno back.
    ssize_t written;
    do {
        written = ::write(line.get(), letters.bytes.data(), letters.bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written <= 0) {
        // A write of zero bytes sets no errno, so EIO is reported in its place.
        const int err = written < 0 ? errno : EIO;
        KOVAC_LOG(LOG_ERR, "write to uart2 error, error=(%d)%s", err, std::strerror(err));
        return -1;
    }
    return 0;
}

int SendToController(int code, int length, const char *szData) {
    BIOS_EVENT event;
    std::memset(&event, 0, sizeof event);
    event.code = code;
    event.cbData = length;
    if (szData != nullptr) {
        // At most BIOS_EVENT_DATA_BYTES - 1 characters are copied, so the zeroed record keeps a
        // terminating NUL while cbData still holds the caller's full length.
        const int cbCopy = length < BIOS_EVENT_DATA_BYTES - 1 ? length : BIOS_EVENT_DATA_BYTES - 1;
        std::strncpy(event.szData, szData, static_cast<std::size_t>(cbCopy));
    }
    const vexo::UniqueFd bios(VEXOBiosOpen());
    if (!bios) {
        return -1;
    }
    return ::ioctl(bios.get(), static_cast<unsigned long>(VEXO_BIOS_EVENT_SET), &event);
}

}  // namespace

// Null data is accepted only with length 0. A negative length with data sends nothing and returns
// 0.
extern "C" int VEXOBiosEventSet(int code, int length, const char *szData) {
    if (szData == nullptr && length != 0) {
        return -1;
    }
    if (length < 0) {
        return 0;
    }
    // The panel path uses only the code; length and data reach only the controller.
    if (KOVACConfSupportUart2()) {
        return SendToPanel(code);
    }
    return SendToController(code, length, szData);
}
