// Single values of the cluster configuration: ha.conf and its cache /tmp/.ha.conf laid down
// in the appliance sandbox, both compared whole after every call, with the lines logged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ha_internal.h"
#include "ha_test_support.hpp"
#include "vexo_seccomp.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"

namespace {

using ha::test::Message;
using ha::test::SetSentinel;
using ha::test::SlotCode;
using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

// The library's text for EINVAL, compared with logged messages.
const std::string kEinval = std::strerror(EINVAL);

// How /tmp/.ha.conf is laid down.
enum class Cache { Absent, File, Link, HardLink, Foreign, Fifo };

// One scenario's starting files. The defaults give no ha.conf, no cache, no host-name file and the
// system name "sys".
struct Setting {
    const char *haConf = nullptr;        // ha.conf; nullptr: absent
    Cache cache = Cache::Absent;
    const char *cacheContent = "";        // File, Foreign; Link: the root file it points to
    const char *hostnameFile = nullptr;   // /tmp/.ha.hostname.original
    const char *hostname = "sys";         // the system host name
};

// Lays the lock directory, the default info file and whatever the Setting asks for. It then
// collects ha.conf, the cache and both possible link targets so their state can be checked after
// the run.
Fixture Lay(const Setting &s) {
    Fixture fx;
    fx.hostname = s.hostname;
    fx.Dir("/run/vexosdk/lock");
    // Present in every scenario, always with support_ha="no".
    fx.File(SZF_HA_DEFAULT_INFO, "support_ha=\"no\"\n");
    if (s.haConf != nullptr) fx.File(SZF_HA_CONF, s.haConf);
    if (s.hostnameFile != nullptr) fx.File(SZF_HA_HOSTNAME_ORIGINAL_TMP, s.hostnameFile);
    switch (s.cache) {
        case Cache::Absent: break;
        case Cache::File: fx.File(SZF_HA_CONF_CACHE, s.cacheContent); break;
        // Owned by uid and gid 1000 rather than root, which CacheState reports as "foreign:".
        case Cache::Foreign: fx.File(SZF_HA_CONF_CACHE, s.cacheContent, 0644, 1000, 1000); break;
        // A symbolic link at the cache's name leading to a root-only file outside /tmp.
        case Cache::Link:
            fx.File("/root-file", s.cacheContent, 0600);
            fx.Link(SZF_HA_CONF_CACHE, "/root-file");
            break;
        // A hard link must lie on the target's filesystem, so its target is put in /tmp itself. It
        // is made in prepare with link(2), after the target file exists.
        case Cache::HardLink:
            fx.File("/tmp/root-file", s.cacheContent, 0600);
            fx.prepare = [] {
                if (::link("/tmp/root-file", SZF_HA_CONF_CACHE) != 0) throw std::runtime_error("link");
            };
            break;
        case Cache::Fifo:
            // mkfifo at the cache's name. A reader that opened it would block, so any case here
            // that completes shows the getter did not open it.
            fx.prepare = [] {
                if (::mkfifo(SZF_HA_CONF_CACHE, 0644) != 0) throw std::runtime_error("mkfifo");
            };
            break;
    }
    // Link targets are collected even when not laid; they then come back as missing.
    fx.Collect(SZF_HA_CONF).Collect(SZF_HA_CONF_CACHE).Collect("/root-file").Collect("/tmp/root-file");
    return fx;
}

// A root file a link planted at the cache's name points to is never written.
void ExpectPlantedTargetKept(const Setting &s, const Result &r, const char *name) {
    if (s.cache == Cache::Link || s.cache == Cache::HardLink) {
        const FileState &f = r.File(s.cache == Cache::Link ? "/root-file" : "/tmp/root-file");
        EXPECT_EQ(f.content, s.cacheContent) << name;
        EXPECT_EQ(f.mode & 07777, 0600u) << name;
    }
}

// The cache as a test names it: "-" absent, "link", "foreign:" + content, "fifo", or the
// content of root's regular file.
std::string CacheState(const Result &r) {
    // A regular file of uid 0 is reported by its bare content, and one of any other owner with
    // "foreign:" in front.
    const FileState &f = r.File(SZF_HA_CONF_CACHE);
    switch (f.type) {
        case FileState::Missing: return "-";
        case FileState::Symlink: return "link";
        case FileState::Regular: return f.uid == 0 ? f.content : "foreign:" + f.content;
        // Every type other than missing, symbolic link or regular file is reported as "fifo".
        default: return "fifo";
    }
}

// The buffer after a call: its text when terminated within size, else the size bytes, a
// bar and the byte after them (a field filled without terminator).
std::string Delivered(const char *buffer, int size) {
    const void *end = std::memchr(buffer, '\0', static_cast<size_t>(size));
    if (end != nullptr) return std::string(buffer);
    // Example: 31 'c' bytes with no terminator, followed by the 'x' of the memset fill, give 31
    // 'c', "|x".
    return std::string(buffer, static_cast<size_t>(size)) + "|" + buffer[size];
}

// type, index and size are passed to HAConfGet unchanged. setting lays the files first.
struct GetCase {
    const char *name;
    Setting setting;
    int type, index, size;
    const char *expected;    // "rc value" (Delivered); "-1" when the buffer stays untouched
    const char *cacheAfter;  // CacheState afterwards
    std::vector<std::string> logged;  // the texts logged, in order
};

// A value 1024 characters long. Reading it fails with ENOBUFS and leaves no cache.
const std::string kLong(1024, 'v');
const std::string kHaConfWithLong = "ha_sn=\"" + kLong + "\"\n";
const std::string k31(31, 'c');
const std::string kCustom31 = "ha_sn_custom=\"" + k31 + "\"\n";
const std::string kCustom31Cached = "ha_sn_custom=\"" + k31 + "\"\n";
// A 31-byte buffer filled by the 31-character value: no terminator is written, so Delivered adds
// the bar and the 'x' that follows.
const std::string kCustom31Unterminated = "0 " + k31 + "|x";
const std::string kCustom31Whole = "0 " + k31;
// Both nodes' DRBD addresses and slot-5 MACs. On host0, named by the host-name file, type 41 reads
// drbd_ip0 and type 48 reads the peer's mac1_5. On node2, named by the system name, they read
// drbd_ip1 and mac0_5. Either way the cache also gains host0's line, read while deciding which
// host this is.
constexpr char kHosts[] =
    "host0=\"host0\"\nhost1=\"node2\"\ndrbd_ip0=\"10.0.0.1\"\ndrbd_ip1=\"10.0.0.2\"\n"
    "mac0_5=\"00:11:22:33:44:00\"\nmac1_5=\"00:11:22:33:44:01\"\n";

TEST(HAConfGet, ReadsThroughTheCache) {
    VEXO_REQUIRE_SANDBOX();
    // corosync_key, type 12, is never put in the cache nor read from it. A miss creates the cache
    // or appends to it with the line quoted, and a hit is answered from the cache even when
    // ha.conf differs, "OLD" against "NEW". A size of 4 cuts "SN12345" to "SN1" plus terminator.
    // Type 30 appends the slot, "ha_if11". Slot 12 and -1 are refused, while type 7's slot is
    // ignored. Refusals leave no cache.
    const GetCase cases[] = {
        {"corosync key is never cached", {.haConf = "corosync_key=\"k1\"\n"}, 12, 0, 64,
         "0 k1", "-", {}},
        {"corosync key is not read from the cache",
         {.haConf = "corosync_key=\"k1\"\n", .cache = Cache::File, .cacheContent = "corosync_key=old\n"},
         12, 0, 64, "0 k1", "corosync_key=old\n", {}},
        {"a miss creates the cache with one quoted line", {.haConf = "a=1\nha_sn=\"SN1\"\n"}, 13,
         0, 36, "0 SN1", "ha_sn=\"SN1\"\n", {}},
        {"a hit is answered from the cache",
         {.haConf = "ha_sn=\"NEW\"\n", .cache = Cache::File, .cacheContent = "ha_sn=OLD\n"}, 13, 0,
         36, "0 OLD", "ha_sn=OLD\n", {}},
        {"a key the cache lacks is appended to it",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::File, .cacheContent = "host0=a\n"}, 13, 0,
         36, "0 SN1", "host0=a\nha_sn=\"SN1\"\n", {}},
        {"absent from both", {.haConf = "a=1\n"}, 13, 0, 36, "-1", "-", {}},
        {"no ha.conf", {}, 13, 0, 36, "-1", "-", {}},
        {"cut to the buffer", {.haConf = "ha_sn=\"SN12345\"\n"}, 13, 0, 4, "0 SN1", "ha_sn=\"SN12345\"\n", {}},
        {"per-interface key with its slot", {.haConf = "ha_if11=\"eth3\"\n"}, 30, 11, 64, "0 eth3",
         "ha_if11=\"eth3\"\n", {}},
        {"slot 12 is outside the table", {.haConf = "ha_if12=\"eth3\"\n"}, 30, 12, 64, "-1", "-",
         {kEinval, "Failed to get the key of conf type 30, idx 12"}},
        {"negative slot", {.haConf = "ha_if0=\"eth3\"\n"}, 30, -1, 64, "-1", "-",
         {kEinval, "Failed to get the key of conf type 30, idx -1"}},
        {"the slot of a plain key is ignored", {.haConf = "host0=\"h0\"\n"}, 7, 12, 64, "0 h0",
         "host0=\"h0\"\n", {}},
        {"type 49", {.haConf = "host0=\"h0\"\n"}, 49, 0, 64, "-1", "-",
         {kEinval, "Failed to map conf type 49 to real conf type"}},
        {"negative type", {.haConf = "drbd_if=\"eth0\"\n"}, -1, 0, 64, "-1", "-",
         {kEinval, "Failed to map conf type -1 to real conf type"}},
        {"size 0", {.haConf = "host0=\"h0\"\n"}, 7, 0, 0, "-1", "-", {kEinval}},
        {"a value of 1024 characters cannot be read", {.haConf = kHaConfWithLong.c_str()}, 13, 0,
         36, "-1", "-", {std::strerror(ENOBUFS)}},
        {"custom serial number fills 31 bytes without terminator",
         {.haConf = kCustom31.c_str()}, 14, 0, 31, kCustom31Unterminated.c_str(),
         kCustom31Cached.c_str(), {}},
        {"custom serial number whole in 36 bytes", {.haConf = kCustom31.c_str()}, 14, 0, 36,
         kCustom31Whole.c_str(), kCustom31Cached.c_str(), {}},
        {"short custom serial number in 31 bytes is terminated",
         {.haConf = "ha_sn_custom=\"C7\"\n"}, 14, 0, 31, "0 C7", "ha_sn_custom=\"C7\"\n", {}},
        // This machine is host0 by its host-name file, whose line end is no part of the name.
        {"local DRBD address on host0", {.haConf = kHosts, .hostnameFile = "host0\n"}, 41, 0, 64,
         "0 10.0.0.1", "host0=\"host0\"\ndrbd_ip0=\"10.0.0.1\"\n", {}},
        {"remote MAC family on host0", {.haConf = kHosts, .hostnameFile = "host0\n"}, 48, 5, 64,
         "0 00:11:22:33:44:01", "host0=\"host0\"\nmac1_5=\"00:11:22:33:44:01\"\n", {}},
        {"local DRBD address on the other node", {.haConf = kHosts, .hostname = "node2"}, 41, 0,
         64, "0 10.0.0.2", "host0=\"host0\"\ndrbd_ip1=\"10.0.0.2\"\n", {}},
        {"remote MAC family on the other node", {.haConf = kHosts, .hostname = "node2"}, 48, 5,
         64, "0 00:11:22:33:44:00", "host0=\"host0\"\nmac0_5=\"00:11:22:33:44:00\"\n", {}},
        {"host direction unknown", {.haConf = "drbd_ip0=\"10.0.0.1\"\n"}, 41, 0, 64, "-1", "-",
         {"Failed to get conf host0", "Failed to get host direction",
          "Failed to map virtual conf type 41 to real conf type",
          "Failed to map conf type 41 to real conf type"}},
        // Only root's own regular file in /tmp counts as the cache; nothing else is read,
        // written or opened: it is removed and root's cache made in its place.
        {"a link at the cache's name",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::Link, .cacheContent = "ha_sn=EVIL\n"}, 13,
         0, 36, "0 SN1", "ha_sn=\"SN1\"\n", {}},
        {"a hard link at the cache's name",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::HardLink, .cacheContent = "ha_sn=EVIL\n"},
         13, 0, 36, "0 SN1", "ha_sn=\"SN1\"\n", {}},
        {"another user's file at the cache's name",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::Foreign, .cacheContent = "ha_sn=EVIL\n"},
         13, 0, 36, "0 SN1", "ha_sn=\"SN1\"\n", {}},
        {"a FIFO at the cache's name", {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::Fifo}, 13, 0,
         36, "0 SN1", "ha_sn=\"SN1\"\n", {}},
    };
    for (const GetCase &c : cases) {
        const Result r = Sandbox(Lay(c.setting)).Run([&c] {
            // 1100 bytes of 'x', so both an unwritten buffer and a missing terminator can be seen.
            char buffer[1100];
            std::memset(buffer, 'x', sizeof buffer);
            const int rc = HAConfGet(c.type, c.index, buffer, c.size);
            // Two leading 'x' bytes after -1 mean the call wrote nothing. A failure that did write
            // still shows its bytes.
            const bool untouched = buffer[0] == 'x' && buffer[1] == 'x';
            Sandbox::Note("got", rc == -1 && untouched ? "-1"
                                 : std::to_string(rc) + " " + Delivered(buffer, c.size));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("got"), c.expected) << c.name;
        EXPECT_EQ(CacheState(r), c.cacheAfter) << c.name;
        ExpectPlantedTargetKept(c.setting, r, c.name);
        // A get never changes ha.conf. When it is absent, its collected content is "".
        EXPECT_EQ(r.File(SZF_HA_CONF).content, c.setting.haConf ? c.setting.haConf : "") << c.name;
        // Each logged line must be an error. Its text starts with "[HA-ERROR] conf:", and
        // Message's form of it must match the expected text in order.
        ASSERT_EQ(r.log.size(), c.logged.size()) << c.name << "\n" << r.Describe();
        for (std::size_t i = 0; i < c.logged.size(); ++i) {
            EXPECT_EQ(r.log[i].priority, LOG_ERR) << c.name;
            EXPECT_EQ(Message(r.log[i]), c.logged[i]) << c.name;
            EXPECT_EQ(r.log[i].text.rfind("[HA-ERROR] conf:", 0), 0u) << r.log[i].text;
        }
    }
}

// rc is HAConfSet's expected result. haConfAfter and cacheAfter are the two files afterwards, the
// cache in CacheState's form.
struct SetCase {
    const char *name;
    Setting setting;
    int type, index;
    const char *value;
    int rc;
    const char *haConfAfter;
    const char *cacheAfter;
    std::vector<std::string> logged;
};

TEST(HAConfSet, WritesHaConfAndTheCache) {
    VEXO_REQUIRE_SANDBOX();
    // A set rewrites only the key's line in ha.conf, keeping comments and other lines, and puts
    // the line quoted in the cache. Type 44 on host0 writes host1. corosync_key leaves the cache
    // alone. A line end or carriage return, a null value, type -5 or slot 12 is refused, leaving
    // both files as they were. When ha.conf cannot be rewritten, the cache drops the key, here
    // leaving it empty. Anything but root's own file at the cache's name is replaced by root's
    // cache.
    const SetCase cases[] = {
        {"replaced in both",
         {.haConf = "# c\nha_sn=\"SN1\"\nother=1\n", .cache = Cache::File,
          .cacheContent = "host0=h\nha_sn=SN1\n"},
         13, 0, "SN9", 0, "# c\nha_sn=\"SN9\"\nother=1\n", "host0=h\nha_sn=\"SN9\"\n", {}},
        {"a new cache holds the one quoted line", {.haConf = "a=1\n"}, 13, 0, "SN9", 0,
         "a=1\nha_sn=\"SN9\"\n", "ha_sn=\"SN9\"\n", {}},
        {"remote host name on host0, blank",
         {.haConf = "host0=\"host0\"\nhost1=\"node2\"\n", .hostnameFile = "host0\n"}, 44, 0, "", 0,
         "host0=\"host0\"\nhost1=\"\"\n", "host0=\"host0\"\nhost1=\"\"\n", {}},
        {"per-interface key", {.haConf = "ha_if3=\"eth1\"\n"}, 30, 3, "eth3", 0,
         "ha_if3=\"eth3\"\n", "ha_if3=\"eth3\"\n", {}},
        {"corosync key only in ha.conf",
         {.haConf = "corosync_key=\"a\"\n", .cache = Cache::File, .cacheContent = "x=1\n"}, 12, 0,
         "b", 0, "corosync_key=\"b\"\n", "x=1\n", {}},
        {"a line end in the value is refused",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::File, .cacheContent = "ha_sn=SN1\n"}, 13,
         0, "SN2\nhost0=evil", -1, "ha_sn=\"SN1\"\n", "ha_sn=SN1\n", {kEinval}},
        {"a carriage return too", {.haConf = "ha_sn=\"SN1\"\n"}, 13, 0, "SN2\r", -1,
         "ha_sn=\"SN1\"\n", "-", {kEinval}},
        {"no value", {.haConf = "ha_sn=\"SN1\"\n"}, 13, 0, nullptr, -1, "ha_sn=\"SN1\"\n", "-",
         {kEinval}},
        {"negative type", {.haConf = "ha_sn=\"SN1\"\n"}, -5, 0, "v", -1, "ha_sn=\"SN1\"\n", "-",
         {kEinval, "Failed to map conf type -5 to real conf type"}},
        {"slot 12", {.haConf = "ha_sn=\"SN1\"\n"}, 38, 12, "v", -1, "ha_sn=\"SN1\"\n", "-",
         {kEinval, "Failed to get the key of conf type 38, idx 12"}},
        {"ha.conf that cannot be rewritten: the cache forgets the key",
         {.haConf = nullptr, .cache = Cache::File, .cacheContent = "ha_sn=SN1\n"}, 13, 0, "v",
         -1, "", "", {"Failed to set key: ha_sn"}},
        // Anything but root's own file at the cache's name is no cache: root's is made.
        {"another user's file at the cache's name",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::Foreign, .cacheContent = "ha_sn=SN1\n"},
         13, 0, "SN2", 0, "ha_sn=\"SN2\"\n", "ha_sn=\"SN2\"\n", {}},
        {"a link at the cache's name",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::Link, .cacheContent = "ha_sn=SN1\n"},
         13, 0, "SN2", 0, "ha_sn=\"SN2\"\n", "ha_sn=\"SN2\"\n", {}},
        {"a hard link at the cache's name",
         {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::HardLink, .cacheContent = "ha_sn=SN1\n"},
         13, 0, "SN2", 0, "ha_sn=\"SN2\"\n", "ha_sn=\"SN2\"\n", {}},
        {"a FIFO at the cache's name", {.haConf = "ha_sn=\"SN1\"\n", .cache = Cache::Fifo}, 13, 0,
         "SN2", 0, "ha_sn=\"SN2\"\n", "ha_sn=\"SN2\"\n", {}},
    };
    for (const SetCase &c : cases) {
        Fixture fx = Lay(c.setting);
        // A directory at ha.conf's path makes the rewrite fail. Its collected content is "", which
        // is the expected haConfAfter.
        if (c.setting.haConf == nullptr) fx.Dir(SZF_HA_CONF);  // a directory in its place
        // Exit codes cannot be negative, so the result is shifted by one: -1 exits 0 and 0 exits
        // 1.
        const Result r = Sandbox(fx).Run([&c] { return HAConfSet(c.type, c.index, c.value) + 1; });
        ASSERT_EQ(r.exit_code(), c.rc + 1) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.File(SZF_HA_CONF).content, c.haConfAfter) << c.name;
        EXPECT_EQ(CacheState(r), c.cacheAfter) << c.name;
        ExpectPlantedTargetKept(c.setting, r, c.name);
        // The mode is checked only where a root-owned cache is expected and matched. "-" means
        // absent, and a leading 'f' means "foreign:" or "fifo". Skipping unmatched contents keeps
        // a mode report from piling onto a failure already reported.
        if (c.cacheAfter[0] != '-' && CacheState(r) == c.cacheAfter && c.cacheAfter[0] != 'f') {
            EXPECT_EQ(r.File(SZF_HA_CONF_CACHE).mode & 07777, 0644u) << c.name;
        }
        ASSERT_EQ(r.log.size(), c.logged.size()) << c.name << "\n" << r.Describe();
        for (std::size_t i = 0; i < c.logged.size(); ++i) {
            EXPECT_EQ(Message(r.log[i]), c.logged[i]) << c.name;
        }
    }
}

// A /tmp that is full: the cache cannot follow ha.conf, and must then not answer with the
// old value. freePages: pages left free for the cache's rewrite.
Fixture FullTmp(const std::string &cache, int freePages) {
    Fixture fx;
    fx.File(SZF_HA_CONF, "ha_sn=\"OLD\"\n");
    // /tmp becomes its own small tmpfs, so filling it affects only this scenario.
    fx.Mount("vexo-tmp", "/tmp", "tmpfs", 0, "size=64k,mode=1777");
    // The cache is written first. The filler then takes page after page until a write comes up
    // short, and is truncated to give back exactly freePages pages; 0 gives back nothing.
    fx.prepare = [cache, freePages] {
        if (!vexo::test::WriteFile(SZF_HA_CONF_CACHE, cache)) throw std::runtime_error("cache");
        const int fd = ::open("/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string page(4096, 'f');
        off_t size = 0;
        while (::write(fd, page.data(), page.size()) == 4096) size += 4096;
        if (::ftruncate(fd, size - 4096 * freePages) != 0) throw std::runtime_error("truncate");
        ::close(fd);
    };
    fx.Collect(SZF_HA_CONF).Collect(SZF_HA_CONF_CACHE);
    return fx;
}

TEST(HAConfSet, ACacheThatCannotFollowForgetsTheOldValue) {
    VEXO_REQUIRE_SANDBOX();
    // The pad line is 4005 bytes. The starting cache, "ha_sn=OLD\n" plus pad, is 4015 bytes, one
    // page. Written with the 200-character value, the key's line is 209 bytes and the cache 4214,
    // which needs two pages.
    const std::string pad = "pad=" + std::string(4000, 'p') + "\n";
    const std::string value(200, 'N');
    struct Case {
        const char *name;
        int freePages;
        std::string cacheAfter;
    };
    // One free page holds a rewrite without the key, 4005 bytes, but not with it. With none free
    // the cache is removed. Its page is freed by that, and the read's 209-byte fill then fits.
    const Case cases[] = {
        // Room for the cache without the key, not for it with the longer value.
        {"the key is dropped from the cache", 1, pad},
        // Then the read makes a new one.
        {"no room at all: the cache is removed", 0, "ha_sn=\"" + value + "\"\n"},
    };
    for (const Case &c : cases) {
        // Exit codes 10 and 11 tell which step broke. The set must fail because the cache could
        // not follow, yet ha.conf takes the new value, and the read must not give "OLD".
        const Result r = Sandbox(FullTmp("ha_sn=OLD\n" + pad, c.freePages)).Run([&value] {
            if (HAConfSet(HA_CONF_HA_SN, 0, value.c_str()) != -1) return 10;
            char buffer[HA_CONF_VALUE_BYTES] = {};
            if (HAConfGet(HA_CONF_HA_SN, 0, buffer, sizeof buffer) != 0) return 11;
            Sandbox::Note("read", buffer);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.File(SZF_HA_CONF).content, "ha_sn=\"" + value + "\"\n") << c.name;
        EXPECT_EQ(CacheState(r), c.cacheAfter) << c.name;
        EXPECT_EQ(r.notes.at("read"), value) << c.name;
        EXPECT_TRUE(r.Logged("Failed to set key: ha_sn", LOG_ERR)) << c.name << r.Describe();
    }
}

// Rounds of two processes started together on the configuration, with no pause anywhere:
// before each round the parent lays ha.conf and the cache down, releases both workers at
// once, waits for both and checks what they left.
constexpr int kRaceRounds = 2000;

// Lives in a shared anonymous mapping, so the forked workers and the parent all see the same two
// atomics.
struct RaceBoard {
    std::atomic<int> go;    // the round released, counting from 1; -1: stop
    std::atomic<int> done;  // workers finished with the round
};

// Worker 0 starts round r (r % 64) microseconds after worker 1, spinning: the rounds sweep
// the one across the other's steps.
void Skew(int round) {
    // A busy wait, because a sleep could not resolve single microseconds. Round 65 gives a 1 µs
    // lead, round 127 gives 63.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 64);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Runs worker(0, round) and worker(1, round) in two processes for every round, check(round)
// in this one after both; the number of rounds check found wrong.
int RaceRounds(int rounds, const std::function<void(int)> &lay,
               const std::function<void(int, int)> &worker, const std::function<bool(int)> &check) {
    // MAP_SHARED | MAP_ANONYMOUS memory stays shared across fork, unlike ordinary memory, which
    // each child would get a copy of.
    void *mem = ::mmap(nullptr, sizeof(RaceBoard), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::runtime_error("mmap");
    // Constructed in place with both counters zero, so the workers wait until the parent releases
    // round 1.
    auto *board = new (mem) RaceBoard{};
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
        pids[w] = ::fork();
        // Each child loops over rounds until go becomes -1. _exit ends it without running the
        // parent's exit handlers or destructors it inherited.
        if (pids[w] == 0) {
            for (int round = 1;; ++round) {
                // A worker spins until go names its round. The parent does not release round r+1
                // until both have counted round r, so no round is skipped.
                int go;
                while ((go = board->go.load()) != round && go != -1) ::sched_yield();
                if (go == -1) ::_exit(0);
                if (w == 0) Skew(round);
                worker(w, round);
                board->done.fetch_add(1);
            }
        }
        if (pids[w] < 0) throw std::runtime_error("fork");
    }
    int wrong = 0;
    for (int round = 1; round <= rounds; ++round) {
        // lay runs while both workers spin. done is cleared before go changes, so the new round's
        // count starts from zero.
        lay(round);
        board->done.store(0);
        board->go.store(round);
        while (board->done.load() != 2) ::sched_yield();
        // check runs only after both workers are done, so it sees what they left.
        if (!check(round)) ++wrong;
    }
    // -1 sends both workers to _exit, and waitpid reaps them before the mapping is freed.
    board->go.store(-1);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    ::munmap(mem, sizeof(RaceBoard));
    return wrong;
}

// A file's value of a key, "-" when it lacks it.
std::string ValueIn(const char *path, const char *key) {
    // The same lookup as ConfValue, for any file path. "-" covers both an absent key and a failed
    // read.
    char value[HA_CONF_VALUE_BYTES] = {};
    return HAConfFileValueGet(path, key, value) == 1 ? value : "-";
}

// The value of slot 0 read through HAConfGet, with its cache; "-" on any non-zero result.
std::string Got(int type) {
    char value[HA_CONF_VALUE_BYTES] = {};
    return HAConfGet(type, 0, value, sizeof value) == 0 ? value : "-";
}

// The cache laid down for a round: absent in even rounds, holding other keys in odd ones.
void LayCache(int round, const std::string &content) {
    ::unlink(SZF_HA_CONF_CACHE);
    // The cache name is unlinked first, removing whatever the last round left. Odd rounds then
    // write a cache holding other keys, so the key must be appended. Even rounds leave none, so it
    // must be created.
    if (round % 2 == 1 && !vexo::test::WriteFile(SZF_HA_CONF_CACHE, content)) {
        throw std::runtime_error("cache");
    }
}

// A value reads the same from ha.conf and, the second time, from the cache it was copied
// into: blanks and quotes at its ends included.
TEST(HAConfGet, TheCacheKeepsTheValueAsItIs) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *line;  // in ha.conf
        const char *value;
    };
    // Blanks at both ends, quotes inside the outer pair, an empty value and an unquoted value with
    // a blank. Only one pair of outer quotes is taken off: ha_sn=""SN"" gives "SN" quoted.
    const Case cases[] = {
        {"ha_sn=\" SN 1 \"\n", " SN 1 "},
        {"ha_sn=\"\"SN\"\"\n", "\"SN\""},
        {"ha_sn=\"\"\n", ""},
        {"ha_sn=SN 2\n", "SN 2"},
    };
    for (const Case &c : cases) {
        const Result r = Sandbox(Lay({.haConf = c.line})).Run([] {
            // The first read fills the cache from ha.conf. The second must give the same text back
            // from the cache.
            for (const char *when : {"first", "cached"}) {
                char buffer[64] = {};
                if (HAConfGet(HA_CONF_HA_SN, 0, buffer, sizeof buffer) != 0) return 10;
                Sandbox::Note(when, std::string("[") + buffer + "]");
            }
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.line << r.Describe();
        EXPECT_EQ(r.notes.at("first"), std::string("[") + c.value + "]") << c.line;
        EXPECT_EQ(r.notes.at("cached"), std::string("[") + c.value + "]") << c.line;
        // The cache must exist afterwards, so the second read had a cache to answer from.
        EXPECT_NE(CacheState(r), "-") << c.line;
    }
}

// ha.conf's rewrite reports failure after its rename (the directory cannot be synced): the
// set fails, and the cache no longer answers with the value from before.
TEST(HAConfSet, AFailedWriteForgetsTheKey) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(Lay({.haConf = "ha_sn=\"OLD\"\n", .cache = Cache::File,
                                  .cacheContent = "host0=h0\nha_sn=OLD\n"}))
                         .Run([] {
                             // Only openat calls that pass O_DIRECTORY fail, with EIO. The rewrite
                             // of ha.conf goes through, but the directory open after it fails. The
                             // result is shifted by one so -1 stays a valid exit code.
                             const int rc = vexo::test::RunWithFailingSyscalls(
                                 {{SYS_openat, 2, O_DIRECTORY}}, EIO,
                                 [] { return HAConfSet(HA_CONF_HA_SN, 0, "NEW") + 1; });
                             // kFilterUnavailable is passed through as the exit code so the test
                             // can skip.
                             if (rc == vexo::test::kFilterUnavailable) return rc;
                             Sandbox::Note("set", std::to_string(rc - 1));
                             Sandbox::Note("cached", ValueIn(SZF_HA_CONF_CACHE, "ha_sn"));
                             Sandbox::Note("read", Got(HA_CONF_HA_SN));
                             return 0;
                         });
    if (r.exit_code() == vexo::test::kFilterUnavailable) {
        GTEST_SKIP() << "seccomp filters cannot be installed here (qemu-user)";
    }
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("set"), "-1");
    // ha.conf holds "NEW" even though the set reports -1.
    EXPECT_EQ(r.File(SZF_HA_CONF).content, "ha_sn=\"NEW\"\n");
    // The cache may lack the key or hold "NEW", but never "OLD". The read below must come back
    // "NEW" either way.
    EXPECT_NE(r.notes.at("cached"), "OLD");
    EXPECT_EQ(r.notes.at("read"), "NEW");
    EXPECT_TRUE(r.Logged("Failed to set key: ha_sn", LOG_ERR)) << r.Describe();
}

// A reader filling the cache while a setter writes the same key: afterwards every read
// gives the new value, and the cache never holds the old one.
TEST(HAConfRace, AFillNeverWritesAnOldValueBack) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx = Lay({.haConf = "ha_sn=\"OLD\"\n"});
    const Result r = Sandbox(fx).Run([] {
        // Each round lays ha.conf as OLD<round>, so an old value written back is told apart from
        // any other round's. Worker 0 reads, filling the cache, while worker 1 sets NEW<round>.
        const int stale = RaceRounds(
            kRaceRounds,
            [](int round) {
                vexo::test::WriteFile(SZF_HA_CONF, "ha_sn=\"OLD" + std::to_string(round) + "\"\n");
                LayCache(round, "host0=h0\n");
            },
            [](int w, int round) {
                if (w == 0) {
                    (void)Got(HA_CONF_HA_SN);
                } else {
                    (void)HAConfSet(HA_CONF_HA_SN, 0, ("NEW" + std::to_string(round)).c_str());
                }
            },
            [](int round) {
                // A round is stale when ha.conf lacks NEW<round>, when the cache holds any other
                // value for the key, or when a read afterwards does not answer NEW<round>.
                const std::string now = "NEW" + std::to_string(round);
                const std::string cached = ValueIn(SZF_HA_CONF_CACHE, "ha_sn");
                return ValueIn(SZF_HA_CONF, "ha_sn") == now && (cached == "-" || cached == now) &&
                       Got(HA_CONF_HA_SN) == now;
            });
        Sandbox::Note("stale", std::to_string(stale));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("stale"), "0") << "rounds with a stale read, of " << kRaceRounds;
}

// Two setters of different keys: ha.conf keeps both values, and the cache agrees with it;
// also when another user's file stands at the lock's name at the start of every round, so
// that both setters arrive to take the name back at once.
TEST(HAConfRace, TwoSettersLoseNothing) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        int rounds;
        bool plantAtTheLock;
    };
    // The planted lock runs 500 rounds; without it the full 2000 run.
    const Case cases[] = {{"nothing at the lock's name", kRaceRounds, false},
                          {"another user's file at the lock's name", 500, true}};
    for (const Case &c : cases) {
        Fixture fx = Lay({.haConf = "ha_sn=\"SN\"\nha_model=\"MO\"\n"});
        // Copied so the sandboxed lambda captures plain values.
        const bool plant = c.plantAtTheLock;
        const int rounds = c.rounds;
        const Result r = Sandbox(fx).Run([plant, rounds] {
            int lost = 0;
            const int wrong = RaceRounds(
                rounds,
                [plant](int round) {
                    vexo::test::WriteFile(SZF_HA_CONF, "ha_sn=\"SN\"\nha_model=\"MO\"\n");
                    LayCache(round, "ha_sn=SN\nha_model=MO\n");
                    if (plant) {
                        ::unlink(SZF_HA_CONF_LOCK);
                        // Removed and remade each round as a file of uid and gid 65534. Both
                        // setters meet it at the start of every round.
                        if (!vexo::test::WriteFile(SZF_HA_CONF_LOCK, "x\n") ||
                            ::chown(SZF_HA_CONF_LOCK, 65534, 65534) != 0) {
                            throw std::runtime_error("plant");
                        }
                    }
                },
                [](int w, int round) {
                    // Worker 0 sets ha_sn to SN<round> and worker 1 sets ha_model to MO<round>:
                    // different keys of the same file. A lost update shows as that key's starting
                    // value "SN" or "MO".
                    const std::string value = std::to_string(round);
                    (void)HAConfSet(w == 0 ? HA_CONF_HA_SN : HA_CONF_HA_MODEL, 0,
                                    ((w == 0 ? "SN" : "MO") + value).c_str());
                },
                [&lost](int round) {
                    // lost counts rounds whose ha.conf lacks either new value. Such a round also
                    // fails the read check, so it counts in wrong as well.
                    const std::string sn = "SN" + std::to_string(round);
                    const std::string mo = "MO" + std::to_string(round);
                    if (ValueIn(SZF_HA_CONF, "ha_sn") != sn ||
                        ValueIn(SZF_HA_CONF, "ha_model") != mo) {
                        ++lost;
                    }
                    const std::string cachedSn = ValueIn(SZF_HA_CONF_CACHE, "ha_sn");
                    const std::string cachedMo = ValueIn(SZF_HA_CONF_CACHE, "ha_model");
                    // For each key the cache either lacks it or agrees with ha.conf, and reads
                    // afterwards answer both new values.
                    return (cachedSn == "-" || cachedSn == ValueIn(SZF_HA_CONF, "ha_sn")) &&
                           (cachedMo == "-" || cachedMo == ValueIn(SZF_HA_CONF, "ha_model")) &&
                           Got(HA_CONF_HA_SN) == sn && Got(HA_CONF_HA_MODEL) == mo;
                });
            Sandbox::Note("lost", std::to_string(lost));
            Sandbox::Note("wrong", std::to_string(wrong));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("lost"), "0")
            << c.name << ": rounds that lost a value from ha.conf, of " << c.rounds;
        EXPECT_EQ(r.notes.at("wrong"), "0")
            << c.name << ": rounds whose cache or reads disagreed with the values set, of "
            << c.rounds;
    }
}

// Root's whole-file writes keep removing the cache and reads keep filling it again, while
// another user puts a cache of their own at the name whenever it is free: a read never
// answers with their value.
TEST(HAConfRace, AReadNeverAnswersFromAPlantedCache) {
    VEXO_REQUIRE_SANDBOX();
    // The number of reads of ha_sn checked while the plant comes and goes.
    constexpr int kReads = 100000;
    Fixture fx = Lay({.haConf = "ha_sn=\"SN\"\nha_model=\"MO\"\n"});
    const Result r = Sandbox(fx).Run([] {
        // The first action reads ha_model, which only fills the cache. The check reads ha_sn and
        // passes only on ha.conf's "SN", never "PLANTED".
        const int wrong = ha::test::ReadsWhileAPlantComesAndGoes(
            SZF_HA_CONF_CACHE, "ha_sn=PLANTED\nha_model=PLANTED\n",
            [] { (void)Got(HA_CONF_HA_MODEL); }, [] { return Got(HA_CONF_HA_SN) == "SN"; },
            kReads);
        Sandbox::Note("wrong", std::to_string(wrong));
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("wrong"), "0") << "reads not answered SN, of " << kReads;
}

// Whatever stands at the lock's name is never followed or written: the set and the fill
// work, what a link or hard link leads to is unchanged, and root's own lock file is there
// afterwards.
TEST(HAConfLock, ThingsAtTheLocksName) {
    VEXO_REQUIRE_SANDBOX();
    // What stands at the lock's name: nothing, a symbolic link, a hard link, another user's file,
    // a FIFO or a directory.
    enum class Plant { None, Link, HardLink, Foreign, Fifo, Directory };
    const Plant plants[] = {Plant::None, Plant::Link, Plant::HardLink, Plant::Foreign,
                            Plant::Fifo, Plant::Directory};
    for (const Plant plant : plants) {
        Fixture fx = Lay({.haConf = "ha_sn=\"OLD\"\nha_model=\"M\"\n"});
        // The target of the link and the hard link. Its content "precious" must survive every
        // case.
        fx.File("/run/root-file", "precious\n", 0600);
        switch (plant) {
            case Plant::None: break;
            case Plant::Link: fx.Link(SZF_HA_CONF_LOCK, "/run/root-file"); break;
            // Mode 0666 and uid 65534: writable by anyone and not root's.
            case Plant::Foreign: fx.File(SZF_HA_CONF_LOCK, "x\n", 0666, 65534, 65534); break;
            case Plant::Directory: fx.Dir(SZF_HA_CONF_LOCK); break;
            case Plant::HardLink:
            case Plant::Fifo:
                // A hard link and a FIFO are made in prepare with link(2) and mkfifo. A FIFO would
                // block a writer that opened it.
                fx.prepare = [plant] {
                    const int rc = plant == Plant::Fifo ? ::mkfifo(SZF_HA_CONF_LOCK, 0600)
                                                        : ::link("/run/root-file", SZF_HA_CONF_LOCK);
                    if (rc != 0) throw std::runtime_error("plant");
                };
                break;
        }
        fx.Collect(SZF_HA_CONF_LOCK).Collect("/run/root-file");
        const Result r = Sandbox(fx).Run([] {
            if (HAConfSet(HA_CONF_HA_SN, 0, "NEW") != 0) return 10;
            Sandbox::Note("read", Got(HA_CONF_HA_MODEL));
            return 0;
        });
        // The cases carry no names, so failures are labelled by the enum's number, 0 for None
        // through 5 for Directory.
        const std::string name = std::to_string(static_cast<int>(plant));
        ASSERT_TRUE(r.ok()) << name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("read"), "M") << name;
        EXPECT_EQ(r.File(SZF_HA_CONF).content, "ha_sn=\"NEW\"\nha_model=\"M\"\n") << name;
        // The set wrote ha_sn into a new cache and the read appended ha_model, giving both quoted
        // lines in that order.
        EXPECT_EQ(CacheState(r), "ha_sn=\"NEW\"\nha_model=\"M\"\n") << name;
        EXPECT_EQ(r.File("/run/root-file").content, "precious\n") << name;
        const FileState &lock = r.File(SZF_HA_CONF_LOCK);
        EXPECT_EQ(lock.type, FileState::Regular) << name;
        EXPECT_EQ(lock.uid, 0u) << name;
        // Afterwards the lock is root's regular file with mode 0600, whatever stood there before.
        EXPECT_EQ(lock.mode & 07777, 0600u) << name;
        // No log line at all is allowed, not even for a planted directory.
        EXPECT_TRUE(r.log.empty()) << name << "\n" << r.Describe();
    }
}

TEST(HAConfKeyNameGet, KeysOfTheTypes) {
    struct Case {
        int type, index, rc;
        const char *key;
    };
    // A found key answers 1 and an empty name answers 0. Slotted types append the slot, "ha_if0"
    // and "ha_bond_if_enabled11", with ha_mac_ keeping its underscore. Slot 12, slot -1, type 41
    // and type -1 have no key name.
    const Case cases[] = {
        {0, 0, 1, "drbd_if"},      {5, 9, 1, "drbd_bond_mode_origin"}, {12, 0, 1, "corosync_key"},
        {29, 0, 1, "lan_num"},     {30, 0, 1, "ha_if0"},               {37, 11, 1, "ha_bond_if_enabled11"},
        {38, 7, 1, "ha_mac_7"},    {40, 11, 1, "mac1_11"},             {40, 12, 0, ""},
        {33, -1, 0, ""},           {41, 0, 0, ""},                     {-1, 0, 0, ""},
    };
    for (const Case &c : cases) {
        // Zeroed so that a 0 result is checked as an empty name.
        char name[HA_CONF_KEY_BYTES] = {};
        EXPECT_EQ(HAConfKeyNameGet(c.type, c.index, name), c.rc) << c.type << "," << c.index;
        EXPECT_STREQ(name, c.key) << c.type << "," << c.index;
    }
    // Node types 1 to 4 map to conf types 43, 44, 7 and 8; 7 reads host0, and 44 writes host1 on
    // host0 in the set cases. Every other node type maps to 49, the type HAConfGet refuses as
    // unmappable.
    const int nodes[][2] = {{1, 43}, {2, 44}, {3, 7}, {4, 8}, {0, 49}, {5, 49}, {-1, 49}};
    for (const auto &n : nodes) {
        EXPECT_EQ(HAConfTypeOfNodeType(n[0]), n[1]) << n[0];
    }
}

}  // namespace
