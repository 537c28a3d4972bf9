// The search package's updater library as the launcher binds it: one entry point and one
// exception type. This is our own declaration of what the launcher relies on.
#pragma once

#include <stdexcept>
#include <string>

namespace ombrelunex {

// The library's failure: the base's message plus a reason text of its own.
class Error : public std::runtime_error {
public:
    Error(const std::string &message, const std::string &reason);
    ~Error() override;  // defined in the library, which therefore owns the type's identity
    const std::string &reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

namespace updater {

// Runs every available data updater of the package; returns when they all succeeded and
// throws Error when one failed. The result carries nothing a caller needs.
int RunAvailableUpdaters();

}  // namespace updater
}  // namespace ombrelunex
