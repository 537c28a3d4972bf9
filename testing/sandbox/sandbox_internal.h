// What the sandbox's processes send back to the runner: framed records on one pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo_sandbox.hpp"

namespace vexo::test::detail {

enum class Record : std::uint32_t {
    Status = 1,       // final: the scenario's wait status (int32)
    Unavailable = 2,  // final: the sandbox cannot be built here (text)
    Failed = 3,       // final: building the sandbox failed (text)
    Note = 4,         // key, value
    File = 5,         // a collected path
    Refused = 6,        // the scenario's process cannot get what the fixture asks here (text)
    ScenarioError = 7,  // the scenario's process could not be set up (text)
};

class Encoder {
public:
    Encoder &U32(std::uint32_t v) {
        out_.append(reinterpret_cast<const char *>(&v), sizeof v);
        return *this;
    }
    Encoder &Str(std::string_view s) {
        U32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
        return *this;
    }
    const std::string &str() const { return out_; }

private:
    std::string out_;
};

class Decoder {
public:
    explicit Decoder(std::string_view in) : in_(in) {}
    bool U32(std::uint32_t &v) {
        if (in_.size() < sizeof v) return false;
        __builtin_memcpy(&v, in_.data(), sizeof v);
        in_.remove_prefix(sizeof v);
        return true;
    }
    bool Str(std::string &s) {
        std::uint32_t n = 0;
        if (!U32(n) || in_.size() < n) return false;
        s.assign(in_.substr(0, n));
        in_.remove_prefix(n);
        return true;
    }

private:
    std::string_view in_;
};

// Writes one framed record (kind, length, payload) in a single write where it fits.
bool SendRecord(int fd, Record kind, std::string_view payload);

struct ChildFds {
    int report = -1;            // write end of the record pipe
    int log = -1;               // unbound datagram socket the runner reads
    std::vector<int> binds;     // O_PATH descriptors of the bind sources, opened inside
    // The fixture's carried trees that the fresh /tmp and /run would hide: path, O_PATH
    // descriptor opened inside.
    std::vector<std::pair<std::string, int>> carried;
    int relay = -1;             // socket that carries the device-request listener out
};

// In the runner's fresh child: unshares, builds the sandbox, runs the scenario, reports.
[[noreturn]] void RunSandbox(const Fixture &fixture, const std::function<int()> &scenario,
                             const ChildFds &fds);

// The scenario's end of Sandbox::Note; -1 outside a scenario.
extern int g_note_fd;

}  // namespace vexo::test::detail
