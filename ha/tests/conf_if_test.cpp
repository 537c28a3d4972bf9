// Host and interface configuration: the named getters over ha.conf (plain and bond key
// families by the interface's kind), host names with and without a running cluster, the MAC
// address of a slot from a real interface in the sandbox's network namespace, the peer's
// settings blanked, and the setters with their checks and the IP resource's restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster_tools.hpp"
#include "ha_internal.h"
#include "ha_test_support.hpp"
#include "vexo_sandbox.hpp"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;
namespace cl = vexo::test::cluster;
using Args = std::vector<std::string>;

// The text the C library gives EINVAL; the cases compare logged notices with it, so they hold
// whatever wording this library uses for that error.
const std::string kEinval = std::strerror(EINVAL);

// The conf of host0 with a plain and a bond slot.
const char kConf[] =
    "host0=\"host0\"\nhost1=\"host1\"\ndrbd_if=\"eth4\"\nha_hostname=\"cluster-a\"\n"
    "ha_if_main=\"bond0\"\nha_ip3=\"10.0.3.9\"\nha_netmask3=\"255.255.0.0\"\n"
    "ha_if_enabled3=\"true\"\nha_bond_ip0=\"10.1.0.9\"\nha_bond_netmask0=\"255.255.255.0\"\n"
    "ha_bond_if_enabled0=\"TRUE\"\nha_ip1=\"10.0.1.9\"\nha_if_enabled1=\"true\"\n"
    "ha_bond_ip2=\"10.1.2.9\"\nha_bond_netmask2=\"255.0.0.0\"\n"
    "ha_bond_if_enabled2=\"false\"\nha_mac_5=\"0a:0b:0c:0d:0e:0f\"\n";

// Lays the appliance with conf as ha.conf, marked running or not, under the system host name
// "box.example.com". The conf and the file of recorded tool calls are collected, so a case can
// read what the sandbox left in them once it has exited.
Fixture Lay(bool running, const std::string &conf = kConf) {
    Fixture fx;
    cl::LayAppliance(fx, {.conf = conf, .running = running});
    fx.hostname = "box.example.com";
    fx.Collect(cl::kConf).Collect(cl::kCalls);
    return fx;
}

// One getter probe. call runs inside the sandbox and returns its result code and value as one
// text; answer is that text as expected, and messages are the LOG_NOTICE texts expected, in order.
struct GetCase {
    const char *name;
    std::function<std::string()> call;  // "result value"
    const char *answer;
    std::vector<std::string> messages;
};

TEST(HAConfIfGetters, KeysByKindAndSlot) {
    VEXO_REQUIRE_SANDBOX();
    // The buffer starts as "untouched", so a call that fails without writing shows as "-1
    // untouched". size defaults to the buffer's 1024 bytes; the "no size" case passes 0 and must
    // be refused with EINVAL.
    auto info = [](int what, const char *iface, int size = 1024) {
        return [=] {
            char buf[1024] = "untouched";
            const int rc = HAConfGetIfInfo(what, iface, buf, size);
            return std::to_string(rc) + " " + buf;
        };
    };
    auto addr = [](const char *iface) {
        return [=] {
            char a[20] = "x", m[20] = "x";
            int enabled = 7;
            const int rc = HAConfGetIfAddr(iface, a, sizeof a, m, sizeof m, &enabled);
            return std::to_string(rc) + " " + a + " " + m + " " + std::to_string(enabled);
        };
    };
    // Traced through kConf, these cases show the key families. bond0 and ovs_bond2 read ha_bond_
    // keys, and eth3 and ovs_eth1 read plain ha_ keys, with the trailing digit as the slot. what
    // 1, 2 and 3 give the address, netmask and enabled text. In the enabled flag only "true"
    // counts: ha_if_enabled3="true" gives 1, while ha_bond_if_enabled0="TRUE" and "false" give 0.
    // wlan0 fails without a notice. lo cannot be parsed into a kind and slot.
    const GetCase cases[] = {
        {"bond address", info(1, "bond0"), "0 10.1.0.9", {}},
        {"plain address", info(1, "eth3"), "0 10.0.3.9", {}},
        {"ovs bond netmask", info(2, "ovs_bond2"), "0 255.0.0.0", {}},
        {"ovs plain enabled", info(3, "ovs_eth1"), "0 true", {}},
        {"no such setting", info(4, "eth3"), "-1 untouched", {kEinval}},
        {"negative setting", info(-1, "eth3"), "-1 untouched", {kEinval}},
        {"no such kind", info(1, "wlan0"), "-1 untouched", {}},
        {"no size", info(1, "eth3", 0), "-1 untouched", {kEinval}},
        {"a slot without the key", info(1, "eth7"), "-1 untouched", {}},
        {"enabled", addr("eth3"), "0 10.0.3.9 255.255.0.0 1", {}},
        {"enabled only as true", addr("bond0"), "0 10.1.0.9 255.255.255.0 0", {}},
        {"disabled", addr("ovs_bond2"), "0 10.1.2.9 255.0.0.0 0", {}},
        {"no netmask", addr("eth1"), "-1 10.0.1.9  7",
         {"Failed to get netmask from conf. [eth1] 1."}},
        {"no address", addr("eth6"), "-1  x 7", {"Failed to get ip from conf. [eth6] 6."}},
        {"unparsable", addr("lo"), "-1 x x 7", {"Failed to parse interface lo"}},
        {"heartbeat", [] {
             // Reads drbd_if, which kConf sets to "eth4".
             char buf[16] = "";
             return std::to_string(HAConfGetHeartbeatIf(buf, sizeof buf)) + " " + buf;
         },
         "0 eth4", {}},
        {"cluster host", [] {
             // The cluster's host name comes from ha_hostname ("cluster-a"), not from host0 or
             // host1.
             char buf[64] = "";
             return std::to_string(HAConfGetHost(buf, sizeof buf)) + " " + buf;
         },
         "0 cluster-a", {}},
        {"main interface", [] {
             // The main interface is ha_if_main, "bond0" in kConf.
             char buf[16] = "";
             return std::to_string(HAConfGetMainIf(buf, sizeof buf)) + " " + buf;
         },
         "0 bond0", {}},
    };
    // Each case gets a fresh sandbox on a newly laid running cluster, so nothing one getter logs
    // or writes carries over into the next case.
    for (const GetCase &c : cases) {
        // The call runs inside the sandbox. Its text reaches the test only through Note, read back
        // afterwards from r.notes.
        const Result r = Sandbox(Lay(true)).Run([&c] {
            Sandbox::Note("answer", c.call());
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("answer"), c.answer) << c.name;
        // Only LOG_NOTICE texts are compared. "no such kind" and "a slot without the key" expect
        // none, so those failures are silent at that level.
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE), c.messages) << c.name << "\n" << r.Describe();
    }
}

// Without a running cluster the interface getters answer -1 without a line; the host name is
// this machine's own, for either node.
TEST(HAConfIfGetters, ClusterNotRunning) {
    VEXO_REQUIRE_SANDBOX();
    // Both states run the same calls, so the running pass serves as the control: only Lay's flag
    // differs between them.
    for (const bool running : {true, false}) {
        const Result r = Sandbox(Lay(running)).Run([] {
            // local and peer start empty, so a failing call shows as nothing after its code. small
            // starts "untouched" to show that the 63-byte call writes nothing.
            char a[20], m[20], main[16], local[64] = "", peer[64] = "", small[64] = "untouched";
            int enabled = 0;
            Sandbox::Note("main", std::to_string(HAConfGetMainIf(main, sizeof main)));
            Sandbox::Note("addr", std::to_string(HAConfGetIfAddr("eth3", a, 20, m, 20, &enabled)));
            // The third argument picks the node: 1 asks for this machine's name and 0 for the
            // peer's. While running, the answers come from host0 and host1 in the conf. When not
            // running, both are the system name cut at its first dot: "box" from
            // "box.example.com".
            const int rcLocal = HAGetHostname(local, sizeof local, 1);
            const int rcPeer = HAGetHostname(peer, sizeof peer, 0);
            Sandbox::Note("hosts", std::to_string(rcLocal) + local + " " + std::to_string(rcPeer) +
                                       peer);
            // 63 bytes is refused in both states: the call answers -1, leaves the buffer alone and
            // logs EINVAL. The 64-byte calls above succeed.
            Sandbox::Note("small", std::to_string(HAGetHostname(small, 63, 1)) + small);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.notes.at("main"), running ? "0" : "-1");
        EXPECT_EQ(r.notes.at("addr"), running ? "0" : "-1");
        EXPECT_EQ(r.notes.at("hosts"), running ? "0host0 0host1" : "0box 0box");
        EXPECT_EQ(r.notes.at("small"), "-1untouched");
        // The one EINVAL notice expected comes from the 63-byte call. The -1 answers of the
        // main-interface and address getters when not running log nothing at this level.
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE), std::vector<std::string>{kEinval}) << r.Describe();
    }
}

// The hardware address given to ovs_eth2. The cases expect it back as the text
// "02:5e:10:a0:ff:07", in lower-case hex joined by colons.
constexpr unsigned char kMac[6] = {0x02, 0x5e, 0x10, 0xa0, 0xff, 0x07};

// Inside a scenario with its own network namespace: a tap interface named ovs_eth2 with
// kMac. false when the emulator or kernel does not offer one.
bool MakeOvsEth2(int *keep) {
    // The fixture makes this node as character device 10,200, the tun device. The interface lives
    // only while fd stays open, which is why fd is handed back through keep rather than closed.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ifreq req{};
    // "ovs_eth2" plus its terminator fits the kernel's ifr_name field, so strcpy stays inside it.
    std::strcpy(req.ifr_name, "ovs_eth2");
    // IFF_TAP makes an Ethernet-level device, which has a hardware address that can be set.
    // IFF_NO_PI leaves out the packet-information header.
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &req) != 0) return false;
    // SIOCSIFHWADDR needs some socket to carry the ioctl. A datagram socket serves and is closed
    // straight after.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq hw{};
    std::strcpy(hw.ifr_name, "ovs_eth2");
    hw.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
    std::memcpy(hw.ifr_hwaddr.sa_data, kMac, sizeof kMac);
    // ok needs both the socket and the address change to succeed. The tun descriptor is kept
    // either way.
    const bool ok = s >= 0 && ::ioctl(s, SIOCSIFHWADDR, &hw) == 0;
    if (s >= 0) ::close(s);
    *keep = fd;
    return ok;
}

// slot becomes the interface name ovs_eth<slot>, and size is the buffer length passed to
// HAGetIfMac. answer is "rc text" and messages are the notices expected.
struct MacCase {
    const char *name;
    bool running;
    unsigned slot;
    int size;
    const char *answer;
    std::vector<std::string> messages;
};

TEST(HAGetIfMac, ConfiguredOrTheInterfacesOwn) {
    VEXO_REQUIRE_SANDBOX();
    // kConf configures only ha_mac_5. Slot 5 while running therefore answers "0a:0b:0c:0d:0e:0f".
    // Slot 2 has no key and reads ovs_eth2's live address whether running or not. Size 9 leaves
    // room for 8 characters and the terminator, so "02:5e:10". Slot 3 has no interface and gives
    // ENODEV. Slot 4000000000 makes a name longer than the kernel allows and is refused with
    // EINVAL.
    const MacCase cases[] = {
        {"not running", false, 2, 18, "0 02:5e:10:a0:ff:07", {}},
        {"running, none configured", true, 2, 18, "0 02:5e:10:a0:ff:07", {}},
        {"running, configured", true, 5, 18, "0 0a:0b:0c:0d:0e:0f", {}},
        {"cut to the buffer", false, 2, 9, "0 02:5e:10", {}},
        {"no such interface", false, 3, 18, "-1 ",
         {std::string("Failed to get original mac: ovs_eth3. ") + std::strerror(ENODEV)}},
        // ovs_eth4000000000 would not fit the kernel's name: it is never cut to another's.
        {"name too long", false, 4000000000u, 18, "-1 ", {kEinval}},
        {"no buffer size", false, 2, 0, "-1 ", {kEinval}},
    };
    for (const MacCase &c : cases) {
        Fixture fx = Lay(c.running);
        // network gives the scenario its own network namespace, so the tap interface exists only
        // for this case and cannot meet the host's interfaces.
        fx.network = true;
        // Major 10, minor 200 is Linux's tun device. Mode 0666 lets MakeOvsEth2 open it
        // read-write.
        fx.Node("/dev/net/tun", S_IFCHR | 0666, 10, 200);
        // Copied into locals so the sandboxed lambda captures plain values rather than a reference
        // into cases.
        const unsigned slot = c.slot;
        const int size = c.size;
        const Result r = Sandbox(fx).Run([slot, size] {
            int keep = -1;
            // Exit code 99 marks a sandbox that offers no tap interface. The test then skips
            // instead of failing.
            if (!MakeOvsEth2(&keep)) return 99;
            // buf holds 32 bytes and no case passes more than 18, so the call cannot write past
            // it.
            char buf[32] = "";
            const int rc = HAGetIfMac(slot, buf, size);
            Sandbox::Note("answer", std::to_string(rc) + " " + buf);
            return 0;
        });
        // GTEST_SKIP ends the whole test, so once one case finds no tap interface, the later cases
        // do not run either.
        if (r.exit_code() == 99) GTEST_SKIP() << "no tap interface here (TUNSETIFF refused)";
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("answer"), c.answer) << c.name;
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE), c.messages) << c.name << "\n" << r.Describe();
        // "HA is not running" at LOG_INFO is expected exactly when the cluster is down and size is
        // positive. "no buffer size" is down too but expects no such line, so a zero size is
        // refused without it.
        EXPECT_EQ(r.Logged("HA is not running", LOG_INFO), !c.running && c.size > 0) << c.name;
    }
}

// Inside a scenario: ha.conf's value of key, "-" when it lacks the key.
std::string ConfValue(const char *key) {
    // HAConfFileValueGet answers 1 when it finds the key. Any other result, whether an absent key
    // or an error, becomes "-". It reads the named file itself, so this is ha.conf's text on disk
    // and not a cached answer.
    char value[HA_CONF_VALUE_BYTES] = {};
    return HAConfFileValueGet(SZF_HA_CONF, key, value) == 1 ? value : "-";
}

// Each case lays a conf with both hosts, their addresses, is_hybrid and twelve MAC slots per node.
// It then records what HAConfCleanRemote returns and leaves behind.
struct CleanCase {
    const char *name;
    const char *local;  // /tmp/.ha.hostname.original
    const char *host1;  // configured host1
    int result;
    const char *values;  // is_hybrid [host0] [ip0] [host1] [ip1]
    std::string macs;    // the first two characters of mac0_0..11, then of mac1_0..11
    const char *sysname = nullptr;  // the system host name (own UTS namespace) when set
};

// Only the peer's name, address and MAC addresses are blanked: on host1 host0's, on host0
// host1's. A machine that is neither host, or both, has no peer and nothing is changed.
TEST(HAConfCleanRemote, BlanksThePeersSettings) {
    VEXO_REQUIRE_SANDBOX();
    // Every configured MAC starts with "02", so twelve "02," mean a family was kept. kBlank's
    // empty fields mean its keys are still present with empty values, because an absent key would
    // read "-".
    const char kMacs0[] = "02,02,02,02,02,02,02,02,02,02,02,02,";
    const char kBlank[] = ",,,,,,,,,,,,";
    // Both families kept: what a refused clean must leave.
    const std::string kBoth = std::string(kMacs0) + kMacs0;
    // A clean that succeeds blanks the peer's host name, address and MAC family and sets is_hybrid
    // to "false". It returns -1 with "Failed to get remote hostname", changing nothing, when the
    // local name matches neither host or, as in the last case, matches both because host0 and
    // host1 are equal.
    const CleanCase cases[] = {
        {"on host1", "host1\n", "host1", 0, "false [] [] [host1] [10.9.0.2]",
         std::string(kBlank) + kMacs0},
        {"on host0", "host0\n", "host1", 0, "false [host0] [10.9.0.1] [] []",
         std::string(kMacs0) + kBlank},
        {"on neither", "renamed\n", "host1", -1, "true [host0] [10.9.0.1] [host1] [10.9.0.2]",
         kBoth},
        {"an empty name", "\n", "host1", -1, "true [host0] [10.9.0.1] [host1] [10.9.0.2]",
         kBoth},
        {"the system name, neither", "", "host1", -1, "true [host0] [10.9.0.1] [host1] [10.9.0.2]",
         kBoth, "renamed.example"},
        {"host0 equal to host1", "host0\n", "host0", -1,
         "true [host0] [10.9.0.1] [host0] [10.9.0.2]", kBoth},
    };
    for (const CleanCase &c : cases) {
        // host1 varies by case so that the last case can name both hosts "host0"; the rest of the
        // conf is the same every time.
        std::string conf = "host0=\"host0\"\nhost1=\"" + std::string(c.host1) +
                           "\"\nip0=\"10.9.0.1\"\nip1=\"10.9.0.2\"\nis_hybrid=\"true\"\n";
        for (int slot = 0; slot < 12; ++slot) {
            // mac0_<slot> ends in the slot's last digit, so slot 11 gives 02:00:00:00:00:01. Every
            // mac1_ value is 02:00:00:00:01:00. Only the first two characters are compared later.
            conf += "mac0_" + std::to_string(slot) + "=\"02:00:00:00:00:0" +
                    std::to_string(slot % 10) + "\"\nmac1_" + std::to_string(slot) +
                    "=\"02:00:00:00:01:00\"\n";
        }
        Fixture fx;
        // local becomes the host-name file that decides which host this machine is. This case's
        // conf is passed without marking the cluster running.
        cl::LayAppliance(fx, {.local = c.local, .conf = conf});
        // Only "the system name, neither" sets the system host name. The other cases keep the
        // fixture's default.
        if (c.sysname != nullptr) fx.hostname = c.sysname;
        const Result r = Sandbox(fx).Run([] {
            Sandbox::Note("result", std::to_string(HAConfCleanRemote()));
            std::string macs;
            // Builds 24 comma-ended fields, the mac0_ family first. Each is the value's first two
            // characters; an absent key shows as "-," and a blanked one as ",".
            for (const char *family : {"mac0_", "mac1_"}) {
                for (int slot = 0; slot < 12; ++slot) {
                    macs += ConfValue((family + std::to_string(slot)).c_str()).substr(0, 2) + ",";
                }
            }
            Sandbox::Note("values", ConfValue("is_hybrid") + " [" + ConfValue("host0") + "] [" +
                                        ConfValue("ip0") + "] [" + ConfValue("host1") + "] [" +
                                        ConfValue("ip1") + "]");
            Sandbox::Note("macs", macs);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << c.name;
        EXPECT_EQ(r.notes.at("values"), c.values) << c.name;
        EXPECT_EQ(r.notes.at("macs"), c.macs) << c.name;
        // A clean that succeeds logs no notice. Each refused clean logs exactly one.
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE),
                  c.result == 0 ? std::vector<std::string>{}
                                : std::vector<std::string>{"Failed to get remote hostname"})
            << c.name << "\n" << r.Describe();
    }
}

// The cluster's host name is written only when every reader can hold it as one value.
TEST(HAConfSetHost, CheckedBeforeItIsWritten) {
    VEXO_REQUIRE_SANDBOX();
    // stored is ha_hostname expected afterwards. nullptr means the host itself is expected to be
    // stored.
    struct Case {
        const char *name;
        std::string host;
        bool null;
        const char *stored;  // ha_hostname afterwards
    };
    // 63 characters are stored and 64 are refused. A line end is refused, so the value cannot add
    // a second key line such as ha_if_main=x. A tab and NULL are refused as well. Every refused
    // case leaves "cluster-a" and logs EINVAL.
    const Case cases[] = {
        {"a name", "cluster-b", false, "cluster-b"},
        {"63 characters", std::string(63, 'h'), false, nullptr},
        {"64 characters", std::string(64, 'h'), false, "cluster-a"},
        {"a line end", "a\nha_if_main=x", false, "cluster-a"},
        {"a tab", "a\tb", false, "cluster-a"},
        {"NULL", "", true, "cluster-a"},
    };
    for (const Case &c : cases) {
        // Copied so the sandboxed lambda owns its inputs instead of referring into cases.
        const std::string host = c.host;
        const bool null = c.null;
        const Result r = Sandbox(Lay(true)).Run([host, null] {
            Sandbox::Note("result",
                          std::to_string(HAConfSetHost(null ? nullptr : host.c_str())));
            Sandbox::Note("stored", ConfValue("ha_hostname"));
            Sandbox::Note("main", ConfValue("ha_if_main"));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        // Success is expected when stored is nullptr or equals the host; "cluster-b" is both given
        // and stored. Every refused case expects "cluster-a", which differs from its own host, so
        // ok is false for it.
        const bool ok = c.stored == nullptr || c.host == c.stored;
        EXPECT_EQ(r.notes.at("result"), ok ? "0" : "-1") << c.name;
        // With stored nullptr, the expected value is the 63-character host itself.
        EXPECT_EQ(r.notes.at("stored"), c.stored != nullptr ? c.stored : c.host) << c.name;
        // ha_if_main stays "bond0" in every case. This is where a value with a line end would show
        // if it had added a key of its own.
        EXPECT_EQ(r.notes.at("main"), "bond0") << c.name;
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE), ok ? std::vector<std::string>{} : std::vector<std::string>{kEinval})
            << c.name << "\n" << r.Describe();
    }
}

// keys are the slot's name, address, netmask and enabled keys, and values their contents
// afterwards, "-" where absent. restarted says whether the IP agent ran. messages are the
// LOG_NOTICE texts, by default the unmanage and manage pair around the restart.
struct SetIfCase {
    const char *name;
    const char *iface, *address, *netmask;
    int enable;
    bool running = true;
    const char *stop = "0";  // the IP agent's exit status on stop
    int result = 0;
    // ha.conf afterwards: name, address, netmask and enabled keys of the slot, "-" absent.
    const char *keys[4];
    std::vector<std::string> values;
    bool restarted = true;  // the agent was run
    std::vector<std::string> messages = {"HA crm unmanage IP", "HA crm manage IP"};
};

TEST(HAConfSetIfInfo, WritesTheSlotAndRestartsIp) {
    VEXO_REQUIRE_SANDBOX();
    VEXO_REQUIRE_CLUSTER_TOOLS();
    // enable 1 writes all four keys, the interface name included. Any other enable, 0 or 2, writes
    // only the flag as "false"; address and netmask keep kConf's values, ha_if3 stays absent and
    // even junk values are accepted. When the agent's stop fails, the conf is still written but
    // the call answers -1 and start never runs. When not running, or for an unknown kind, nothing
    // is written and no agent runs.
    const SetIfCase cases[] = {
        {.name = "plain slot enabled", .iface = "eth6", .address = "10.0.6.1",
         .netmask = "255.255.255.0", .enable = 1,
         .keys = {"ha_if6", "ha_ip6", "ha_netmask6", "ha_if_enabled6"},
         .values = {"eth6", "10.0.6.1", "255.255.255.0", "true"}},
        {.name = "bond slot enabled", .iface = "ovs_bond2", .address = "10.1.2.1",
         .netmask = "255.255.0.0", .enable = 1,
         .keys = {"ha_bond_if2", "ha_bond_ip2", "ha_bond_netmask2", "ha_bond_if_enabled2"},
         .values = {"ovs_bond2", "10.1.2.1", "255.255.0.0", "true"}},
        {.name = "disabled: only the flag", .iface = "eth3", .address = "junk", .netmask = "junk",
         .enable = 0, .keys = {"ha_if3", "ha_ip3", "ha_netmask3", "ha_if_enabled3"},
         .values = {"-", "10.0.3.9", "255.255.0.0", "false"}},
        {.name = "any other enable: only the flag", .iface = "eth3", .address = "10.0.0.1",
         .netmask = "255.0.0.0", .enable = 2,
         .keys = {"ha_if3", "ha_ip3", "ha_netmask3", "ha_if_enabled3"},
         .values = {"-", "10.0.3.9", "255.255.0.0", "false"}},
        {.name = "agent fails to stop", .iface = "eth6", .address = "10.0.6.1",
         .netmask = "255.255.255.0", .enable = 1, .stop = "1", .result = -1,
         .keys = {"ha_if6", "ha_ip6", "ha_netmask6", "ha_if_enabled6"},
         .values = {"eth6", "10.0.6.1", "255.255.255.0", "true"},
         .messages = {"HA crm unmanage IP", "Failed to stop ip", "Failed to restart ip."}},
        {.name = "not running", .iface = "eth6", .address = "10.0.6.1",
         .netmask = "255.255.255.0", .enable = 1, .running = false, .result = -1,
         .keys = {"ha_if6", "ha_ip6", "ha_netmask6", "ha_if_enabled6"},
         .values = {"-", "-", "-", "-"}, .restarted = false, .messages = {"ha not runnign"}},
        {.name = "unknown kind", .iface = "wlan6", .address = "10.0.6.1",
         .netmask = "255.255.255.0", .enable = 1, .result = -1,
         .keys = {"ha_if6", "ha_ip6", "ha_netmask6", "ha_if_enabled6"},
         .values = {"-", "-", "-", "-"}, .restarted = false,
         .messages = {"Failed to parse interface wlan6"}},
    };
    // Values that must never reach ha.conf.
    const std::vector<std::vector<const char *>> refused = {
        {"eth6", "10.0.6.256", "255.255.255.0"}, {"eth6", "10.0.6", "255.255.255.0"},
        {"eth6", "10.0.6.1\nha_if_main=\"x\"", "255.255.255.0"},
        {"eth6", "10.0.6.1", "255.0.255.0"},     {"eth6", "10.0.6.1", "0.255.255.255"},
        {"eth6", "10.0.6.1", ""},                {"ovs_bond123456789", "10.0.6.1", "255.0.0.0"},
    };
    // Copied into a vector so the refused values can be appended as further cases.
    std::vector<SetIfCase> all(std::begin(cases), std::end(cases));
    for (const auto &v : refused) {
        // Each refused value runs with the cluster running and an agent that would stop cleanly.
        // The refusal itself is what must keep all four keys absent and the agent unrun.
        all.push_back({.name = "refused", .iface = v[0], .address = v[1], .netmask = v[2],
                       .enable = 1, .result = -1,
                       .keys = {"ha_if6", "ha_ip6", "ha_netmask6", "ha_if_enabled6"},
                       .values = {"-", "-", "-", "-"}, .restarted = false,
                       .messages = {kEinval}});
    }
    for (const SetIfCase &c : all) {
        Fixture fx = Lay(c.running);
        // Scripts the IPaddr2 agent's stop step to answer with empty output and c.stop as its exit
        // status. stop is kept as text and parsed here.
        cl::ToolStep(fx, "IPaddr2", "stop", 1, cl::Reply("", std::stoi(c.stop)));
        // Copied whole so the sandboxed lambda captures the case by value.
        const SetIfCase k = c;
        const Result r = Sandbox(fx).Run([k] {
            cl::DaemonsUp();
            Sandbox::Note("result", std::to_string(HAConfSetIfInfo(k.iface, k.address, k.netmask,
                                                                   k.enable)));
            std::string values;
            // The four keys' values joined with "|", "-" for an absent key, in the same form as
            // the expected values below.
            for (const char *key : k.keys) values += ConfValue(key) + "|";
            Sandbox::Note("values", values);
            Sandbox::Note("main", ConfValue("ha_if_main"));
            return 0;
        });
        // Every refused case shares the name "refused", so the label adds the interface, address
        // and netmask to tell them apart.
        const std::string what = std::string(c.name) + " " + c.iface + " " + c.address + " " +
                                 c.netmask;
        ASSERT_TRUE(r.ok()) << what << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("result"), std::to_string(c.result)) << what;
        std::string values;
        for (const std::string &v : c.values) values += v + "|";
        EXPECT_EQ(r.notes.at("values"), values) << what;
        EXPECT_EQ(r.notes.at("main"), "bond0") << what;
        Args agent;
        // From the recorded tool calls, keeps only the agent's and takes each one's first
        // argument, its action.
        for (const Args &call : cl::Calls(r.File(cl::kCalls).content)) {
            if (call[0] == cl::kAgent) agent.push_back(call[1]);
        }
        // A restart is expected as stop then start. When stop exits non-zero the sequence ends
        // after stop. Cases without a restart expect no agent call at all.
        EXPECT_EQ(agent, c.restarted ? (c.stop == std::string("0") ? Args{"stop", "start"}
                                                                   : Args{"stop"})
                                     : Args{})
            << what;
        EXPECT_EQ(ha::test::Messages(r, LOG_NOTICE), c.messages) << what << "\n" << r.Describe();
    }
}

}  // namespace
