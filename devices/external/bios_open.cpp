// The board controller device, for one request at a time.
#include <fcntl.h>

#include "vexodev.h"

extern "C" int VEXOBiosOpen(void) {
    // No child started while a request is under way inherits the controller.
    return ::open(SZF_DEV_VEXOBIOS, O_RDWR | O_CLOEXEC);
}
