// The pre-check (-p): may the update start, and what must the user be told. The verdict goes
// to "/tmp/customized_reason" for the administration interface.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <unistd.h>

#include "ha.h"
#include "updater_internal.h"

namespace {

constexpr char kReasonFile[] = "/tmp/customized_reason";
constexpr char kSkipDrMarker[] = "/tmp/.skip_dr_upgrade_check";
constexpr char kPackageTool[] = "/usr/vexo/bin/vexopkg";
constexpr char kTabulithInfo[] = "/var/packages/Tabulith/INFO";
constexpr char kSkelmoraInfo[] = "/var/packages/Skelmora/INFO";
constexpr char kSpaceStep[] = "CheckPackageSizeFullVolume";
constexpr int kBlocked = UPDT_ERR_PRECHECK;

// The LUN configuration of a volume, in the order they are asked for.
constexpr const char *kLunFiles[] = {"%s/@iSCSITrg/iscsi_lun.conf",
                                     "%s/@iSCSI/LUN/iscsi_lun.conf"};

constexpr int kOldestBuild = 7320;                 // the version rule applies up to this build
constexpr uint64_t kIscsiFreeBytes = 104857600;    // a LUN's volume needs more than this free
constexpr int kLdapLastBuild = 15016;              // LDAP server on a cluster, up to this build

struct Package {
    const char *id;
    const char *name;
};

constexpr const char *kClusterUnsupported[] = {"Hollowtide", "Keelmark", "Postwick-Server",
                                               "Lumbrook"};
constexpr Package kIncompatible[] = {
    {"Fernquill", "Fernquill"}, {"Ostrevel", "Ostrevel"}, {"Pellisun", "Pellisun"}};
constexpr Package kNeverSupported[] = {{"Grindlow", "Grindlow"},
                                       {"Marrowgate", "Marrowgate"},
                                       {"Tallowmere", "Tallow Mere"},
                                       {"Quenbyrd", "Quen Byrd"},
                                       {"Wardenhall", "Warden Hall"}};

using List = vexo::SzListOwner;
using Text = vexo::UniqueMem<char>;

// A text of the patch's texts file; empty when its key cannot be read.
void GetText(const char *szStrings, const char *szKey, char (&szText)[512]) {
    if (KOVACFileGetKeyValue(szStrings, szKey, szText, sizeof szText, 0) <= 0) {
        szText[0] = '\0';
        UPDT_LOG("Failed to find key [0x%04X %s:%d]", UPDT_ERR_SLOT);
    }
}

// A text with its one "%s" replaced by value, literally: the text is never a format, so
// other conversions stay as they are and a text without "%s" is taken whole.
template <std::size_t N>
void FillTemplate(char (&szOut)[N], const char *szTemplate, const char *szValue) {
    std::string text(szTemplate);
    if (const auto pos = text.find("%s"); pos != std::string::npos) {
        text.replace(pos, 2, szValue);
    }
    updt::Format(szOut, "%s", text.c_str());
}

void SetResult(const char *szKey, const char *szValue) {
    if (updt::SetRecordKey(kReasonFile, szKey, szValue, nullptr) < 0) {
        UPDT_LOG("Failed to set key value [0x%04X %s:%d]", UPDT_ERR_SLOT);
    }
}

// A hard rule fired: the update may not start.
void Block(const char *szReason) {
    SetResult("can_continue", "no");
    SetResult("reason", szReason);
}

// A hard rule fired whose reason is one text of the texts file.
void BlockWithText(const char *szStrings, const char *szKey) {
    char szText[512];
    GetText(szStrings, szKey, szText);
    char szReason[1024];
    updt::Format(szReason, "%s<br>", szText);
    Block(szReason);
}

// The version label of a system too old for this patch.
const char *VersionLabel(const SYS_VERSION_INFO &sys) {
    if (sys.version <= 200) {
        return "2.1";
    }
    if (sys.version <= 402) {
        return "4.3";
    }
    if (sys.version < 500) {
        return "5.0";
    }
    return sys.buildnumber <= 5564 ? "5.2-5565" : "6.0-7321";
}

// Hard rule: the installed system is too old. True when it blocked with a reason.
bool SystemTooOld(const char *szStrings, const SYS_VERSION_INFO &sys) {
    UPDT_LOG("orgZEVVersion=%d", sys.version);
    char szTemplate[512];
    GetText(szStrings, "not_enough_version", szTemplate);
    char szLabel[128];
    updt::Format(szLabel, "%s %s", sys.os_name, VersionLabel(sys));
    char szReason[8192];
    FillTemplate(szReason, szTemplate, szLabel);
    if (szReason[0] == '\0') {
        // Without its text (missing, or too long to read) the block still stands: a short
        // reason of our own names the version to install first.
        updt::Format(szReason, "Please upgrade to %s first.", szLabel);
    }
    Block(szReason);
    UPDT_LOG("Version not enough");
    return true;
}

// Whether a LUN configuration file holds at least one section; -1 without memory.
int HasLunSections(const char *szPath) {
    List list(KOVACSzListAlloc(1024));
    if (!list) {
        return -1;
    }
    const bool any = KOVACFileIsRegular(szPath) == 1 &&
                     KOVACFileEnumSection(szPath, list.addr()) >= 0 && list.get()->nItem > 0;
    return any ? 1 : 0;
}

// Hard rule: an iSCSI LUN on a volume without room. 1 blocked, 0 passed, -1 when the volumes
// cannot be looked at (no list, no memory).
int IscsiVolumeFull(const char *szStrings) {
    VOL_INFO *volumes = VEXOVolumeMountVolAllEnum(0, VOL_LOC_INTERNAL | VOL_LOC_EUNIT, 0);
    // NULL is also the answer of a failed enumeration, which leaves its code in the slot; an
    // empty list clears the code. A volume never looked at must not pass for one with room.
    if (volumes == nullptr && KOVACErrGet() != 0) {
        UPDT_LOG("Failed to enumerate volumes [0x%04X %s:%d]", UPDT_ERR_SLOT);
        UPDT_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return -1;
    }
    int result = 0;
    for (const VOL_INFO *v = volumes; v != nullptr && result == 0; v = v->pNext) {
        if (VEXOFSGetFSAvailSize(v->szMountPoint) > kIscsiFreeBytes) {
            continue;
        }
        int caught = 0;
        for (const char *szFormat : kLunFiles) {
            char szConf[512];
            if (updt::Format(szConf, szFormat, v->szMountPoint)) {
                caught = HasLunSections(szConf);
            }
            if (caught != 0) {
                break;
            }
        }
        if (caught < 0) {
            UPDT_LOG("Failed to allocate memory for list. [0x%04X %s:%d]", UPDT_ERR_SLOT);
            result = -1;
        } else if (caught > 0) {
            UPDT_LOG("Out of free space for iSCSI LUN updater. root path: %s", v->szMountPoint);
            char szText[512];
            GetText(szStrings, "full_volume_desc", szText);
            char szReason[512];
            updt::Format(szReason, "%s<br>[%s]", szText, v->szMountPoint);
            Block(szReason);
            result = 1;
        }
    }
    VEXOVolumeInfoListFree(volumes);
    if (result != 0) {
        UPDT_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
    }
    return result;
}

// Hard rule: packages that a cluster cannot carry. True when it blocked.
bool ClusterUnsupportedPackages(const char *szStrings) {
    char szList[512] = {};
    for (const char *id : kClusterUnsupported) {
        if (KOVACProcExeclDefault(kPackageTool, "version", id, nullptr, nullptr) != 0) {
            continue;
        }
        char szMore[512];
        updt::Format(szMore, szList[0] == '\0' ? "%s%s" : "%s, %s", szList, id);
        std::memcpy(szList, szMore, sizeof szList);
    }
    if (szList[0] == '\0') {
        return false;
    }
    char szTemplate[512];
    GetText(szStrings, "not_supported_pkg_for_twinha", szTemplate);
    char szReason[512];
    FillTemplate(szReason, szTemplate, szList);
    Block(szReason);
    UPDT_LOG("Failed to check if any conflict pkg exists.");
    return true;
}

// The items of one package table whose packages are enabled here.
void EnabledPackages(const Package *rows, std::size_t count, SZLIST **ppList) {
    for (std::size_t i = 0; i < count; ++i) {
        char szEnabled[256];
        char szItem[256];
        if (!updt::Format(szEnabled, "/var/packages/%s/enabled", rows[i].id) ||
            KOVACFileIsRegular(szEnabled) != 1) {
            continue;
        }
        updt::Format(szItem, "<li style=\"list-style-position: inside;\">%s</li>", rows[i].name);
        if (KOVACSzListAppend(ppList, szItem) < 0) {
            UPDT_LOG("Failed to append %s to list", rows[i].name);
        }
    }
}

// Soft part: enabled packages that the new system does not run.
void PackagesPart(const char *szStrings, SZLIST **ppIncompatible, SZLIST **ppNever,
                  char (&szPart)[8192]) {
    EnabledPackages(kIncompatible, std::size(kIncompatible), ppIncompatible);
    EnabledPackages(kNeverSupported, std::size(kNeverSupported), ppNever);
    const bool incompatible = (*ppIncompatible)->nItem > 0;
    const bool never = (*ppNever)->nItem > 0;
    if (!incompatible && !never) {
        return;
    }
    char szIncompatibleDesc[512];
    char szNeverDesc[512];
    GetText(szStrings, "incompatible_desc", szIncompatibleDesc);
    GetText(szStrings, "never_support_desc", szNeverDesc);
    char szIncompatibleItems[2048] = {};
    char szNeverItems[2048] = {};
    if (incompatible && KOVACSzListDump2Str(*ppIncompatible, "", szIncompatibleItems,
                                            sizeof szIncompatibleItems) < 0) {
        UPDT_LOG("Failed to dump incompatible list to string");
    }
    if (never && KOVACSzListDump2Str(*ppNever, "", szNeverItems, sizeof szNeverItems) < 0) {
        UPDT_LOG("Failed to dump never_support list to string");
    }
    if (incompatible && never) {
        updt::Format(szPart, "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatibleItems,
                     szNeverDesc, szNeverItems);
    } else if (incompatible) {
        updt::Format(szPart, "%s%s<br>", szIncompatibleDesc, szIncompatibleItems);
    } else {
        updt::Format(szPart, "%s%s<br>", szNeverDesc, szNeverItems);
    }
}

// Soft part: some internal read-write volume has room for twice the unpacked packages
// (or only external volumes are mounted). True when there is room.
bool PackageSpaceOk(const PATCH_VERSION_INFO &patch) {
    const int64_t llNeedKB = 2 * patch.packageextractsize;
    List list(KOVACSzListAlloc(1024));
    if (!list) {
        UPDT_LOG("%s, err=%d", kSpaceStep, -1);
        return false;
    }
    const FS_PATH_FILTER filter = {"/volume", 1};
    const int rc = VEXOFSPathEnum(&filter, list.addr());
    if (rc != 0) {
        UPDT_LOG("Failed to enumerate file system path, errno=%d \n", KOVACErrGet());
        UPDT_LOG("%s, err=%d", kSpaceStep, -1);
        return false;
    }
    int external = 0;
    bool room = false;
    for (int i = 0; i < list.get()->nItem && !room; ++i) {
        const char *szPath = KOVACSzListGet(list.get(), i);
        VOL_PATH_INFO info{};
        VEXOVolumePathParse(szPath, &info);
        if (info.kind != VOL_KIND_INTERNAL) {
            ++external;
            continue;
        }
        room = static_cast<int64_t>(VEXOFSGetFSAvailSize(szPath) >> 10) > llNeedKB;
    }
    if (list.get()->nItem != external) {
        UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", kSpaceStep,
                 list.get()->nItem, external);
    }
    const bool ok = room || external == list.get()->nItem;
    UPDT_LOG("%s, err=%d", kSpaceStep, ok ? 0 : -1);
    return ok;
}

// Soft part: an old Tabulith package that the new system replaces.
void TabulithPart(const char *szStrings, char (&szPart)[512]) {
    if (::access(kTabulithInfo, F_OK) != 0) {
        return;
    }
    char szVersion[32] = {};
    if (KOVACFileGetKeyValue(kTabulithInfo, "version", szVersion, sizeof szVersion, 0) <= 0) {
        UPDT_LOG("Failed to get Pennox version [0x%04X %s:%d]", UPDT_ERR_SLOT);
        return;
    }
    List tokens(KOVACSzListAlloc(32));
    if (!tokens) {
        UPDT_LOG("Failed to allocate memory [0x%04X %s:%d]", UPDT_ERR_SLOT);
        return;
    }
    const int rc = KOVACStrTok(szVersion, ".", tokens.addr());
    if (rc < 0) {
        UPDT_LOG("Failed to get Pennox token from %s. [0x%04X %s:%d]", szVersion, UPDT_ERR_SLOT);
        return;
    }
    if (tokens.get()->nItem < 1) {
        UPDT_LOG("Failed to get Pennox version from %s", szVersion);
        return;
    }
    const long major = std::strtol(KOVACSzListGet(tokens.get(), 0), nullptr, 10);
    if (major == 0 || major > 2) {
        return;
    }
    char szText[512];
    GetText(szStrings,
            KOVACFileIsRegular(kSkelmoraInfo) == 1 ? "update_to_pennox3_and_replace_skelmora"
                                                   : "update_to_pennox3",
            szText);
    updt::Format(szPart, "%s<br>", szText);
}

// The soft rules: the update may start; the reason informs. 0 or 62.
int SoftRules(const char *szStrings) {
    List incompatible(KOVACSzListAlloc(512));
    List never(KOVACSzListAlloc(512));
    if (!incompatible || !never) {
        UPDT_LOG("Failed to allocate list");
        UPDT_LOG("soft check failed");
        return kBlocked;
    }
    char szPackages[8192] = {};
    PackagesPart(szStrings, incompatible.addr(), never.addr(), szPackages);

    Text argv0(::strdup(gUpdt.szArgv0));
    if (!argv0) {
        UPDT_LOG("Failed to strdup, err=%m");
        UPDT_LOG("soft check failed");
        return kBlocked;
    }
    PATCH_VERSION_INFO patch{};
    int code = 0;
    if (UPDTGetPatchInfo(::dirname(argv0.get()), &patch, &code) != 0) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", code);
        UPDT_LOG("soft check failed");
        return kBlocked;
    }

    char szSpace[512] = {};
    if (!PackageSpaceOk(patch)) {
        char szText[512];
        GetText(szStrings, "full_volume_desc", szText);
        updt::Format(szSpace, "%s<br>", szText);
    }
    char szTabulith[512] = {};
    TabulithPart(szStrings, szTabulith);

    char szReason[8192] = {};
    updt::Format(szReason, "%s%s%s", szPackages, szSpace, szTabulith);
    SetResult("can_continue", "yes");
    SetResult("reason", szReason);
    if (szReason[0] == '\0') {
        return 0;
    }
    UPDT_LOG("Inform user or block update flow");
    return kBlocked;
}

}  // namespace

extern "C" int UPDTPreCheck(void) {
    // A passive cluster node follows its active partner: nothing to check, nothing to write.
    if (HAIsRunning() != 0 && HAIsActiveRole() == 0) {
        return 0;
    }
    Text argv0(::strdup(gUpdt.szArgv0));
    if (!argv0) {
        UPDT_LOG("Failed to strdup, err=%m");
        return kBlocked;
    }
    char szStrings[2048];
    updt::Format(szStrings, "%s/texts/%s/strings", ::dirname(argv0.get()), gUpdt.szLanguage);
    // An earlier verdict goes, but the name stays root's: removing the file would free an
    // inode that another user filling /tmp could take for a verdict of their own. A verdict
    // another process can still write is no verdict: none is given.
    if (!updt::TakeRecordName(kReasonFile, O_TRUNC)) {
        UPDT_LOG("another process can write %s: no verdict", kReasonFile);
        return kBlocked;
    }
    if (KOVACFileIsRegular(szStrings) != 1) {
        UPDT_LOG("Failed to get strings! %s[0x%04X %s:%d]", szStrings, UPDT_ERR_SLOT);
        return kBlocked;
    }

    SYS_VERSION_INFO sys{};
    int code = 0;
    if (UPDTGetSysInfo("/", &sys, &code) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", code);
        UPDT_LOG("Failed to parse version to update");
        return kBlocked;
    }
    if (sys.buildnumber <= kOldestBuild && SystemTooOld(szStrings, sys)) {
        return kBlocked;
    }

    if (IscsiVolumeFull(szStrings) != 0) {
        return kBlocked;
    }

    if (HAIsRunning() != 0) {
        SYS_VERSION_INFO again{};
        if (UPDTGetSysInfo("/", &again, &code) != 0) {
            UPDT_LOG("Failed to get system info, errorNum = %d", code);
            UPDT_LOG("Failed to check ldap server enable state.");
            return kBlocked;
        }
        if (again.buildnumber <= kLdapLastBuild && VEXOServiceIsEnabled("ldap-server") == 1) {
            BlockWithText(szStrings, "ldap_with_twinha_desc");
            UPDT_LOG("Failed to check ldap server enable state.");
            return kBlocked;
        }
        if (ClusterUnsupportedPackages(szStrings)) {
            return kBlocked;
        }
    }

    if (KOVACConfSystemdrRunning() != 0 && KOVACFileIsRootMarker(kSkipDrMarker) != 1) {
        BlockWithText(szStrings, "block_new_zev_dr_desc");
        UPDT_LOG("Failed to upgrade due to some reason in V5QM.");
        return kBlocked;
    }

    return SoftRules(szStrings);
}
