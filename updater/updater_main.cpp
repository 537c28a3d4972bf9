// Start-up, command line and mode dispatch of the upgrade tool.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "updater_internal.h"

namespace {

constexpr char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr char kDisableNcq[] = "/usr/vexo/etc/rc.d/J30DisableNCQ.sh";
// The progress value (letter A) of a refused option or -k kind.
constexpr int kRefusedOption = -21;

// Mode selectors of the dispatch.
struct Modes {
    bool diskVersion = false;
    bool recoverPatch = false;
    char szRoot[32] = {};
    bool preCheck = false;
    bool preHooks = false;
    bool postHooks = false;
};

void PrintUsage() {
    std::puts("updater: the system upgrade tool of the appliance");
    std::puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    std::puts(" -g: for group update");
    std::puts(" -v: specify an avaible volume for upgrade task.");
    std::puts(" -x: decompress hda1.tgz to VexoUpgrade.tar, default to mv hda1.tgz to "
              "VexoUpgrade.tar.gz");
    std::puts(" -d: specify an upd@ter path and check version of system on disk.");
    std::puts(" -a: check the recover patch is available or not.");
    std::puts(" -k: execute pre/post hook");
}

// An option's argument that does not fit its buffer is refused, never cut: a cut volume or
// path names another one. The language alone is cut (-l), as it only picks a texts file.
int TooLong(int ch) {
    UPDT_LOG("updater: the argument of -%c does not fit, refused", ch);
    UPDTSetProgress('A', kRefusedOption);
    return -1;
}

// Reads the options in command-line order into the run state and the mode selectors.
// 1 when the options are read, 0 after -h, -1 for a refused option.
int ParseOptions(int argc, char **argv, Modes *pModes) {
    ::optind = 1;
    int ch;
    while ((ch = ::getopt(argc, argv, kOptions)) != -1) {
        switch (ch) {
        case 'h':
            PrintUsage();
            return 0;
        case 'g':
            gUpdt.isGroupUpdate = 1;
            if (gUpdt.supportEmmcBoot != 0) {
                updt::Format(gUpdt.szVolume, "%s", "/tmp");
            }
            break;
        case 'x':
            gUpdt.opt.isDecompress = 1;
            break;
        case 's':
            gUpdt.opt.isSEnding = 1;
            break;
        case 'p':
            pModes->preCheck = true;
            if (!updt::Format(gUpdt.szArgv0, "%s", argv[0])) {
                return TooLong(ch);
            }
            break;
        case 'v':
            if (!updt::Format(gUpdt.szVolume, "%s", ::optarg)) {
                return TooLong(ch);
            }
            break;
        case 'i':
            gUpdt.opt.isMigrationBackup = 1;
            break;
        case 'r':
            gUpdt.opt.isSmallUpdate = 1;
            if (!updt::Format(gUpdt.szVolume, "%s", ::optarg)) {
                return TooLong(ch);
            }
            break;
        case 'd':
            pModes->diskVersion = true;
            if (!updt::Format(gUpdt.szVolume, "%s", ::optarg)) {
                return TooLong(ch);
            }
            break;
        case 'a':
            pModes->recoverPatch = true;
            if (!updt::Format(pModes->szRoot, "%s", ::optarg)) {
                return TooLong(ch);
            }
            break;
        case 'k':
            if (std::strcmp(::optarg, "pre") == 0) {
                pModes->preHooks = true;
            } else if (std::strcmp(::optarg, "post") == 0) {
                pModes->postHooks = true;
            } else {
                UPDT_LOG("updater: invalid option for -k [pre/post]");
                UPDTSetProgress('A', kRefusedOption);
                return -1;
            }
            break;
        case 'l':
            if (::optarg[0] != '\0') {
                (void)updt::Format(gUpdt.szLanguage, "%s", ::optarg);  // cut to 7 characters
            }
            break;
        default:  // -f, -b, an unknown option or a missing argument
            UPDT_LOG("updater: invalid option [%c]", ch);
            UPDTSetProgress('A', kRefusedOption);
            return -1;
        }
    }
    return 1;
}

}  // namespace

extern "C" {

int UPDTMain(int argc, char **argv) {
    // The caller's umask decides nothing: what the run makes, itself or through the shell
    // (the staged archive, the update log), can be written by root alone.
    ::umask(S_IWGRP | S_IWOTH);
    // Every child of the tool is waited for: an ignored SIGCHLD inherited from the caller
    // would reap them first and turn every command into a failure.
    ::signal(SIGCHLD, SIG_DFL);
    UPDTRunStateInit();
    gUpdt.opt.isUsbBoot = VEXOManutilIsUsbBoot();
    gUpdt.supportEmmcBoot = KOVACConfDefaultsKeyIsYes("support_emmc_boot");
    UPDT_LOG("Start of the updater...");
    UPDTLog("Start of the update...");

    Modes modes;
    const int parsed = ParseOptions(argc, argv, &modes);
    if (parsed <= 0) {
        return parsed;
    }

    if (::access("/initrd", F_OK) != 0) {
        gUpdt.isNetworkInstall = 1;
        if (::access(kDisableNcq, F_OK) == 0) {
            const int status = std::system(kDisableNcq);
            if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                UPDT_LOG("Disable NCQ done");
            }
        }
        if (modes.diskVersion) {
            return UPDTCheckDiskVersion();
        }
        if (modes.recoverPatch) {
            return UPDTCheckRecoverPatch(modes.szRoot);
        }
        return UPDTRun(argv[0]);
    }
    if (modes.diskVersion) {
        UPDT_LOG("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (modes.recoverPatch) {
        return UPDTCheckRecoverPatch(modes.szRoot);
    }
    if (modes.preCheck) {
        return UPDTPreCheck();
    }
    if (modes.preHooks) {
        return UPDTRunHooks(1);
    }
    if (modes.postHooks) {
        return UPDTRunHooks(0);
    }
    return UPDTRun(argv[0]);
}

}  // extern "C"
