// A fork whose child only loses its standard streams.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "kovac_internal.h"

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
        kovac::StdioToDevNull();
    }
    return pid;
}
