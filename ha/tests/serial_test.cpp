// The cluster's serial number: from ha.conf or its cache, else from the device's kernel
// files, as the appliance sandbox lays them down.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ha_internal.h"
#include "ha_test_support.hpp"
#include "vexo_sandbox.hpp"

namespace {

using ha::test::Message;
using ha::test::SetSentinel;
using ha::test::SlotCode;
using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// Marker for a kernel file that is not laid down at all, so the device read finds nothing.
constexpr char kNoDevice[] = "<none>";
// Marker for a directory made where the kernel file would be: the path exists but cannot be read
// as text.
constexpr char kDirectory[] = "<dir>";

// One HAGetSN scenario: the files the sandbox lays down, the arguments of the call, and what the
// result text, the log and the cache must show afterwards.
struct SnCase {
    const char *name;
    const char *haConf;
    const char *cache;         // nullptr: absent
    const char *deviceSerial;  // vexo_serial: kNoDevice, kDirectory or the content
    const char *deviceCustom;  // vexo_custom_serial
    // First argument of HAGetSN; the cases use 0 for the plain number, and 1 and 5 for custom
    // numbers.
    int kind;
    // Third argument of HAGetSN, passed unchanged; only the inspection of the buffer is capped
    // (see the size computed in the body).
    unsigned size;
    const char *expected;  // "rc code text": "~" for size zero bytes, "x" untouched, a bar
                           // and the next byte for a field without terminator
    std::vector<std::string> logged;
    const char *cacheAfter;  // nullptr: absent
};

// Turns a content marker into fixture steps: kDirectory queues a path under /proc/sys/kernel for
// the prepare step, kNoDevice lays nothing, and any other text, the empty string included, becomes
// the kernel file's content.
void LayKernelFile(Fixture &fx, std::vector<std::string> &dirs, const char *name,
                   const char *content) {
    if (std::strcmp(content, kDirectory) == 0) {
        dirs.push_back(std::string("/proc/sys/kernel/") + name);
    } else if (std::strcmp(content, kNoDevice) != 0) {
        fx.Kernel(name, content);
    }
}

// With size 31 the whole field is filled and no terminator follows, so the check prints the 31
// bytes, a bar and byte 31, still the untouched 'x'.
const std::string k31(31, 'C');
const std::string kConf31 = "ha_sn_custom=\"" + k31 + "\"\n";
const std::string kExpected31 = "0 0x4200 " + k31 + "|x";
// The cache written after a read from ha.conf holds the same line as ha.conf.
const std::string kCache31 = "ha_sn_custom=\"" + k31 + "\"\n";

TEST(HAGetSN, ConfigurationFirstThenTheDevice) {
    VEXO_REQUIRE_SANDBOX();
    const std::string confMiss = "Failed to get HA serial number from conf.";
    const std::string noSerial = "Failed to get serial number";
    const std::string einval = std::strerror(EINVAL);
    const SnCase cases[] = {
        {"cluster number though the device differs", "ha_sn=\"CSN-1\"\n", nullptr, "DEV1\n",
         "DCUST\n", 0, 36, "0 0x4200 CSN-1", {}, "ha_sn=\"CSN-1\"\n"},
        {"from the cache", "ha_sn=\"CSN-1\"\n", "ha_sn=CACHED\n", "DEV1\n", "DCUST\n", 0, 36,
         "0 0x4200 CACHED", {}, "ha_sn=CACHED\n"},
        {"device number without its line feed", "other=1\n", nullptr, "DEV1\n", "DCUST\n", 0,
         36, "0 0x4200 DEV1", {confMiss}, nullptr},
        {"kind 5 is the custom number", "ha_sn=\"CSN-1\"\nha_sn_custom=\"CCUST\"\n", nullptr,
         "DEV1\n", "DCUST\n", 5, 36, "0 0x4200 CCUST", {}, "ha_sn_custom=\"CCUST\"\n"},
        {"custom number of the device", "ha_sn=\"CSN-1\"\n", nullptr, "DEV1\n", "DCUST\n", 1, 36,
         "0 0x4200 DCUST", {confMiss}, nullptr},
        {"custom field of 31 bytes", kConf31.c_str(), nullptr, "DEV1\n", "DCUST\n", 1, 31,
         kExpected31.c_str(), {}, kCache31.c_str()},
        {"device number that does not fit", "other=1\n", nullptr, "123456789012\n", "DCUST\n", 0,
         12, "0 0x0D00 ~", {confMiss}, nullptr},
        {"device number of 35 characters at most", "other=1\n", nullptr,
         "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ", "DCUST\n", 0, 36,
         "0 0x4200 ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDE", {confMiss}, nullptr},
        {"empty device file", "other=1\n", nullptr, "", "DCUST\n", 0, 36, "0 0x4200 ",
         {confMiss}, nullptr},
        {"no device file", "other=1\n", nullptr, kNoDevice, "DCUST\n", 0, 36, "-1 0x4200 x",
         {confMiss, noSerial}, nullptr},
        {"unreadable device file", "other=1\n", nullptr, kDirectory, "DCUST\n", 0, 36,
         "-1 0x4200 x", {confMiss, noSerial}, nullptr},
        {"size 0", "ha_sn=\"CSN-1\"\n", nullptr, "DEV1\n", "DCUST\n", 0, 0, "-1 0x4200 x",
         {einval}, nullptr},
        {"a negative size passed on", "ha_sn=\"CSN-1\"\n", nullptr, "DEV1\n", "DCUST\n", 0,
         static_cast<unsigned>(INT_MAX) + 1u, "-1 0x4200 x", {einval}, nullptr},
    };
    // Each case gets its own fixture and sandbox, so a cache written by one case is never seen by
    // the next.
    for (const SnCase &c : cases) {
        Fixture fx;
        fx.File(SZF_HA_DEFAULT_INFO, "support_ha=no\n");
        fx.File(SZF_HA_CONF, c.haConf);
        // With a cache laid down, its value wins over ha.conf, as the "from the cache" case
        // expects.
        if (c.cache != nullptr) fx.File(SZF_HA_CONF_CACHE, c.cache);
        std::vector<std::string> dirs;
        LayKernelFile(fx, dirs, "vexo_serial", c.deviceSerial);
        LayKernelFile(fx, dirs, "vexo_custom_serial", c.deviceCustom);
        // The directories are captured by copy, because the prepare step runs inside the sandbox
        // after this loop iteration's vector is gone.
        fx.prepare = [dirs] {
            for (const std::string &d : dirs) {
                if (::mkdir(d.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + d);
            }
        };
        // Collected so the cache file's state, including its absence, can be compared after the
        // run.
        fx.Collect(SZF_HA_CONF_CACHE);
        const Result r = Sandbox(fx).Run([&c] {
            char buffer[48];
            // Every byte starts as 'x', so bytes the call never wrote can be told from written
            // ones.
            std::memset(buffer, 'x', sizeof buffer);
            SetSentinel();
            // Bytes to inspect: sizes above 47 would read past the 48-byte buffer, so they are
            // inspected as 36 bytes; INT_MAX + 1 becomes 36 here while HAGetSN still receives
            // INT_MAX + 1.
            const unsigned size = c.size > sizeof buffer - 1 ? 36 : c.size;
            const int rc = HAGetSN(c.kind, buffer, c.size);
            const std::string code = SlotCode();
            std::string text;
            // The order of the tests matters: zeroed bytes first, e.g. the 12-byte device number
            // with size 12 gives "~"; size 0 skips this and, with buffer[0] still 'x', gives "x";
            // only then a field without terminator, else the C string.
            if (size > 0 && std::all_of(buffer, buffer + size, [](char b) { return b == '\0'; })) {
                text = "~";
            } else if (buffer[0] == 'x') {
                text = "x";
            } else if (std::memchr(buffer, '\0', size) == nullptr) {
                text = std::string(buffer, size) + "|" + buffer[size];
            } else {
                text = buffer;
            }
            Sandbox::Note("got", std::to_string(rc) + " " + code + " " + text);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("got"), c.expected) << c.name;
        // Both sides become "(absent)" when there is no file, so one comparison covers present and
        // absent caches.
        const FileState &cache = r.File(SZF_HA_CONF_CACHE);
        EXPECT_EQ(cache.exists() ? cache.content : "(absent)",
                  c.cacheAfter != nullptr ? c.cacheAfter : "(absent)")
            << c.name;
        // The log must hold exactly as many lines as expected, each starting with the ha_get_sn
        // error prefix (rfind at position 0 tests the start) and carrying the expected message.
        ASSERT_EQ(r.log.size(), c.logged.size()) << c.name << "\n" << r.Describe();
        for (std::size_t i = 0; i < c.logged.size(); ++i) {
            EXPECT_EQ(r.log[i].text.rfind("[HA-ERROR] ha_get_sn:", 0), 0u) << r.log[i].text;
            EXPECT_EQ(Message(r.log[i]), c.logged[i]) << c.name;
        }
    }
}

}  // namespace
