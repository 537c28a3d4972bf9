#include <sys/syscall.h>
#include <unistd.h>

#include "vexodev.h"

int VEXOMTDDriverBufferSet(int fTake) {
    // The call takes one argument. The other five are passed as explicit zeros: on a kernel
    // where 405 is some other call, whatever it reads there is NULL or 0, and it fails
    // harmlessly instead of acting on leftover register contents.
    return static_cast<int>(syscall(VEXO_SYS_MTD_DRIVER_BUFFER, static_cast<long>(fTake), 0L, 0L,
                                    0L, 0L, 0L));
}
