// A key-vault device for the vault's and the engine's tests: its identity laid down in the
// appliance sandbox (kernel files, /proc/cpuinfo bound from a host file) and known answers
// from the reference script (VAULT_REFERENCE_PYTHON, VAULT_REFERENCE_SCRIPT). The vault's
// public interface only.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vault.h"
#include "vexo_seccomp.hpp"
#include "vexo_sandbox.hpp"

namespace vault_test {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// One core of an armv7 board: the five "CPU ..." lines among the others. Processor and board
// names are invented, as the tree's product names are.
inline std::string ArmCore(const char *number) {
    return std::string("processor\t: ") + number +
           "\n"
           "model name\t: Tessel V7 Processor rev 1 (v7l)\n"
           "BogoMIPS\t: 1594.36\n"
           "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 "
           "lpae \n"
           "CPU implementer\t: 0x41\n"
           "CPU architecture: 7\n"
           "CPU variant\t: 0x0\n"
           "CPU part\t: 0xc0f\n"
           "CPU revision\t: 1\n"
           "\n";
}

// An armv7 board with two cores, then the board's own lines.
inline const std::string kArmCpuInfo = ArmCore("0") + ArmCore("1") +
                                       "Hardware\t: Vexo Quillon Board\n"
                                       "Revision\t: 0000\n"
                                       "Serial\t\t: 0000000000000000\n";

// An x86 machine: none of the five names, so only the capability word counts.
inline const char kX86CpuInfo[] =
    "processor\t: 0\n"
    "vendor_id\t: TesselCorp\n"
    "cpu family\t: 6\n"
    "model\t\t: 55\n"
    "model name\t: Tessel Q1 CPU  Q900  @ 1.99GHz\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr\n"
    "\n";

// The device inputs, as their files hold them.
struct Device {
    std::string serial = "2150PCN012345\n";
    std::string netif = "2\n";
    std::string macs = "001132a1b2c3\n001132A1B2C4\n";
    std::string cpuinfo = kArmCpuInfo;
    unsigned long hwcap = 0x0007b0d7;
    bool has_cpuinfo = true;  // false: /proc/cpuinfo is missing
    bool has_serial = true;   // false: no serial number kernel file
};

inline std::vector<uint8_t> Blob() {
    std::vector<uint8_t> blob(VAULT_BLOB_BYTES);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7 + 3);
    return blob;
}

inline std::string Bytes(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

inline std::string Hex(const uint8_t *p, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

inline std::string Hex(const std::string &s) {
    return Hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// What the reference script derives and writes for a device and Blob().
struct Answers {
    std::string key, legacy_key, nonce;  // raw bytes
    std::string vault, legacy_vault;     // the vault file under each key
};

// Runs the reference script (Debian's python3 with PyNaCl) on the device's inputs.
inline Answers Reference(const Device &d) {
    vexo::test::ScratchDir dir;
    EXPECT_TRUE(dir.ok());
    vexo::test::WriteFile(dir / "serial", d.serial);
    vexo::test::WriteFile(dir / "netif_num", d.netif);
    vexo::test::WriteFile(dir / "mac_addresses", d.macs);
    vexo::test::WriteFile(dir / "cpuinfo", d.cpuinfo);
    vexo::test::WriteFile(dir / "blob", Bytes(Blob()));
    const std::string command = std::string(VAULT_REFERENCE_PYTHON) + " " +
                                VAULT_REFERENCE_SCRIPT + " '" + dir.path() + "' " +
                                std::to_string(d.hwcap);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Answers a{vexo::test::ReadFile(dir / "key"), vexo::test::ReadFile(dir / "legacy_key"),
              vexo::test::ReadFile(dir / "nonce"), vexo::test::ReadFile(dir / "vault"),
              vexo::test::ReadFile(dir / "legacy_vault")};
    EXPECT_EQ(a.key.size(), 32u);
    EXPECT_EQ(a.vault.size(), VAULT_FILE_BYTES);
    return a;
}

// Hides /proc/cpuinfo: a tmpfs over /proc that keeps only the kernel files.
inline void HideProc() {
    auto must = [](int rc, const char *what) {
        if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    };
    must(::mkdir("/run/kernel-files", 0755), "mkdir");
    must(::mount("/proc/sys/kernel", "/run/kernel-files", nullptr, MS_BIND | MS_REC, nullptr),
         "bind kernel files");
    must(::mount("none", "/proc", "tmpfs", 0, "mode=0755"), "tmpfs on /proc");
    must(::mkdir("/proc/sys", 0755), "mkdir /proc/sys");
    must(::mkdir("/proc/sys/kernel", 0755), "mkdir /proc/sys/kernel");
    must(::mount("/run/kernel-files", "/proc/sys/kernel", nullptr, MS_MOVE, nullptr),
         "move kernel files");
}

// A device in the sandbox. The host copy of its cpuinfo lives as long as this does.
class DeviceSandbox {
public:
    explicit DeviceSandbox(const Device &d) {
        EXPECT_TRUE(host_.ok());
        if (d.has_serial) fixture_.Kernel("vexo_serial", d.serial);
        fixture_.Kernel("vexo_internal_netif_num", d.netif).Kernel("vexo_mac_addresses", d.macs);
        vexo::test::WriteFile(host_ / "cpuinfo", d.cpuinfo);
        fixture_.Bind(host_ / "cpuinfo", "/proc/cpuinfo", true);
        if (!d.has_cpuinfo) fixture_.prepare = HideProc;
        fixture_.Dir(SZD_VAULT, 0700).Collect(SZD_VAULT).Collect(SZF_VAULT);
    }
    Fixture &fixture() { return fixture_; }
    Result Run(const std::function<int()> &scenario) const {
        return Sandbox(fixture_).Run(scenario);
    }

private:
    vexo::test::ScratchDir host_;
    Fixture fixture_;
};

// A captured line reduced to what the vault decides: priority and text.
using Line = std::pair<int, std::string>;

inline std::vector<Line> Lines(const Result &r) {
    std::vector<Line> out;
    for (const auto &l : r.log) out.emplace_back(l.priority, l.text);
    return out;
}

}  // namespace vault_test
