// The search package's updater launcher: runs the package's data updaters through its
// library and turns the library's failure into one line on standard error and status 1.
#include <getopt.h>

#include <iostream>

#include "ombrelunex/updater.h"

namespace {

void PrintUsage() {
    std::cerr << "Usage: updater" << std::endl;
    std::cerr << "  -h, --help             Show help" << std::endl;
}

}  // namespace

int main(int argc, char *argv[]) {
    static const struct option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // One look at the command line: the first option decides, the rest is ignored.
    const int opt = getopt_long_only(argc, argv, "", kOptions, nullptr);
    if (opt == -1) {
        try {
            ombrelunex::updater::RunAvailableUpdaters();
        } catch (const ombrelunex::Error &e) {
            std::cerr << "Program failed, reason=" << e.reason() << std::endl;
            return 1;
        }
        // Any other exception is the library's own fault; it ends the program through the
        // runtime's termination handler.
        return 0;
    }
    if (opt == 'h') {
        PrintUsage();
        return 0;
    }
    std::cerr << "Unknown argument: " << opt << std::endl;
    PrintUsage();
    return 1;
}
