// The appliance's device and storage services: MTD flash, boot device, volumes,
// filesystems, service configurations, serial numbers, kernel interfaces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovac.h"

// ---- Appliance kernel interfaces ---------------------------------------------------------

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
