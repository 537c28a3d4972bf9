// The serial numbers that identify the system: the cluster's while the cluster runs, else
// the device's own, inside the appliance sandbox.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ha.h"
#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// One configuration: running creates the cluster's running-flag file, and dualHead sets
// support_dual_head in vexoinfo.conf.
struct Model {
    const char *name;
    bool running;
    bool dualHead;
};

// "rc text" of a getter into 36 bytes of 'x' ("x" when untouched), and the same for size 4.
std::string Outcome(int (*get)(char *, int), int size) {
    // 39 bytes of 'x' and a terminator. An untouched first byte reads "x" and an empty string
    // reads "~". With size 4, "CLUSTER-SN" comes back as "CLU" and its terminator.
    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    buffer[39] = '\0';
    const int rc = get(buffer, size);
    std::string text = buffer[0] == 'x' ? "x" : buffer[0] == '\0' ? "~" : buffer;
    return std::to_string(rc) + " " + text;
}

// Fixes the kind so the device's own reader fits Outcome's getter signature.
int DeviceRead(char *b, int n) { return VEXOSerialNumberRead(b, n, VEXO_SERIAL_KIND_DEVICE); }
int CustomRead(char *b, int n) { return VEXOSerialNumberRead(b, n, VEXO_SERIAL_KIND_CUSTOM); }

TEST(VEXOSerialNumberGet, TheClustersNumberWhileItRuns) {
    VEXO_REQUIRE_SANDBOX();
    const Model models[] = {
        {"cluster on a dual-head model", true, true},
        {"cluster", true, false},
        {"dual head without the cluster", false, true},
        {"neither", false, false},
    };
    for (const Model &m : models) {
        Fixture fx;
        // support_ha is "no" in every case, so only the running file and the dual-head setting
        // vary.
        fx.File("/etc.defaults/vexoinfo.conf",
                std::string("support_ha=\"no\"\nsupport_dual_head=\"") +
                    (m.dualHead ? "yes" : "no") + "\"\n");
        if (m.running) fx.File(SZF_HA_RUNNING, "");
        fx.File(SZF_HA_CONF, "ha_sn=\"CLUSTER-SN\"\nha_sn_custom=\"CLUSTER-C\"\n");
        fx.Kernel("vexo_serial", "DEVICE-SN\n").Kernel("vexo_custom_serial", "DEVICE-C\n");
        const Result r = Sandbox(fx).Run([] {
            Sandbox::Note("serial", Outcome(VEXOSerialNumberGet, 36));
            Sandbox::Note("custom", Outcome(VEXOCustomSerialNumberGet, 36));
            Sandbox::Note("serial short", Outcome(VEXOSerialNumberGet, 4));
            Sandbox::Note("read", Outcome(DeviceRead, 36));
            Sandbox::Note("custom read", Outcome(CustomRead, 36));
            Sandbox::Note("read short", Outcome(DeviceRead, 4));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << m.name << "\n" << r.Describe();
        // While running, both getters return the cluster's numbers, cut to the buffer size.
        if (m.running) {
            EXPECT_EQ(r.notes.at("serial"), "0 CLUSTER-SN") << m.name;
            EXPECT_EQ(r.notes.at("custom"), "0 CLUSTER-C") << m.name;
            EXPECT_EQ(r.notes.at("serial short"), "0 CLU") << m.name;
        } else if (m.dualHead) {
            // On a dual-head model without the cluster, both getters fail with -1 and leave the
            // buffer untouched.
            EXPECT_EQ(r.notes.at("serial"), "-1 x") << m.name;
            EXPECT_EQ(r.notes.at("custom"), "-1 x") << m.name;
        } else {
            // Exactly the device's own readers.
            EXPECT_EQ(r.notes.at("serial"), r.notes.at("read")) << m.name;
            EXPECT_EQ(r.notes.at("custom"), r.notes.at("custom read")) << m.name;
            EXPECT_EQ(r.notes.at("serial short"), r.notes.at("read short")) << m.name;
            EXPECT_EQ(r.notes.at("read"), "0 DEVICE-SN") << m.name;
        }
    }
}

}  // namespace
