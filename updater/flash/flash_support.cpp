// Helpers every source of the flash step shares: path joining, running a program, FIS names.
#include <cstring>
#include <string>
#include <vector>

#include "flash_internal.h"

namespace updt::flash {

bool JoinPath(std::string *out, const char *a, const char *b) {
    *out = std::string(a) + "/" + b;
    if (out->size() >= kPathBytes) {
        KOVAC_LOG(LOG_ERR, "path too long, refused [%.64s...]", out->c_str());
        return false;
    }
    return true;
}

int Run(const char *szProgram, std::initializer_list<const char *> args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(szProgram));
    for (const char *arg : args) {
        argv.push_back(const_cast<char *>(arg));
    }
    argv.push_back(nullptr);
    return KOVACProcExecArgv(szProgram, argv.data(), 1);
}

std::string FisName(const FIS_ENTRY &record) {
    char name[FIS_NAME_BYTES + 1] = {};
    std::memcpy(name, record.szName, FIS_NAME_BYTES);
    return name;
}

}  // namespace updt::flash
