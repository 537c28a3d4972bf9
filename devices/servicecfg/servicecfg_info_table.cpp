// The configuration-info keys: where each list lives and which layer a change goes to.
#include "servicecfg_internal.h"

namespace vexo::devices {

namespace {

constexpr ServiceCfgInfoRow kInfoTable[ServiceCfgInfoRowCount] = {
    {SERVICECFG_KEY_VOLUME, "volume", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_SHARE, "share", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    // A list of the run-time layer at the top level, not required_resource's "custom".
    {SERVICECFG_KEY_CUSTOM, "custom", nullptr, SERVICECFG_TYPE_RUNTIME},
    {SERVICECFG_KEY_UPSTART, "upstart", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_SYSV, "sysv", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_REQUIRED_SERVICE, "required_vexoservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_CONFLICT_SERVICE, "conflict_vexoservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_TYPE_OVERRIDE},
};

}  // namespace

const ServiceCfgInfoRow *ServiceCfgInfoTableGet() { return kInfoTable; }

const ServiceCfgInfoRow *ServiceCfgInfoRowFind(SERVICECFG_KEY key) {
    const ServiceCfgInfoRow *pRow = ServiceCfgInfoTableGet();
    for (int i = 0; i < ServiceCfgInfoRowCount; ++i) {
        // Identifiers are bits but compared whole: a combination names no row.
        if (pRow[i].key == key) {
            return &pRow[i];
        }
    }
    return nullptr;
}

}  // namespace vexo::devices
