// Helpers shared by the service configuration sources.
#pragma once

#include <json-c/json.h>

#include "kovac.h"
#include "vexo_owners.hpp"
#include "vexodev.h"
#include "vexodev_internal.h"

namespace vexo::devices {

inline void JsonRelease(json_object *pObj) { json_object_put(pObj); }
// One json-c reference.
using JsonPtr = UniqueHandle<json_object, JsonRelease>;

// Log lines never print a NULL text.
inline const char *LogText(const char *sz) { return sz != nullptr ? sz : ""; }

// A service name stays inside its layer directory: not empty, not "." or "..", no '/'.
bool ServiceCfgNameIsValid(const char *szServ);

enum class ServiceCfgRead {
    kObject,      // parsed: obj holds the value
    kMissing,     // no regular file at the path
    kUnparsable,  // read whole, but not JSON (a bare JSON null included)
    kUnreadable,  // a regular file that could not be opened or read; the error slot says why
};

// Reads a configuration file whole and parses it as json_object_from_file does. Device
// nodes and FIFOs are never opened: only a regular file is read.
ServiceCfgRead ServiceCfgFileRead(const char *szPath, JsonPtr &obj);

// One row of the configuration-info table.
struct ServiceCfgInfoRow {
    SERVICECFG_KEY key;
    const char *szKey;
    const char *szHolder;   // member of the root that holds the key; NULL: the root
    SERVICECFG_TYPE layer;  // the layer a change is written to
};

// The first row of the table; ServiceCfgInfoRowCount rows follow it.
const ServiceCfgInfoRow *ServiceCfgInfoTableGet();
inline constexpr int ServiceCfgInfoRowCount = 9;
// The row whose identifier equals key, or NULL.
const ServiceCfgInfoRow *ServiceCfgInfoRowFind(SERVICECFG_KEY key);

}  // namespace vexo::devices
