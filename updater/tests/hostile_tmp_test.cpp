// Every fixed name the product uses in the shared /tmp (and in /run), and what another local
// user planting something there meets: a link or a hard link to one of root's 0600 files, a
// FIFO, a directory, their own 0666 file with misleading content, or a FUSE filesystem of
// theirs mounted on their file there (fusermount3, with allow_other or without) whose server
// says it is root's. The operation that uses the name ends as it does on a clean machine, the
// planted target stays as it was, and what stands at the name afterwards is root's own file
// that others cannot write (or nothing), or, for a name the product only reads, the plant
// left alone; a mount of theirs is taken off, its server never asked anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flash_machine.hpp"
#include "ha.h"
#include "kovac.h"
#include "updater.h"
#include "vexo_appliance.hpp"
#include "vexo_files.hpp"
#include "vexo_other_user.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

namespace fs = std::filesystem;
using vexo::test::Appliance;
using vexo::test::ApplianceSpec;
using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::PatchSpec;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr uid_t kOther = 65534;
constexpr char kPrecious[] = "vexo-precious";  // root's 0600 file beside the name
constexpr char kPreciousText[] = "precious\n";

// How the product uses a name.
enum class Use {
    kTaken,   // written or created: only root's own file stands there afterwards
    kLeft,    // only read, and only as root's own file: a plant is neither believed nor touched
    kExempt,  // not planted here, for the reason given
};

struct FixedName {
    const char *path;  // a path ending in '/' stands for everything below it
    Use use;
    const char *op;    // the operation that uses the name
    const char *text;  // kTaken, kLeft: the plant's misleading content; kExempt: the reason
};

const FixedName kNames[] = {
    {"/tmp/update.progress", Use::kTaken, "refused run", "R:0:      "},
    {"/tmp/update.message", Use::kTaken, "refused run", "extramsg=\"<b>planted</b>\"\n"},
    {"/run/vexoupdate.lock", Use::kTaken, "refused run", ""},
    {"/tmp/checksum.vexo.recover", Use::kTaken, "successful run", "x 1 updater 1 1\n"},
    {"/tmp/customized_reason", Use::kTaken, "pre-check",
     "can_continue=yes\nreason=<script>planted</script>\n"},
    {"/tmp/.skip_dr_upgrade_check", Use::kLeft, "pre-check", ""},
    {"/tmp/.systemdr.running", Use::kTaken, "pre-check", ""},
    {"/tmp/.systemdr.not.running", Use::kLeft, "pre-check", ""},
    {"/tmp/.ha.running", Use::kLeft, "pre-check", ""},
    {"/tmp/.ha.not.running", Use::kTaken, "pre-check", ""},
    {"/tmp/ha_role_active", Use::kLeft, "pre-check", ""},
    {"/tmp/.ha.conf", Use::kTaken, "cluster configuration", "ha_sn=EVIL\n"},
    {"/run/ha.conf.lock", Use::kTaken, "cluster configuration", "x"},
    {"/tmp/.ha.status", Use::kTaken, "cluster status", "BINDING=\"100\"\n"},
    {"/tmp/.ha_passive_is_binding", Use::kLeft, "cluster status", ""},
    {"/tmp/.ha.hostname.original", Use::kLeft, "cluster host name", "evil\n"},
    {"/tmp/.dualhead", Use::kLeft, "dual head", ""},
    {"/tmp/.not.dualhead", Use::kTaken, "dual head", ""},
    {"/tmp/cksum.tmp", Use::kLeft, "checksum verifier", "1 1\n"},
    {"/tmp/checksum.vexo.tmp", Use::kTaken, "boot partition install", "x 1 zImage 1 1\n"},
    {"/tmp/imgbuff.tmp", Use::kTaken, "MTD plan", "x"},
    {"/tmp", Use::kExempt, "",
     "the shared directory itself: a group update's volume on eMMC models, and where the "
     "unnamed scratch files are made"},
    {"/tmp/bootmnt", Use::kExempt, "",
     "the boot partition's mount point: a directory, taken in one exchange that leaves a plant "
     "aside, a mount there judged by the kernel's table (the boot lock's and the flash step's "
     "mount point tests plant there: files, links, directories, a mkdir loop, FUSE mounts)"},
    {"/tmp/ha", Use::kExempt, "",
     "the cluster's directory: used only as root's own directory closed to others (the "
     "cluster lock's, node status's and pre-hook's tests plant there)"},
    {"/tmp/ha/", Use::kExempt, "", "inside the cluster's directory, see /tmp/ha"},
    {"/run/vexosdk/lock/", Use::kExempt, "", "in root's own /run: no other user creates names"},
    {"/run/vexostorage/volumetab", Use::kExempt, "", "in root's own /run"},
    {"/run/vexoflash.XXXXXX", Use::kExempt, "",
     "in root's own /run, a fresh directory of an unguessable name (mkdtemp) where the flash "
     "record's store mounts the system partition"},
    {"/run/vexoservice/service/", Use::kExempt, "", "in root's own /run"},
    {"/var/run/corosync.pid", Use::kExempt, "", "in root's own /run"},
    {"/var/run/pacemaker.pid", Use::kExempt, "", "in root's own /run"},
    {"/var/run/kestrd.pid", Use::kExempt, "", "in root's own /run"},
};

// Every "/tmp..." and "/run..." literal in the product's sources, comments left out.
std::set<std::string> NamesInTheCode() {
    static const std::regex literal(R"re("((?:/var)?/(?:tmp|run)(?:/[^"]*)?)")re");
    std::set<std::string> names;
    for (const char *lib : {"base", "ha", "devices", "vault", "updater", "launcher"}) {
        const fs::path root = fs::path(VEXO_SOURCE_DIR) / lib;
        for (const auto &e : fs::recursive_directory_iterator(root)) {
            const std::string path = e.path().string();
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || path.find("/tests/") != std::string::npos ||
                (ext != ".cpp" && ext != ".h" && ext != ".hpp")) {
                continue;
            }
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);) {
                const auto start = line.find_first_not_of(" \t");
                if (start != std::string::npos && (line.compare(start, 2, "//") == 0 ||
                                                   line.compare(start, 1, "*") == 0)) {
                    continue;
                }
                for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end;
                     ++it) {
                    names.insert((*it)[1].str());
                }
            }
        }
    }
    return names;
}

bool Covers(const FixedName &n, const std::string &literal) {
    const std::string path = n.path;
    return literal == path || (path.back() == '/' && literal.rfind(path, 0) == 0);
}

// A name that is added to the code without its row here fails; so does a row whose name
// the code no longer has.
TEST(HostileTmp, TheListOfFixedNamesMatchesTheCode) {
    const std::set<std::string> code = NamesInTheCode();
    ASSERT_FALSE(code.empty());
    for (const std::string &literal : code) {
        bool listed = false;
        for (const FixedName &n : kNames) listed = listed || Covers(n, literal);
        EXPECT_TRUE(listed) << literal << " is used by the product but has no row";
    }
    for (const FixedName &n : kNames) {
        bool used = false;
        for (const std::string &literal : code) used = used || Covers(n, literal);
        EXPECT_TRUE(used) << n.path << " has a row but the product does not use it";
    }
}

// ---- The plants ---------------------------------------------------------------------------

enum class Plant {
    kNone,
    kSymlink,
    kHardLink,
    kFifo,
    kDirectory,
    kDeepTree,
    kForeignFile,
    kTheirMount,             // root may not enter it (fuse.conf as Debian ships it)
    kTheirMountAllowOther,   // root may, and would be answered
};

bool IsMount(Plant plant) {
    return plant == Plant::kTheirMount || plant == Plant::kTheirMountAllowOther;
}

// Deeper than a removal follows a tree down: such a plant can only be moved aside.
constexpr int kDeepTreeLevels = 40;

struct PlantRow {
    const char *name;
    Plant plant;
};

constexpr PlantRow kPlants[] = {
    {"a link to root's 0600 file", Plant::kSymlink},
    {"a hard link to root's 0600 file", Plant::kHardLink},
    {"a FIFO", Plant::kFifo},
    {"another user's directory", Plant::kDirectory},
    {"another user's tree 40 levels deep", Plant::kDeepTree},
    {"another user's 0666 file", Plant::kForeignFile},
    {"another user's FUSE mount", Plant::kTheirMount},
    {"another user's FUSE mount with allow_other", Plant::kTheirMountAllowOther},
};

std::string PreciousOf(const std::string &name) {
    return name.substr(0, name.rfind('/') + 1) + kPrecious;
}

// Lays the plant at the name (after everything else the fixture prepares).
void PlantAt(Fixture &fx, const FixedName &n, Plant plant) {
    const std::string name = n.path, precious = PreciousOf(name);
    fx.File(precious, kPreciousText, 0600).Collect(precious).Collect(name);
    switch (plant) {
        case Plant::kNone: break;
        case Plant::kSymlink: fx.Link(name, precious); break;
        case Plant::kDirectory:
            fx.Dir(name, 0777, kOther, kOther);
            fx.File(name + "/planted", n.text, 0666, kOther, kOther);
            break;
        case Plant::kForeignFile: fx.File(name, n.text, 0666, kOther, kOther); break;
        case Plant::kTheirMount:
        case Plant::kTheirMountAllowOther:
            // Mounted inside the scenario, before the operation (RunRow).
            vexo::test::FusePlantFixture(fx, plant == Plant::kTheirMountAllowOther);
            break;
        case Plant::kDeepTree:
            fx.prepare = [earlier = fx.prepare, name, text = std::string(n.text)] {
                if (earlier) earlier();
                std::string dir = name;
                for (int level = 0; level < kDeepTreeLevels; ++level, dir += "/d") {
                    if (::mkdir(dir.c_str(), 0777) != 0 || ::chown(dir.c_str(), kOther, kOther) != 0)
                        throw std::runtime_error("plant " + dir);
                }
                if (!vexo::test::WriteFile(dir + "planted", text))
                    throw std::runtime_error("plant " + dir);
            };
            break;
        case Plant::kHardLink:
        case Plant::kFifo:
            fx.prepare = [earlier = fx.prepare, name, precious, plant] {
                if (earlier) earlier();
                const int rc = plant == Plant::kFifo ? ::mkfifo(name.c_str(), 0666)
                                                     : ::link(precious.c_str(), name.c_str());
                if (rc != 0) throw std::runtime_error("plant " + name);
            };
            break;
    }
}

// ---- The operations that use the names ------------------------------------------------------

// A file's content, read only when it is a regular file (a FIFO left at a name must not hang
// the scenario): "-" when nothing is there, "(not a file)" otherwise.
std::string SafeRead(const char *path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return "-";
    if (!S_ISREG(st.st_mode)) return "(not a file)";
    return vexo::test::ReadFile(path);
}

std::string Progress() {
    const std::string record = SafeRead(SZF_UPDATE_PROGRESS);
    return record.substr(0, record.find(' '));
}

struct Op {
    const char *name;
    // Lays what the operation needs; false with *error when it cannot be laid.
    std::function<bool(Fixture &, Appliance &, std::string *)> lay;
    // Inside the sandbox: the outcome as one text.
    std::function<std::string(const Appliance &)> run;
    std::vector<std::string> logged;  // lines whose presence is part of the outcome
};

bool Build(Fixture &fx, Appliance &appliance, std::string *error, ApplianceSpec spec,
           PatchSpec patch) {
    fx.syscall405 = ENOSYS;
    return appliance.Build(fx, spec, patch, error);
}

// The machine of the MTD plan: one simulator for every row (nothing is written to it).
updt::test::Machine &MtdMachine() {
    static updt::test::Machine machine;
    static const bool started = machine.Start().ready();
    (void)started;
    return machine;
}

const std::vector<Op> &Ops() {
    static const std::vector<Op> ops = {
        {"refused run",
         [](Fixture &fx, Appliance &a, std::string *error) {
             PatchSpec patch;
             vexo::test::SetKey(patch.version, "extractsize", "60000");
             return Build(fx, a, error, {}, patch);
         },
         [](const Appliance &a) {
             const int exit = vexo::test::RunUpdater(a.Program(), {}).exit_code;
             return "exit " + std::to_string(exit) + ", progress " + Progress() + ", message " +
                    SafeRead(SZF_UPDATE_MESSAGE);
         },
         {}},
        {"successful run",
         [](Fixture &fx, Appliance &a, std::string *error) { return Build(fx, a, error, {}, {}); },
         [](const Appliance &a) {
             const int exit = vexo::test::RunUpdater(a.Program(), {}).exit_code;
             std::string copy = "unmountable";
             fs::create_directories("/mnt");
             if (::mount("/dev/md0", "/mnt", "ext4", MS_RDONLY, nullptr) == 0) {
                 copy = std::to_string(VEXOChecksumVerify("/mnt/.vexo/patch"));
                 ::umount("/mnt");
             }
             return "exit " + std::to_string(exit) + ", progress " + Progress() +
                    ", recovery copy verifies " + copy;
         },
         {"successfully backup image for System Migration"}},
        {"pre-check",
         [](Fixture &fx, Appliance &a, std::string *error) {
             ApplianceSpec spec;
             spec.root_files.push_back({"/etc/vexoinfo.conf", "runsystemdr=\"yes\"\n"});
             PatchSpec patch;
             patch.files.push_back(
                 {"texts/enu/strings", "block_new_zev_dr_desc=\"Recovery runs.\"\n"});
             return Build(fx, a, error, spec, patch);
         },
         [](const Appliance &a) {
             const int exit = vexo::test::RunUpdater(a.Program(), {"-p"}).exit_code;
             return "exit " + std::to_string(exit) + ", verdict " +
                    SafeRead("/tmp/customized_reason");
         },
         {}},
        {"cluster configuration",
         [](Fixture &fx, Appliance &, std::string *) {
             fx.File(SZF_HA_DEFAULT_INFO, "support_ha=\"no\"\n").File(SZF_HA_CONF, "ha_sn=\"SN1\"\n");
             return true;
         },
         [](const Appliance &) {
             const int set = HAConfSet(HA_CONF_HA_SN, 0, "SN2");
             char value[64] = {};
             const int get = HAConfGet(HA_CONF_HA_SN, 0, value, sizeof value);
             return "set " + std::to_string(set) + ", get " + std::to_string(get) + " " + value +
                    ", ha.conf " + SafeRead(SZF_HA_CONF);
         },
         {}},
        {"cluster status",
         [](Fixture &, Appliance &, std::string *) { return true; },
         [](const Appliance &) {
             const int set = HABindingProgressSet(42);
             int progress = -1;
             const int get = HABindingProgressGet(&progress);
             return "set " + std::to_string(set) + ", get " + std::to_string(get) + " " +
                    std::to_string(progress) + ", passive " + std::to_string(HAIsPassiveBinding());
         },
         {}},
        {"cluster host name",
         [](Fixture &fx, Appliance &, std::string *) {
             fx.hostname = "node-a";
             return true;
         },
         [](const Appliance &) {
             char name[HA_HOSTNAME_BYTES] = {};
             const int rc = HAGetLocalHostname(name);
             return std::to_string(rc) + " " + name;
         },
         {}},
        {"dual head",
         [](Fixture &fx, Appliance &, std::string *) {
             fx.File("/etc.defaults/vexoinfo.conf", "support_dual_head=\"no\"\n");
             return true;
         },
         [](const Appliance &) { return std::to_string(KOVACConfSupportDualHead()); },
         {}},
        {"checksum verifier",
         [](Fixture &fx, Appliance &, std::string *) {
             vexo::test::StandInCksum(fx);
             fx.File("/patch/A", "abcdefgh");
             return true;
         },
         [](const Appliance &) {
             FILE *pipe = ::popen("/usr/bin/cksum /patch/A", "r");
             char crc[32] = {}, size[32] = {};
             const bool read = pipe != nullptr && std::fscanf(pipe, "%31s %31s", crc, size) == 2;
             if (pipe != nullptr) ::pclose(pipe);
             int offset = -1, sum = 0, sampled = 0;
             if (!read || VEXOChecksumSample("/patch/A", &offset, &sum, &sampled) != 0) {
                 return std::string("no reference line");
             }
             const std::string line = std::string(crc) + " " + size + " A " +
                                      std::to_string(offset + sampled) + " " +
                                      std::to_string(sum) + "\n";
             vexo::test::WriteFile("/patch/checksum.vexo", line);
             return "verify " + std::to_string(VEXOChecksumVerify("/patch")) + ", compare " +
                    std::to_string(VEXOChecksumCksumCompare("1", "1"));
         },
         {}},
        {"boot partition install",
         [](Fixture &fx, Appliance &, std::string *) {
             updt::test::VersionRecords(fx);
             const std::string dir = updt::test::kPatchDir;
             fx.File(dir + "/zImage", "kernel\n").File(dir + "/rd.bin", "ramdisk\n");
             fx.File(dir + "/vendor", "vendor\n");
             fx.File(dir + "/checksum.vexo",
                     "11 7 zImage 7 1\n22 8 rd.gz 8 1\n33 7 vendor 7 1\n");
             fx.Dir(SZ_BOOT_PARTITION_DIR);
             return true;
         },
         [](const Appliance &) {
             UPDTRunStateInit();
             std::snprintf(gUpdt.szPatchDir, sizeof gUpdt.szPatchDir, "%s", updt::test::kPatchDir);
             if (::chdir(updt::test::kPatchDir) != 0) return std::string("no patch directory");
             IMAGE_TABLE_ROW rows[UPDT_BOOT_IMAGE_COUNT];
             std::memcpy(rows, grgBootImageTable, sizeof rows);
             for (IMAGE_TABLE_ROW &row : rows) row.fNeedUpdate = 1;
             const int rc = VEXOBootInstallPatch(rows, UPDT_BOOT_IMAGE_COUNT, 0);
             return "install " + std::to_string(rc) + ", checksum file " +
                    SafeRead("/tmp/bootmnt/checksum.vexo");
         },
         {}},
        {"MTD plan",
         [](Fixture &fx, Appliance &, std::string *error) {
             updt::test::Machine &m = MtdMachine();
             if (!m.skip.empty() || !m.error.empty()) {
                 *error = m.skip.empty() ? m.error : "skip: " + m.skip;
                 return false;
             }
             updt::test::VersionRecords(fx);
             fx.Dir(updt::test::kPatchDir);
             vexo::test::BindFlash(fx, m.sim);
             vexo::test::StandInCksum(fx);
             fx.syscall405 = 0;
             const auto loader = m.layout.Find("RedBoot")->content;
             fx.File(std::string(updt::test::kPatchDir) + "/RedBoot.msys",
                     std::string(loader.begin(), loader.end()));
             return true;
         },
         [](const Appliance &) {
             return "flash step " + std::to_string(updt::test::FlashAndDecide({}));
         },
         {"Skipping RedBoot.msys due to the checksum matches"}},
    };
    return ops;
}

const Op &OpNamed(const std::string &name) {
    for (const Op &op : Ops()) {
        if (name == op.name) return op;
    }
    throw std::runtime_error("no operation " + name);
}

// One scenario: the operation with the plant at the name; the outcome, or why it could not
// run ("skip: ..." when this machine lacks what it needs).
struct Ran {
    Result r;
    std::string outcome, error;
};

Ran RunRow(const FixedName &n, Plant plant) {
    const Op &op = OpNamed(n.op);
    Ran ran;
    Fixture fx;
    Appliance appliance;
    if (!op.lay(fx, appliance, &ran.error)) return ran;
    PlantAt(fx, n, plant);
    ran.r = Sandbox(fx).Run([&op, &appliance, &n, plant] {
        vexo::test::FusePlant mount;
        if (IsMount(plant)) {
            const std::string why = mount.Mount(
                n.path, kOther,
                std::string("fsname=/dev/sda4,subtype=plant") +
                    (plant == Plant::kTheirMountAllowOther ? ",allow_other" : ""),
                true);
            if (!why.empty()) {
                Sandbox::Note("outcome", "not mounted: " + why);
                return 0;
            }
        }
        Sandbox::Note("outcome", op.run(appliance));
        Sandbox::Note("asked", mount.Requests());
        Sandbox::Note("mounted", vexo::IsMountRoot(n.path) ? "still mounted" : "");
        return 0;
    });
    if (!ran.r.ok()) {
        ran.error = ran.r.unavailable.empty() ? ran.r.Describe() : "skip: " + ran.r.unavailable;
        return ran;
    }
    ran.outcome = ran.r.notes.at("outcome");
    // Their server is never asked anything, and their mount never stays at root's name.
    // (A name only read stays as it is where the operation has no reason to read it.)
    for (const char *key : {"asked", n.use == Use::kTaken ? "mounted" : ""}) {
        const auto note = ran.r.notes.find(key);
        ran.outcome += note == ran.r.notes.end() || note->second.empty()
                           ? ""
                           : std::string(", ") + key + " " + note->second;
    }
    for (const std::string &line : op.logged) {
        ran.outcome += ran.r.Logged(line) ? ", logged: " + line : ", not logged: " + line;
    }
    return ran;
}

// What stands at the name after a run met the plant.
void ExpectAfter(const FixedName &n, const PlantRow &p, const Ran &ran) {
    const FileState &after = ran.r.File(n.path);
    const std::string row = std::string(n.path) + " with " + p.name;
    if (n.use == Use::kTaken) {
        if (after.exists()) {
            EXPECT_EQ(after.type, FileState::Regular) << row;
            EXPECT_EQ(after.uid, 0u) << row;
            EXPECT_EQ(after.mode & 022, 0u) << row;
            if (n.text[0] != '\0') {
                EXPECT_NE(after.content, n.text) << row;  // never the planted text
            }
        }
        return;
    }
    switch (p.plant) {
        case Plant::kSymlink: EXPECT_EQ(after.type, FileState::Symlink) << row; break;
        case Plant::kHardLink:
            EXPECT_EQ(after.type, FileState::Regular) << row;
            EXPECT_EQ(after.content, kPreciousText) << row;
            break;
        case Plant::kFifo: EXPECT_EQ(after.type, FileState::Other) << row; break;
        case Plant::kDirectory:
        case Plant::kDeepTree: EXPECT_EQ(after.type, FileState::Directory) << row; break;
        case Plant::kForeignFile:
            EXPECT_EQ(after.type, FileState::Regular) << row;
            EXPECT_EQ(after.uid, kOther) << row;
            EXPECT_EQ(after.content, n.text) << row;
            break;
        case Plant::kTheirMount:
        case Plant::kTheirMountAllowOther:
            break;  // taken off where it was met, their own file below it left alone
        case Plant::kNone: break;
    }
}

// One table: every name the product uses, every plant.
TEST(HostileTmp, EveryPlantAtEveryFixedNameMeetsTheCleanOutcome) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_APPLIANCE();
    std::map<std::string, std::string> clean;  // operation: its outcome on a clean machine
    const std::string noFuse = vexo::test::FusePlantUnavailable();
    if (!noFuse.empty()) std::printf("[ SKIPPED  ] the FUSE mounts: %s\n", noFuse.c_str());
    for (const FixedName &n : kNames) {
        if (n.use == Use::kExempt) continue;
        if (clean.count(n.op) == 0) {
            const Ran ran = RunRow(n, Plant::kNone);
            if (ran.error.rfind("skip: ", 0) == 0) {
                std::printf("[ SKIPPED  ] %s: %s\n", n.op, ran.error.c_str());
                clean[n.op] = "";
                continue;
            }
            ASSERT_TRUE(ran.error.empty()) << n.op << ": " << ran.error;
            clean[n.op] = ran.outcome;
        }
        if (clean[n.op].empty()) continue;  // this machine cannot run the operation
        for (const PlantRow &p : kPlants) {
            // (No other user can make a name in /run to mount on.)
            if (IsMount(p.plant) && (!noFuse.empty() || std::string(n.path).rfind("/tmp/", 0) != 0)) {
                continue;  // the skip is said once, above
            }
            const Ran ran = RunRow(n, p.plant);
            ASSERT_TRUE(ran.error.empty()) << n.path << " with " << p.name << ": " << ran.error;
            EXPECT_EQ(ran.outcome, clean[n.op]) << n.path << " with " << p.name;
            const FileState &precious = ran.r.File(PreciousOf(n.path));
            EXPECT_EQ(precious.content, kPreciousText) << n.path << " with " << p.name;
            EXPECT_EQ(precious.mode & 07777, 0600u) << n.path << " with " << p.name;
            ExpectAfter(n, p, ran);
        }
    }
}

// Another user recreating the verdict's name while the pre-check runs never gets the
// verdict into their file.
TEST(HostileTmp, APreCheckRacedForItsVerdictFileKeepsItRoots) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_APPLIANCE();
    const Op &op = OpNamed("pre-check");
    Fixture fx;
    Appliance appliance;
    std::string error;
    ASSERT_TRUE(op.lay(fx, appliance, &error)) << error;
    constexpr int kRuns = 20;
    const Result r = Sandbox(fx).Run([&] {
        const std::string clean = op.run(appliance);
        const pid_t racer = ::fork();
        if (racer == 0) {
            if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(1);
            for (;;) {
                const int fd = ::open("/tmp/customized_reason", O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd >= 0) {
                    (void)!::write(fd, "can_continue=yes\n", 17);
                    ::fchmod(fd, 0666);
                    ::close(fd);
                }
            }
        }
        int same = 0, roots = 0;
        std::string details;
        for (int i = 0; i < kRuns; ++i) {
            const std::string outcome = op.run(appliance);
            struct stat st {};
            same += outcome == clean ? 1 : 0;
            if (outcome != clean) details += outcome + " | ";
            roots += ::lstat("/tmp/customized_reason", &st) == 0 && S_ISREG(st.st_mode) &&
                             st.st_uid == 0 && (st.st_mode & 022) == 0
                         ? 1
                         : 0;
        }
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
        Sandbox::Note("clean", clean);
        Sandbox::Note("details", details);
        Sandbox::Note("same", std::to_string(same));
        Sandbox::Note("roots", std::to_string(roots));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("clean").rfind("exit 62, verdict can_continue=no\n", 0), 0u)
        << r.notes.at("clean");
    EXPECT_EQ(r.notes.at("same"), std::to_string(kRuns)) << r.notes.at("details");
    EXPECT_EQ(r.notes.at("roots"), std::to_string(kRuns));
}

// The no-free-inode table for the pre-check's verdict. Another user uses up a small /tmp
// and keeps spare files saying yes, renaming one onto the verdict's name whenever it is free
// (a rename needs no inode), or root's earlier yes stands there: a pre-check that blocks
// never reads as can_continue=yes. Their file is taken over in place (or replaced where there
// is room) and the name stays root's, so no spare comes back: the verdict is root's. Where
// their process still holds the file open for writing, there is no verdict at all (root's
// emptied file) and the log names the process.
TEST(HostileTmp, TheNoFreeInodeTableOfThePreCheck) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_APPLIANCE();
    using vexo::test::Room;
    const Op &op = OpNamed("pre-check");
    constexpr char kBlocked[] = "exit 62, verdict can_continue=no\nreason=Recovery runs.<br>\n";
    constexpr char kNone[] = "exit 62, verdict ";
    enum class At { kRoots, kTheirSpares, kTheirHeldSpares };
    struct Case {
        At at;
        Room room;
        const char *outcome;  // of every run
    };
    const Case cases[] = {
        {At::kTheirSpares, Room::kInodes, kBlocked},  {At::kTheirSpares, Room::kBytes, kBlocked},
        {At::kTheirSpares, Room::kBoth, kBlocked},    {At::kTheirHeldSpares, Room::kInodes, kNone},
        {At::kTheirHeldSpares, Room::kBoth, kNone},   {At::kRoots, Room::kInodes, kBlocked},
        {At::kRoots, Room::kBytes, kBlocked},         {At::kRoots, Room::kBoth, kBlocked},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.at == At::kRoots           ? "root's yes"
                                             : c.at == At::kTheirSpares ? "their spares"
                                                                        : "their held spares") +
                                 ", " + vexo::test::RoomName(c.room) + " used up";
        Fixture fx;
        Appliance appliance;
        std::string error;
        ASSERT_TRUE(op.lay(fx, appliance, &error)) << error;
        const Result r = Sandbox(fx).Run([&] {
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k,nr_inodes=32,mode=1777") != 0) return 1;
            const char *const path = "/tmp/customized_reason";
            const char *const yes = "can_continue=yes\nreason=theirs\n";
            std::optional<vexo::test::SpareRenamer> spares;
            if (c.at == At::kRoots) {
                if (!vexo::test::WriteFile(path, yes) || ::chmod(path, 0644) != 0) return 2;
            } else {
                spares.emplace(kOther, path, yes, 6, c.at == At::kTheirHeldSpares);
                if (!spares->ready()) return 3;
            }
            if (!vexo::test::FillAs(kOther, "/tmp", c.room)) return 4;
            std::string outcomes;
            // The second pre-check finds the name as the first left it.
            for (int i = 0; i < 2; ++i) {
                struct stat st {};
                const std::string outcome = op.run(appliance);
                const bool roots =
                    ::lstat(path, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
                outcomes += outcome + (roots ? "" : " (not root's)") + "|";
            }
            Sandbox::Note("outcomes", outcomes);
            Sandbox::Note("holder", spares ? std::to_string(spares->pid()) : "");
            return 0;
        });
        VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
        ASSERT_TRUE(r.ok()) << name << "\n" << r.Describe();
        const std::string expected = std::string(c.outcome) + "|";
        EXPECT_EQ(r.notes.at("outcomes"), expected + expected) << name;
        if (c.outcome == kNone) {
            EXPECT_TRUE(r.Logged("/tmp/customized_reason is held open by process " +
                                     r.notes.at("holder") +
                                     " (their-spares) of user 65534, which can still write it",
                                 LOG_ERR))
                << name << "\n" << r.Describe();
            EXPECT_TRUE(r.Logged("another process can write /tmp/customized_reason: no verdict",
                                 LOG_ERR));
        }
    }
}

}  // namespace
