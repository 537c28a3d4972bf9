// Loading the layers of a service's configuration and merging them into one view.
#include <unistd.h>

#include "servicecfg_internal.h"

using vexo::devices::JsonPtr;
using vexo::devices::LogText;
using vexo::devices::ServiceCfgRead;

// Returns a new reference that the caller must put, or NULL. A missing or unparsable override or
// runtime file yields an empty object, while a missing main file is an error.
extern "C" json_object *VEXOServiceCfgRootObjectGetByType(const char *szServ,
                                                          SERVICECFG_TYPE type) {
    KOVAC_CHECK_ARG(((void *)0) != szServ, nullptr);

    char szPath[4095];
    if (VEXOServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath) < 0) {
        KOVAC_LOG(LOG_ERR, "Fail to get config for service [%s]", LogText(szServ));
        return nullptr;
    }

    JsonPtr obj;
    switch (vexo::devices::ServiceCfgFileRead(szPath, obj)) {
    case ServiceCfgRead::kObject:
        break;
    case ServiceCfgRead::kMissing:
        if (type == SERVICECFG_TYPE_MAIN) {
            KOVAC_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
            return nullptr;
        }
        break;
    // The object stays empty, as for a missing file. For the main layer, the later validation
    // rereads the file and rejects it.
    case ServiceCfgRead::kUnparsable:
        break;
    case ServiceCfgRead::kUnreadable:
        // Not an empty layer: a write based on it would drop what the file holds.
        KOVAC_LOG(LOG_ERR, "Failed to read config [%s] of service [%s] (%m)", szPath, szServ);
        return nullptr;
    }
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            KOVAC_ERR_SET(0x0200);
            KOVAC_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }

    // An override or runtime file that parses to a non-object, such as a bare array, is deleted,
    // so the next read starts from an empty layer.
    if (type != SERVICECFG_TYPE_MAIN) {
        if (json_object_is_type(obj.get(), json_type_object)) {
            return obj.release();
        }
        KOVAC_LOG(LOG_ERR,
                  "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                  szServ, type, szPath);
        ::unlink(szPath);
        KOVAC_ERR_SET(0x4000);
        return nullptr;
    }

    if (!json_object_is_type(obj.get(), json_type_object)) {
        KOVAC_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
        KOVAC_ERR_SET(0x4000);
        return nullptr;
    }
    // The main file is checked against the rule table by a second read of the same path.
    if (VEXOServiceCfgValidate(szPath) < 0) {
        KOVAC_LOG(LOG_ERR, "Failed to validate service file [%s]", szPath);
        return nullptr;
    }
    return obj.release();
}

// Each top-level key of pSource replaces the target's whole value, with no deep merge. For
// example, an override "init_job_map" holding only "sysv" drops the main file's "upstart".
extern "C" void ServiceCfgObjectMerge(json_object *pSource, json_object *pTarget) {
    if (!json_object_is_type(pSource, json_type_object) ||
        !json_object_is_type(pTarget, json_type_object) || pSource == pTarget) {
        // Merging an object into itself would free each value before taking it.
        return;
    }
    json_object_object_foreach(pSource, szKey, pValue) {
        json_object_object_del(pTarget, szKey);
        // json_object_get takes a reference for the target before the add; if the add fails, that
        // extra reference is dropped again and pSource keeps its own.
        if (json_object_object_add(pTarget, szKey, json_object_get(pValue)) != 0) {
            json_object_put(pValue);
        }
    }
}

extern "C" json_object *VEXOServiceCfgRootObjectGet(const char *szServ) {
    KOVAC_CHECK_ARG(((void *)0) != szServ, nullptr);

    JsonPtr merged(VEXOServiceCfgRootObjectGetByType(szServ, SERVICECFG_TYPE_MAIN));
    if (!merged) {
        return nullptr;
    }
    // Later layers win: runtime keys overwrite override keys, which overwrite main. A layer that
    // fails to load is NULL and is skipped by the merge's type check.
    for (SERVICECFG_TYPE type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        JsonPtr layer(VEXOServiceCfgRootObjectGetByType(szServ, type));
        ServiceCfgObjectMerge(layer.get(), merged.get());
    }
    return merged.release();
}
