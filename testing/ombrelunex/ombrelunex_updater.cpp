// Stand-in for the search package's libombrelunexupdater.so, for the launcher's tests.
// The environment variable OMBRELUNEX_STANDIN picks what RunAvailableUpdaters does:
//   unset or "return"   return normally
//   "error:<reason>"    throw ombrelunex::Error with that reason
//   "foreign:<what>"    throw std::logic_error, a type the launcher does not catch
// Each call first writes "RunAvailableUpdaters\n" to standard output, so a test sees
// whether the launcher called it.
#include "ombrelunex/updater.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ombrelunex {

Error::Error(const std::string &message, const std::string &reason)
    : std::runtime_error(message), reason_(reason) {}

Error::~Error() = default;

namespace updater {

int RunAvailableUpdaters() {
    std::fputs("RunAvailableUpdaters\n", stdout);
    std::fflush(stdout);
    const char *env = std::getenv("OMBRELUNEX_STANDIN");
    const std::string_view action = env != nullptr ? env : "return";
    const auto arg = [&action](std::string_view prefix) {
        return std::string(action.substr(prefix.size()));
    };
    if (action.starts_with("error:")) {
        // The message differs from the reason, so a test sees which of the two is printed.
        throw Error("updater failed", arg("error:"));
    }
    if (action.starts_with("foreign:")) {
        throw std::logic_error(arg("foreign:"));
    }
    return 0;
}

}  // namespace updater
}  // namespace ombrelunex
