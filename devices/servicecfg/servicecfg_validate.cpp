// Validation of a main configuration file against the rule table.
#include <cerrno>
#include <unistd.h>

#include "servicecfg_internal.h"

using vexo::devices::JsonPtr;
using vexo::devices::LogText;

namespace {

// One expectation on the file: the JSON type of the key and whether the key may be absent.
struct Rule {
    const char *szKey;
    const char *szHolder;  // member of the root that holds the key; NULL: the root
    json_type type;
    bool optional;
};

constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_vexoservice", nullptr, json_type_array, true},
    {"conflict_vexoservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};
static_assert(sizeof kRules / sizeof kRules[0] == 23);

// An optional rule passes when its holder or its key is absent. A value that is present must have
// the rule's type, and an array must be non-empty even when the rule is optional.
bool RulePasses(json_object *pRoot, const Rule &rule) {
    json_object *pHolder = pRoot;
    // The root's object type is checked only here. A non-object root skips the holder lookup and
    // fails at the type check below.
    if (rule.szHolder != nullptr && json_object_is_type(pRoot, json_type_object)) {
        if (!json_object_object_get_ex(pRoot, rule.szHolder, &pHolder)) {
            if (rule.optional) {
                return true;
            }
            KOVAC_LOG(LOG_ERR, "required object [%s] is not exist", rule.szHolder);
            return false;
        }
    }
    // With szHolder NULL this checks the root itself. A holder that is present but not an object,
    // such as "required_resource" as a string, fails the rule even when it is optional.
    if (!json_object_is_type(pHolder, json_type_object)) {
        KOVAC_LOG(LOG_ERR, "[%s] is not a json type object", LogText(rule.szHolder));
        return false;
    }
    json_object *pValue = nullptr;
    if (!json_object_object_get_ex(pHolder, rule.szKey, &pValue)) {
        if (rule.optional) {
            return true;
        }
        KOVAC_LOG(LOG_ERR, "required key [%s] not exist", rule.szKey);
        return false;
    }
    if (!json_object_is_type(pValue, rule.type)) {
        KOVAC_LOG(LOG_ERR, "[%s] json type is not correct", rule.szKey);
        return false;
    }
    // For example, "volume": [] fails even though "volume" is optional, while leaving "volume" out
    // passes.
    if (rule.type == json_type_array && json_object_array_length(pValue) == 0) {
        KOVAC_LOG(LOG_ERR, "[%s] json array is empty", rule.szKey);
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 only when the file parses and every rule passes. The error slot gets 0x0700 for a
// missing file, 0x8100 for other access failures and 0x4000 for format failures.
extern "C" int VEXOServiceCfgValidate(const char *szPath) {
    if (szPath == nullptr) {
        KOVAC_LOG(LOG_ERR, "Bad Parameters.");
        KOVAC_ERR_SET(0x0D00);
        return -1;
    }
    // Missing-file and permission failures get their own codes before any read; every later read
    // or parse failure becomes 0x4000.
    if (::access(szPath, R_OK) != 0) {
        KOVAC_ERR_SET(errno == ENOENT ? 0x0700 : 0x8100);
        return -1;
    }
    JsonPtr root;
    if (vexo::devices::ServiceCfgFileRead(szPath, root) != vexo::devices::ServiceCfgRead::kObject) {
        KOVAC_LOG(LOG_ERR, "[%s] is not a json format file.", szPath);
        KOVAC_ERR_SET(0x4000);
        return -1;
    }
    // Rules run in table order and stop at the first failure, so only that rule is logged.
    // "init_job_map" comes before "upstart", so a missing map is reported before its members.
    for (const Rule &rule : kRules) {
        if (!RulePasses(root.get(), rule)) {
            KOVAC_LOG(LOG_ERR, "[%s] CheckFromat failed", szPath);
            KOVAC_ERR_SET(0x4000);
            return -1;
        }
    }
    return 0;
}
