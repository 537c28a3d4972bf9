// The appliance's device and storage services: MTD flash, boot device, volumes,
// filesystems, service configurations, serial numbers, kernel interfaces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovac.h"

// ---- Appliance kernel interfaces ---------------------------------------------------------
// Kernel files, device requests and their records.
#include "vexo_kernel.h"

// System call 405 with fTake (VEXO_MTD_DRIVER_BUFFER_TAKE or _GIVE_BACK): the kernel's own
// result, 0 or -1 with errno (ENOSYS: the kernel lacks the call).
extern "C" int VEXOMTDDriverBufferSet(int fTake);

extern "C" {

// ---- Checksum file ----------------------------------------------------------------------

// ---- MTD flash access and FIS directory --------------------------------------------------

// ---- Boot-device lock and boot partition mounts ------------------------------------------

// ---- Device probes ----------------------------------------------------------------------

// ---- Power-on schedule and front-panel events --------------------------------------------

// ---- Volume table and volume paths -------------------------------------------------------

// ---- Filesystem information and directory creation ---------------------------------------

// ---- Volume lists -----------------------------------------------------------------------

// ---- Service configuration --------------------------------------------------------------

// ---- Service queries --------------------------------------------------------------------

// ---- Serial numbers ---------------------------------------------------------------------

// ---- Cluster-filesystem role ------------------------------------------------------------

}  // extern "C"
