// A fork whose child only loses its standard streams.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "kovac.h"

extern "C" pid_t KOVACProcForkCloseIO(void) {
    // The child goes on running our code and may flush what the parent had buffered.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        KOVAC_LOG(LOG_ERR, "fork error, errno=%m");
        KOVAC_ERR_SET(0x9700);
        return -1;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) {
                ::close(null);
            }
        }
    }
    return pid;
}
