// The pre-check (-p) end to end: `updater -p` run from an unpacked patch directory on an
// appliance root laid down per rule (system version, cluster markers, packages and their tool,
// service configurations, real loop filesystems of chosen free space), checking the exit
// status and the exact lines of "/tmp/customized_reason".
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "hooks_test_support.hpp"
#include "vexo_devtest.hpp"

namespace {

using namespace hooks_test;

// The result file the pre-check writes; Lay collects it, so each case can compare its exact
// content or assert that it is absent.
constexpr char kReason[] = "/tmp/customized_reason";
// The unpacked patch directory: the updater binary is bound into it and run from there, with the
// patch's VERSION and texts beside it.
constexpr char kPatch[] = "/patch";
// The free-space boundary the cases probe: a LUN volume with exactly this many bytes available
// blocks the update, while kIscsiLimit + 1024 passes. The package-size cases use it as their
// volume's free space too.
constexpr uint64_t kIscsiLimit = 104857600;

// The patch's texts, as the administration interface ships them.
const std::map<std::string, std::string> kTexts = {
    {"not_enough_version", "Please update to %s first."},
    {"full_volume_desc", "Volume full."},
    {"ldap_with_twinha_desc", "LDAP server on a cluster."},
    {"not_supported_pkg_for_twinha", "Not on a cluster: %s."},
    {"block_new_zev_dr_desc", "Disaster recovery runs."},
    {"incompatible_desc", "Incompatible:"},
    {"never_support_desc", "Never supported:"},
    {"update_to_pennox3", "Update Tabulith."},
    {"update_to_pennox3_and_replace_skelmora", "Update Tabulith and replace Skelmora."},
};

// Wraps one package's display name in the list-item markup; the expected soft-rule reasons are a
// heading text followed by these items, then "<br>".
std::string Item(const char *name) {
    return std::string("<li style=\"list-style-position: inside;\">") + name + "</li>";
}

// The one data volume of a case: an ext4 filesystem on a loop device at /dev/md2, mounted on
// /volume1, with a file on it and exactly `avail` bytes available to users.
struct Volume {
    // Bytes available to unprivileged users, as f_bsize × f_bavail reports them. Fill must hit
    // this exactly, so it has to be a multiple of the filesystem block size.
    uint64_t avail;
    const char *file = nullptr;  // relative to the volume
    // Defaults to empty, so a case can lay a file that is present but has no text.
    const char *content = "";
};

// Reaches the target by rounds. Each round syncs the volume, reads the available bytes and
// fallocates the surplus into a new file. Allocation can cost more or less than asked, so it
// retries up to 20 times. Example: 130000000 available against 104857600 asks for 25142400 bytes;
// a leftover surplus takes another round, while overshooting below the target ends the loop with
// an exception.
void Fill(const std::string &dir, uint64_t avail) {
    for (int i = 0; i < 20; ++i) {
        // This volume's own: a machine-wide sync would write other tests' disks too (the
        // power-cut model's copies must lose what was never synced).
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0 || ::syncfs(dirFd) != 0) vexo::devtest::Fail("syncfs " + dir, errno);
        ::close(dirFd);
        // Reading the available bytes only after syncfs means the count reflects this volume's
        // flushed state.
        struct statfs st {};
        if (::statfs(dir.c_str(), &st) != 0) vexo::devtest::Fail("statfs " + dir, errno);
        // f_bavail, not f_bfree, leaves out blocks reserved for root, so the figure is what an
        // ordinary writer could use.
        const uint64_t have = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
        if (have == avail) return;
        // Nothing here ever deletes a fill file, so once the volume is below the target it cannot
        // climb back, and the loop gives up.
        if (have < avail) break;
        // A fresh name each round keeps the earlier rounds' allocations in place.
        const std::string fill = dir + "/fill." + std::to_string(i);
        const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Short-circuiting skips fallocate when open failed. Mode 0 reserves the whole difference
        // in one call.
        if (fd < 0 || ::fallocate(fd, 0, 0, static_cast<off_t>(have - avail)) != 0) {
            vexo::devtest::Fail("fallocate " + fill, errno);
        }
        ::close(fd);
    }
    // Reached after an overshoot or after 20 rounds that never landed exactly on the target.
    throw std::runtime_error("cannot leave exactly " + std::to_string(avail) + " bytes free");
}

// Fill runs last, so the file's blocks are already used before the free space is measured; writing
// the file after filling would take the volume below avail.
void LayVolume(const Volume &v) {
    using namespace vexo::devtest;
    // Mounts a fresh ext4 image on /volume1 backed by /dev/md2, the device the volume table row in
    // Lay names for that mount point.
    MountImage("ext4", 128, "/dev/md2", "/volume1");
    if (v.file != nullptr) {
        const std::string path = std::string("/volume1/") + v.file;
        // Creates every directory above the file. For example, "@iSCSI/LUN/iscsi_lun.conf" gives
        // /volume1/@iSCSI/LUN.
        MakeDirs(path.substr(0, path.rfind('/')));
        Put(path.c_str(), v.content);
    }
    Fill("/volume1", v.avail);
}

// Who owns the skip marker for the disaster-recovery check: no marker, uid 0 or uid 1000. The
// cases show that only root's marker lifts the block.
enum class Marker { None, Root, User };

// One row of the table: what to lay on the appliance root and what the run must produce. The
// defaults describe a non-cluster 6.2-23739 system with every text in enu, which reports nothing.
struct Case {
    const char *name = "";
    int major = 6, minor = 2, build = 23739;
    // running lays /tmp/.ha.running and active lays /tmp/ha_role_active; the passive-node case
    // sets only running.
    bool running = false, active = false;
    std::map<std::string, std::string> texts = kTexts;
    const char *language = nullptr;                  // -l
    const char *texts_in = "enu";                    // the patch's texts/<this>/strings
    std::vector<const char *> enabled{};             // /var/packages/<id>/enabled
    std::vector<const char *> installed{};           // ids the package tool knows
    bool ldap = false;                               // "ldap-server" enabled
    bool dr = false;                                 // system disaster recovery runs
    Marker skip_dr = Marker::None;
    const char *tabulith = nullptr;                  // its INFO version
    bool skelmora = false;
    int64_t package_kb = 100;                        // packageextractsize
    std::optional<Volume> volume{};
    bool external = false;                           // a USB share mounted read-write
    const char *more_rows = "";                      // more volume table rows
    const char *earlier = nullptr;                   // a result file of an earlier run
    // In the table, every case that expects a non-empty reason or an emptied file expects 62, and
    // this holds for soft reports with can_continue=yes as well. The cases that expect 0 end with
    // Yes("") or an untouched earlier file.
    int exit_code = 0;
    // nullopt requires that the file does not exist, whereas "" requires it to exist and be empty;
    // the two cases are checked separately.
    std::optional<std::string> result{};             // the result file; nullopt: absent
    // The exact, complete sequence of pre_check lines; an empty vector asserts that none were
    // logged.
    std::optional<std::vector<std::string>> lines{};  // set: the pre-check's log lines
    // Matched as a prefix against any single pre_check line, for lines whose tail varies.
    const char *logged = nullptr;                    // set: the start of one of them
};

// Both helpers build the exact two-line layout of the result file, so a reason string is compared
// byte for byte, its trailing newline included.
std::string Yes(const std::string &reason) { return "can_continue=yes\nreason=" + reason + "\n"; }
std::string No(const std::string &reason) { return "can_continue=no\nreason=" + reason + "\n"; }

// Turns a Case into a fixture built on a running system. Plain files are written directly; the
// volume and the USB share need real mounts, so they are deferred to the fixture's prepare hook.
Fixture Lay(const Case &c) {
    Fixture fx = RunningSystem();
    // The case runs the program by this path, inside the patch directory.
    fx.Bind(VEXO_UPDATER_PROGRAM, std::string(kPatch) + "/updater", true);
    // The unique name matches the one in the patch's VERSION.
    fx.File("/etc.defaults/vexoinfo.conf", "unique=\"vexo_armv7_x2\"\nos_name=\"VXOS\"\n");
    // Only the major, minor and build numbers vary from case to case; buildphase is always 0.
    fx.File("/etc.defaults/VERSION", "majorversion=\"" + std::to_string(c.major) +
                                         "\"\nminorversion=\"" + std::to_string(c.minor) +
                                         "\"\nbuildphase=\"0\"\nbuildnumber=\"" +
                                         std::to_string(c.build) + "\"\n");
    // The patch always targets 7.1-24922 with fixed sizes; only packageextractsize comes from the
    // case, which is how the package-space cases move their threshold.
    fx.File(std::string(kPatch) + "/VERSION",
            "unique=\"vexo_armv7_x2\"\nmajorversion=\"7\"\nminorversion=\"1\"\n"
            "buildphase=\"0\"\nbuildnumber=\"24922\"\nextractsize=\"400000\"\n"
            "packageextractsize=\"" +
                std::to_string(c.package_kb) +
                "\"\nindexdbextractsize=\"1000\"\nvexohdpackimgextractsize=\"1000\"\n");
    std::string strings;
    // One key="text" line per entry, in the map's sorted key order.
    for (const auto &[key, text] : c.texts) strings += key + "=\"" + text + "\"\n";
    // Only this directory is laid, which is what the language cases rely on when they ask for
    // another name.
    fx.File(std::string(kPatch) + "/texts/" + c.texts_in + "/strings", strings);
    if (c.running) fx.File("/tmp/.ha.running", "");
    if (c.active) fx.File("/tmp/ha_role_active", "");
    for (const char *id : c.enabled) fx.File(std::string("/var/packages/") + id + "/enabled", "");
    std::string known;
    // Each installed id becomes a branch that exits 0. For example, {"Keelmark"} yields "Keelmark)
    // exit 0 ;;".
    for (const char *id : c.installed) known += std::string(id) + ") exit 0 ;;\n";
    // The script answers only "version <id>": listed ids exit 0, unknown ids fall out of the case
    // and exit 1, and any other first argument exits 2.
    StandIn(fx, "/usr/vexo/bin/vexopkg", "vexopkg",
            "[ \"$1\" = version ] || exit 2\ncase \"$2\" in\n" + known + "esac\nexit 1\n");
    // Only auto_start changes between cases; "yes" is what turns the LDAP server on for the
    // cluster rule.
    fx.File("/usr/vexo/etc/vexoservice.d/ldap-server.cfg",
            std::string(R"({"init_job_map":{"upstart":["slapd"]},"auto_start":")") +
                (c.ldap ? "yes" : "no") + "\"}");
    if (c.dr) fx.File("/etc/vexoinfo.conf", "runsystemdr=\"yes\"\n");
    if (c.skip_dr != Marker::None) {
        // The file's owner and group both take this uid, with mode 0644.
        const uid_t owner = c.skip_dr == Marker::Root ? 0 : 1000;
        fx.File("/tmp/.skip_dr_upgrade_check", "", 0644, owner, owner);
    }
    if (c.tabulith != nullptr) {
        fx.File("/var/packages/Tabulith/INFO", std::string("version=\"") + c.tabulith + "\"\n");
    }
    if (c.skelmora) fx.File("/var/packages/Skelmora/INFO", "version=\"1.0\"\n");
    // Laid before the run, so a case can tell whether the run left it alone, emptied it or
    // replaced it.
    if (c.earlier != nullptr) fx.File(kReason, c.earlier);
    // Asks the sandbox to report this path after the run, whether it exists or not.
    fx.Collect(kReason);
    // The table is laid only when a volume or share exists. Its first row always names /dev/md2 on
    // /volume1, and more_rows follows it unchanged.
    if (c.volume || c.external) {
        fx.File("/run/vexostorage/volumetab",
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n" +
                    std::string(c.more_rows));
        // Copies of the values let the hook rely only on its own captures rather than on the Case.
        const std::optional<Volume> volume = c.volume;
        const bool external = c.external;
        fx.prepare = [volume, external] {
            if (volume) LayVolume(*volume);
            if (external) {
                // A 2 MiB tmpfs on the USB share path; the "only an external volume" case passes
                // with 60000 KB of packages, so this mount alone adds no package-space check.
                vexo::devtest::Mount("/dev/sdq1", "/volumeUSB1/usbshare1", "tmpfs", 0, "size=2m");
            }
        };
    }
    return fx;
}

TEST(PreCheck, RulesAndBoundaries) {
    // Every case mounts and binds inside the sandbox, so the test does not run outside one.
    VEXO_REQUIRE_SANDBOX();
    // Returns a copy of kTexts with one key replaced, or with the key removed when text is null.
    auto texts = [](const char *key, const char *text) {
        auto t = kTexts;
        if (text == nullptr) {
            t.erase(key);
        } else {
            t[key] = text;
        }
        return t;
    };
    const std::string full = "Volume full.<br>";
    const std::string kSpaceOk = "pre_check:N CheckPackageSizeFullVolume, err=0";
    const std::string kOneInternal =
        "pre_check:N [CheckPackageSizeFullVolume] Find [1] internal volume, external volume "
        "count= [0]";
    // A LUN file with one section; the "without sections" case shows that the same key with no
    // header does not block.
    const std::string lun = "[lun-1]\nIncomingUser=\"\"\n";
    // Worked thresholds: 6.0-7320 blocks and 6.0-7321 passes; 5.2-5564 is told 5.2-5565, while
    // 5.2-5565 is told 6.0-7321. "britainzzzz" has eleven characters, and its first seven give
    // "britain". For package space, 51199 KB × 2 × 1024 = 104855552 bytes fits under kIscsiLimit,
    // whereas 60000 KB does not.
    const Case cases[] = {
        // Where the run starts.
        {.name = "a passive node leaves an earlier result alone", .build = 7000,
         .running = true, .earlier = "can_continue=no\nreason=earlier\n",
         .result = "can_continue=no\nreason=earlier\n", .lines = std::vector<std::string>{}},
        // The earlier verdict is emptied, not removed: the name stays root's.
        {.name = "no texts for the language: no verdict", .build = 7000,
         .language = "ger", .earlier = "can_continue=no\nreason=earlier\n", .exit_code = 62,
         .result = ""},
        {.name = "an empty language keeps enu", .build = 7000, .language = "",
         .exit_code = 62, .result = No("Please update to VXOS 6.0-7321 first.")},
        // Only texts/britain exists: the whole name, or a cut elsewhere, finds no texts.
        {.name = "a language of eleven characters is cut to its first seven", .build = 7000,
         .language = "britainzzzz", .texts_in = "britain", .exit_code = 62,
         .result = No("Please update to VXOS 6.0-7321 first.")},
        {.name = "nothing to report", .result = Yes(""), .lines = {{kSpaceOk}}},
        // The system too old.
        {.name = "6.0 build 7320", .major = 6, .minor = 0, .build = 7320, .exit_code = 62,
         .result = No("Please update to VXOS 6.0-7321 first."),
         .lines = {{"pre_check:N orgZEVVersion=600", "pre_check:N Version not enough"}}},
        {.name = "6.0 build 7321 is new enough", .major = 6, .minor = 0, .build = 7321,
         .result = Yes("")},
        {.name = "5.2 build 5565", .major = 5, .minor = 2, .build = 5565, .exit_code = 62,
         .result = No("Please update to VXOS 6.0-7321 first.")},
        {.name = "5.2 build 5564", .major = 5, .minor = 2, .build = 5564, .exit_code = 62,
         .result = No("Please update to VXOS 5.2-5565 first.")},
        {.name = "4.3", .major = 4, .minor = 3, .build = 3827, .exit_code = 62,
         .result = No("Please update to VXOS 5.0 first.")},
        {.name = "4.2", .major = 4, .minor = 2, .build = 3211, .exit_code = 62,
         .result = No("Please update to VXOS 4.3 first.")},
        {.name = "2.0", .major = 2, .minor = 0, .build = 1000, .exit_code = 62,
         .result = No("Please update to VXOS 2.1 first.")},
        {.name = "a template with other conversions is taken literally", .build = 7000,
         .texts = texts("not_enough_version", "%n%x %s %s%%"), .exit_code = 62,
         .result = No("%n%x VXOS 6.0-7321 %s%%")},
        {.name = "a template without its conversion is taken whole", .build = 7000,
         .texts = texts("not_enough_version", "Update first."), .exit_code = 62,
         .result = No("Update first.")},
        // Without its text the block stands, with a reason of the version numbers.
        {.name = "no text: the block stands with a short reason", .build = 7000,
         .texts = texts("not_enough_version", nullptr), .exit_code = 62,
         .result = No("Please upgrade to VXOS 6.0-7321 first."),
         .logged = "pre_check:N Version not enough"},
        {.name = "a text of 512 bytes cannot be read: the block stands", .major = 4, .minor = 2,
         .build = 3211, .texts = texts("not_enough_version", std::string(512, 'v').c_str()),
         .exit_code = 62, .result = No("Please upgrade to VXOS 4.3 first.")},
        // iSCSI LUNs on full volumes.
        {.name = "a LUN on a volume with exactly 104857600 bytes free",
         .volume = Volume{kIscsiLimit, "@iSCSI/LUN/iscsi_lun.conf", lun.c_str()},
         .exit_code = 62, .result = No("Volume full.<br>[/volume1]"),
         .lines = {{"pre_check:N Out of free space for iSCSI LUN updater. root path: /volume1",
                    "pre_check:N Failed to pass free volume space hard check for iSCSI LUN "
                    "updater."}}},
        {.name = "the target's LUN file on a full volume",
         .volume = Volume{kIscsiLimit, "@iSCSITrg/iscsi_lun.conf", lun.c_str()},
         .exit_code = 62, .result = No("Volume full.<br>[/volume1]")},
        {.name = "a LUN on a volume with one block more free",
         .volume = Volume{kIscsiLimit + 1024, "@iSCSI/LUN/iscsi_lun.conf", lun.c_str()},
         .result = Yes("")},
        // A volume table row whose mount point does not parse fails the list: the full
        // volume with its LUN was never looked at, so nothing may pass.
        {.name = "a volume list that cannot be built blocks without a verdict",
         .volume = Volume{kIscsiLimit, "@iSCSI/LUN/iscsi_lun.conf", lun.c_str()},
         .more_rows = "/dev/md3 /mnt/x normal none loc-internal cnr-internal\n",
         .earlier = "can_continue=no\nreason=earlier\n", .exit_code = 62, .result = "",
         .logged = "pre_check:N Failed to enumerate volumes [0x8300 volume_mount_vol_info_enum:"},
        {.name = "a LUN file without sections",
         .volume = Volume{kIscsiLimit, "@iSCSI/LUN/iscsi_lun.conf", "IncomingUser=\"\"\n"},
         .result = Yes("")},
        // On a cluster.
        {.name = "LDAP server on a cluster of build 15016", .build = 15016, .running = true,
         .active = true, .ldap = true, .exit_code = 62,
         .result = No("LDAP server on a cluster.<br>")},
        {.name = "LDAP server on a cluster of build 15017", .build = 15017, .running = true,
         .active = true, .ldap = true, .result = Yes("")},
        {.name = "LDAP server off", .build = 15016, .running = true, .active = true,
         .result = Yes("")},
        {.name = "two packages a cluster cannot carry", .running = true, .active = true,
         .installed = {"Keelmark", "Tallowmere", "Hollowtide"}, .exit_code = 62,
         .result = No("Not on a cluster: Hollowtide, Keelmark.")},
        {.name = "their template taken literally",
         .running = true, .active = true,
         .texts = texts("not_supported_pkg_for_twinha", "%s%s%n"), .installed = {"Lumbrook"},
         .exit_code = 62, .result = No("Lumbrook%s%n")},
        {.name = "packages are asked only on a cluster", .installed = {"Keelmark"},
         .result = Yes("")},
        // System disaster recovery.
        {.name = "disaster recovery runs", .dr = true, .exit_code = 62,
         .result = No("Disaster recovery runs.<br>")},
        {.name = "disaster recovery runs, the check skipped", .dr = true,
         .skip_dr = Marker::Root, .result = Yes("")},
        {.name = "a skip marker of another user does not count", .dr = true,
         .skip_dr = Marker::User, .exit_code = 62,
         .result = No("Disaster recovery runs.<br>")},
        // Soft rules.
        {.name = "incompatible and never-supported packages",
         .enabled = {"Tallowmere", "Pellisun", "Grindlow", "Keelmark"}, .exit_code = 62,
         .result = Yes("Incompatible:" + Item("Pellisun") + "<br>Never supported:" +
                       Item("Grindlow") + Item("Tallow Mere") + "<br>")},
        {.name = "only never-supported packages", .enabled = {"Wardenhall", "Quenbyrd"},
         .exit_code = 62,
         .result = Yes("Never supported:" + Item("Quen Byrd") + Item("Warden Hall") + "<br>")},
        {.name = "no room for twice the packages", .package_kb = 60000,
         .volume = Volume{kIscsiLimit}, .exit_code = 62, .result = Yes(full),
         .lines = {{kOneInternal, "pre_check:N CheckPackageSizeFullVolume, err=-1",
                    "pre_check:N Inform user or block update flow"}}},
        {.name = "room for twice the packages", .package_kb = 51199,
         .volume = Volume{kIscsiLimit}, .result = Yes(""), .lines = {{kOneInternal, kSpaceOk}}},
        {.name = "only an external volume", .package_kb = 60000, .external = true,
         .result = Yes(""), .lines = {{kSpaceOk}}},
        {.name = "Tabulith 2.1.3", .tabulith = "2.1.3", .exit_code = 62,
         .result = Yes("Update Tabulith.<br>")},
        {.name = "Tabulith 1.0 with Skelmora", .tabulith = "1.0", .skelmora = true,
         .exit_code = 62, .result = Yes("Update Tabulith and replace Skelmora.<br>")},
        {.name = "Tabulith 3.0", .tabulith = "3.0", .result = Yes("")},
        {.name = "Tabulith 0.9", .tabulith = "0.9", .result = Yes("")},
        {.name = "every soft part, in order", .enabled = {"Fernquill"}, .tabulith = "2",
         .package_kb = 60000, .volume = Volume{kIscsiLimit}, .exit_code = 62,
         .result = Yes("Incompatible:" + Item("Fernquill") + "<br>" + full +
                       "Update Tabulith.<br>")},
    };
    // Every case runs in a fresh sandbox built from its own fixture; SCOPED_TRACE tags each
    // failure with the case's name.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-p"};
        // "-l" is passed only when a language is set, so an empty language still sends "-l"
        // followed by "".
        if (c.language != nullptr) args.insert(args.end(), {"-l", c.language});
        // argv[0] is the program's path inside the patch directory.
        std::vector<std::string> argv{std::string(kPatch) + "/updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        const Result r = Sandbox(Lay(c)).Exec(argv);
        // A sandbox error ends the whole test, since no result of that run could be trusted.
        ASSERT_TRUE(r.error.empty()) << r.Describe();
        EXPECT_EQ(r.exit_code(), c.exit_code) << r.Describe();
        const auto &file = r.File(kReason);
        // Existence is checked first, so a missing file and an empty one are told apart.
        EXPECT_EQ(file.exists(), c.result.has_value()) << file.content;
        if (c.result) {
            EXPECT_EQ(file.content, *c.result) << r.Describe();
        }
        if (c.lines) {
            // Only pre_check lines count, so log lines from other parts of the run do not disturb
            // the exact comparison.
            EXPECT_EQ(EngineLines(r, {"pre_check"}), *c.lines) << r.Describe();
        }
        if (c.logged != nullptr) {
            const auto lines = EngineLines(r, {"pre_check"});
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
                // rfind with position 0 can only match at the start, so this is a starts-with
                // test.
                return l.rfind(c.logged, 0) == 0;
            })) << r.Describe();
        }
    }
}

}  // namespace
