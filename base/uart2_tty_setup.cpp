// The second front-panel serial line: 9600 baud, 8N1, raw, no flow control.
#include <cstring>
#include <termios.h>

#include "kovac.h"

extern "C" {

int KOVACUart2TtySetup(int fd) {
    KOVAC_CHECK_ARG(fd >= 0, -1);
    struct termios tio;
    if (::tcgetattr(fd, &tio) != 0) {
        std::memset(&tio, 0, sizeof tio);
    }
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | CSTOPB | PARENB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // A line left at other settings garbles every front-panel message: report it.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        KOVAC_ERR_SET(0x8100);
        return -1;
    }
    return 0;
}

}  // extern "C"
