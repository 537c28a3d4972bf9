// Another user's plants at a fixed directory name in /tmp (a mount point), as the tests of
// the boot mount and of the flash step lay them: each with the log line of its take-back
// and what then stands at its new name (as MovedAside reads it).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "vexo_sandbox.hpp"

namespace vexo::test {

struct DirPlant {
    const char *what;
    std::function<void(Fixture &)> lay;
    std::string line;   // logged: "<path> taken back: ..."
    std::string aside;  // MovedAside(path) afterwards
};

// The plants at path by uid other; a link there names /srv/elsewhere, a directory of root's
// that the fixture must lay itself (nothing may land in it).
inline std::vector<DirPlant> DirPlants(const std::string &path, uid_t other) {
    const std::string uid = std::to_string(other);
    const std::string taken = path + " taken back: ";
    return {
        {"another user's 0755 directory",
         [path, other](Fixture &fx) {
             fx.Dir(path, 0755, other, other).File(path + "/planted", "x", 0644, other, other);
         },
         taken + "a directory of uid " + uid + " (mode 0755) moved aside",
         "directory " + uid + " 0755: planted"},
        {"another user's 0777 directory",
         [path, other](Fixture &fx) { fx.Dir(path, 0777, other, other); },
         taken + "a directory of uid " + uid + " (mode 0777) moved aside",
         "directory " + uid + " 0777: "},
        {"root's directory that others may write", [path](Fixture &fx) { fx.Dir(path, 0777); },
         taken + "a directory of uid 0 (mode 0777) moved aside", "directory 0 0777: "},
        {"another user's file",
         [path, other](Fixture &fx) { fx.File(path, "x", 0666, other, other); },
         taken + "a file of uid " + uid + " (mode 0666) moved aside", "file " + uid + " 0666: x"},
        {"a link to a directory", [path](Fixture &fx) { fx.Link(path, "/srv/elsewhere"); },
         taken + "a link of uid 0 (mode 0777) moved aside", "link 0 0777: /srv/elsewhere"},
    };
}

}  // namespace vexo::test
