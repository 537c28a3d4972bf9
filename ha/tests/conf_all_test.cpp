// The whole cluster configuration at once: the record loaded from and saved to ha.conf, the
// batch write and the two resets, with ha.conf compared whole afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ha_internal.h"
#include "ha_test_support.hpp"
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

// Logged errors are matched against the C library's own text for EINVAL, so the checks hold
// whatever wording strerror gives it.
const std::string kEinval = std::strerror(EINVAL);

// One key of the record: its name and its field in a given record.
struct Entry {
    // The name as written in ha.conf. A family key carries its slot number appended, as ha_if0.
    std::string key;
    // Whether the key is one of the thirty plain keys. HAConfLoadAll logs a plain key missing from
    // an existing file at debug and a missing slot key at error.
    bool plain;
    // Points into the record given to Entries, so writing through it fills that record. It is
    // valid only while that record lives.
    char *field;
    // The field's size in bytes, terminator included: a value keeps at most width - 1 characters.
    std::size_t width;
};

// Every key in the order of the conf types: the thirty plain keys, then the families slot
// by slot.
std::vector<Entry> Entries(HA_CONF &c) {
    // The order here is the order FullHaConf writes lines in and the order the load test expects
    // the log lines in.
    std::vector<Entry> e;
// #f turns the member name into the key; c.f decays to a pointer into the record.
#define P(f) e.push_back({#f, true, c.f, sizeof c.f})
    P(drbd_if); P(drbd_if_origin); P(drbd_ip0); P(drbd_ip1); P(drbd_netmask);
    P(drbd_bond_mode_origin); P(drbd_mtu_origin); P(host0); P(host1); P(ip0); P(ip1);
    P(ping_serv_ip); P(corosync_key); P(ha_sn); P(ha_sn_custom); P(ha_model); P(ha_unique);
    P(ha_hostname); P(ha_if_main); P(ha_gateway); P(begin_time); P(is_hybrid); P(model_group);
    P(model0); P(model1); P(maxdisks0); P(maxdisks1); P(sn0); P(sn1); P(lan_num);
#undef P
// One entry per slot, keyed by the family name plus the slot index, from 0 to HA_CONF_IF_SLOTS -
// 1.
#define F(f)                                                                       \
    for (int i = 0; i < HA_CONF_IF_SLOTS; ++i)                                     \
        e.push_back({#f + std::to_string(i), false, c.f[i], sizeof c.f[i]})
    F(ha_if); F(ha_ip); F(ha_netmask); F(ha_if_enabled); F(ha_bond_if); F(ha_bond_ip);
    F(ha_bond_netmask); F(ha_bond_if_enabled); F(ha_mac_); F(mac0_); F(mac1_);
#undef F
    return e;
}

// The value the full ha.conf gives a key: longer than most fields, so they arrive cut.
std::string ValueOf(const std::string &key) { return "v-" + key + "-0123456789"; }

// A full ha.conf: a comment every tenth line, some values without quotes.
std::string FullHaConf(const std::function<std::string(const Entry &)> &line) {
    // Zeroed only to list the keys; none of its fields is read.
    HA_CONF c{};
    std::string text = "# cluster configuration\n";
    int n = 0;
    for (const Entry &e : Entries(c)) {
        // n counts keys from 1, so a comment line goes in before the 10th, 20th, 30th and every
        // later tenth key, always between two keys.
        if (++n % 10 == 0) text += "; section " + std::to_string(n) + "\n";
        text += line(e);
    }
    return text;
}

std::string AsRead(const Entry &e) {
    // Keys whose length divides by three stay bare. For example "ip0" gives ip0=v-ip0-0123456789,
    // while "host0" (five characters) gets its value quoted.
    const bool bare = e.key.size() % 3 == 0;
    return e.key + (bare ? "=" + ValueOf(e.key) : "=\"" + ValueOf(e.key) + "\"") + "\n";
}

Fixture WithHaConf(const char *haConf) {
    Fixture fx;
    if (haConf != nullptr) fx.File(SZF_HA_CONF, haConf);
    fx.Dir("/usr/vexo/etc/packages/Twinmere");
    // Added last so a test can drop it with files.pop_back(). Its CACHED value shows whether a
    // write removed or kept it.
    fx.File(SZF_HA_CONF_CACHE, "ha_sn=CACHED\n");
    // These paths are reported after the run, so tests can check content, existence and what the
    // directory holds.
    fx.Collect(SZF_HA_CONF).Collect(SZF_HA_CONF_CACHE).Collect("/usr/vexo/etc/packages/Twinmere");
    return fx;
}

// The text of every field, "|"-separated; a field without terminator shows as "!".
std::string Fields(HA_CONF &c) {
    std::string s;
    for (const Entry &e : Entries(c)) {
        // A field still full of 'Z' has no terminator inside its width. Reading it as a string
        // would run past it, so it shows as "!" instead.
        s += (std::memchr(e.field, '\0', e.width) ? std::string(e.field) : "!") + "|";
    }
    return s;
}

TEST(HAConfLoadAll, EveryKeyIntoItsField) {
    VEXO_REQUIRE_SANDBOX();
    const std::string full = FullHaConf(AsRead);
    struct Case {
        const char *name;
        const char *haConf;  // nullptr: absent
        int rc;
        bool loadsAll;       // every field from the full file; else only host0 and host1
        // For the file with only host0 and host1: 28 debug lines for the other plain keys and 132
        // error lines, eleven families of twelve slots. Without a file all 162 lines are errors.
        std::size_t debugLines, errorLines;
    };
    const Case cases[] = {
        {"every key, values cut to their fields", full.c_str(), 0, true, 0, 0},
        // The record is not cleared: the fields of absent keys keep what they held.
        {"only host0 and host1", "host1=\"node2\"\nhost0=\"node1\"\n", 0, false, 28, 132},
        {"no ha.conf", nullptr, -1, false, 0, 162},
    };
    for (const Case &c : cases) {
        const Result r = Sandbox(WithHaConf(c.haConf)).Run([] {
            HA_CONF conf;
            // With no terminator anywhere, every field the load leaves untouched shows as "!" in
            // Fields.
            std::memset(&conf, 'Z', sizeof conf);
            const int rc = HAConfLoadAll(&conf);
            Sandbox::Note("rc", std::to_string(rc));
            Sandbox::Note("fields", Fields(conf));
            // The NULL record must be refused; its EINVAL log line is skipped in the walk below.
            return HAConfLoadAll(nullptr) == -1 ? 0 : 10;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("rc"), std::to_string(c.rc)) << c.name;
        HA_CONF expected;
        std::memset(&expected, 'Z', sizeof expected);
        std::vector<Entry> entries = Entries(expected);
        std::size_t debug = 0, error = 0;
        for (Entry &e : entries) {
            std::string value;
            if (c.loadsAll) {
                // The expected value is cut as the load cuts it, to width - 1 characters.
                value = ValueOf(e.key).substr(0, e.width - 1);
            } else if (c.haConf != nullptr && (e.key == "host0" || e.key == "host1")) {
                value = e.key == "host0" ? "node1" : "node2";
            } else {
                continue;
            }
            // Copies the terminator too. Keys that are skipped stay all 'Z', matching the "!" of
            // fields the load did not touch.
            std::memcpy(e.field, value.c_str(), value.size() + 1);
        }
        EXPECT_EQ(r.notes.at("fields"), Fields(expected)) << c.name;
        // An existing file lacking the key logs "There is no key:"; with no file every key fails
        // with "Failed to get key:".
        const std::string absent = c.haConf != nullptr ? "There is no key:" : "Failed to get key:";
        std::size_t i = 0;
        for (const auto &line : r.log) {
            if (line.text.find(": " + kEinval) != std::string::npos) continue;  // the NULL call
            ASSERT_LT(i, entries.size()) << c.name;
            while (c.haConf != nullptr && (entries[i].key == "host0" || entries[i].key == "host1")) ++i;
            EXPECT_EQ(Message(line), absent + entries[i].key) << c.name;
            (line.priority == LOG_DEBUG ? debug : error) += 1;
            // Only a plain key absent from an existing file is debug; slot keys, and every key
            // when ha.conf is missing, are errors.
            EXPECT_EQ(line.priority, entries[i].plain && c.haConf != nullptr ? LOG_DEBUG : LOG_ERR)
                << line.text;
            ++i;
        }
        EXPECT_EQ(debug, c.debugLines) << c.name;
        EXPECT_EQ(error, c.errorLines) << c.name;
        // The error from the NULL call at the end of the scenario.
        EXPECT_TRUE(r.Logged(kEinval, LOG_ERR)) << c.name;
    }
}

TEST(HAConfSaveAll, EveryKeyButTheCorosyncKeyQuoted) {
    VEXO_REQUIRE_SANDBOX();
    const std::string full = FullHaConf(AsRead);
    // Loaded, three fields changed, one of them blank, then saved.
    const Result r = Sandbox(WithHaConf(full.c_str())).Run([] {
        HA_CONF conf;
        // Loading first cuts every value to its field, which is what the expected text below
        // rebuilds.
        if (HAConfLoadAll(&conf) != 0) return 10;
        std::strcpy(conf.ip0, "10.1.1.1");
        std::strcpy(conf.ha_mac_[3], "aa:bb:cc:dd:ee:ff");
        conf.host1[0] = '\0';
        std::strcpy(conf.corosync_key, "changed");
        return HAConfSaveAll(&conf) == 0 ? 0 : 11;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const std::string expected = FullHaConf([](const Entry &e) {
        // The corosync_key line comes back exactly as read, bare or quoted, although the record
        // now holds "changed".
        if (e.key == "corosync_key") return AsRead(e);
        // Every other key is written quoted, with the value it was cut to on loading; the comment
        // lines stay where they were.
        std::string value = ValueOf(e.key).substr(0, e.width - 1);
        if (e.key == "ip0") value = "10.1.1.1";
        if (e.key == "ha_mac_3") value = "aa:bb:cc:dd:ee:ff";
        if (e.key == "host1") value = "";
        return e.key + "=\"" + value + "\"\n";
    });
    EXPECT_EQ(r.File(SZF_HA_CONF).content, expected);
    // The cache may hold values from before the rewrite: it goes with it.
    EXPECT_FALSE(r.File(SZF_HA_CONF_CACHE).exists());
}

// Appended keys are compared as a set, since this test fixes only the lines the file already had.
std::vector<std::string> SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(HAConfSaveAll, AppendsTheKeysTheFileLacks) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(WithHaConf("# head\nhost0=x\n")).Run([] {
        HA_CONF conf{};
        std::strcpy(conf.host0, "node1");
        std::strcpy(conf.mac1_[11], "m");
        return HAConfSaveAll(&conf) == 0 ? 0 : 10;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    const std::string &after = r.File(SZF_HA_CONF).content;
    // The file's own lines keep their place at the top, with host0 rewritten quoted.
    EXPECT_EQ(after.rfind("# head\nhost0=\"node1\"\n", 0), 0u) << after;
    HA_CONF c{};
    std::string expected = "# head\n";
    for (const Entry &e : Entries(c)) {
        // A corosync_key the file lacks is not appended; every other missing key is, quoted, with
        // an empty value when its field is blank.
        if (e.key == "corosync_key") continue;
        expected += e.key + "=\"" + (e.key == "host0" ? "node1" : e.key == "mac1_11" ? "m" : "") + "\"\n";
    }
    EXPECT_EQ(SortedLines(after), SortedLines(expected));
}

TEST(HAConfSaveAll, RefusesALineEndAndNothing) {
    VEXO_REQUIRE_SANDBOX();
    const Result r = Sandbox(WithHaConf("host0=\"a\"\n")).Run([] {
        HA_CONF conf{};
        // A line end in a value would put a second key into ha.conf. The save refuses it and
        // leaves the file as it was.
        std::strcpy(conf.host1, "b\nha_sn=evil");
        if (HAConfSaveAll(&conf) != -1) return 10;
        return HAConfSaveAll(nullptr) == -1 ? 0 : 11;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.File(SZF_HA_CONF).content, "host0=\"a\"\n");
    // One EINVAL line for each refused call: the line end, then the NULL record.
    ASSERT_EQ(r.log.size(), 2u) << r.Describe();
    for (const auto &line : r.log) {
        EXPECT_EQ(Message(line), kEinval);
    }
}

TEST(HAConfHashSet, KeysOfRealTypesAndSlots) {
    VEXO_REQUIRE_SANDBOX();
    struct Call {
        int type;
        const char *value;
        int index;
        int rc;
        const char *logged;  // nullptr: nothing
    };
    // The expected file below shows 13 writes ha_sn, 31 with slot 3 writes ha_ip3 and 7 writes
    // host0. 41 and -1 are refused as types, 12 and -1 as slots.
    static const Call calls[] = {
        {13, "SN", 0, 0, nullptr},
        {31, "10.0.0.5", 3, 0, nullptr},
        {7, "h", 99, 0, nullptr},  // the slot of a plain key is ignored
        {41, "v", 0, -1, "EINVAL"},
        {-1, "v", 0, -1, "EINVAL"},
        {13, nullptr, 0, -1, "EINVAL"},
        {13, "a\nha_if0=evil", 0, -1, "EINVAL"},
        {30, "v", 12, -1, "Invalid index: 12"},
        {30, "v", -1, -1, "Invalid index: -1"},
    };
    const Result r =
        Sandbox(WithHaConf("ha_sn=\"old\"\n# c\nha_ip3=x\n")).Run([] {
            SZHASH *hash = KOVACSzHashAlloc(1024);
            std::string rcs;
            for (const Call &c : calls) rcs += std::to_string(HAConfHashSet(&hash, c.type, c.value, c.index)) + " ";
            Sandbox::Note("rcs", rcs);
            SZHASH *none = nullptr;
            // A null hash and a null pointer to the hash are both refused, each returning -1 and
            // logging EINVAL. That gives "-1-1" and the two EINVAL lines added after the calls'
            // own.
            Sandbox::Note("null", std::to_string(HAConfHashSet(&none, 13, "v", 0)) +
                                      std::to_string(HAConfHashSet(nullptr, 13, "v", 0)));
            const int saved = HAConfHashSave(hash);
            KOVACSzHashFree(hash);
            return saved == 0 ? 0 : 10;
        });
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::string rcs;
    std::vector<std::string> logged;
    for (const Call &c : calls) {
        rcs += std::to_string(c.rc) + " ";
        if (c.logged != nullptr) logged.push_back(std::strcmp(c.logged, "EINVAL") ? c.logged : kEinval);
    }
    EXPECT_EQ(r.notes.at("rcs"), rcs);
    EXPECT_EQ(r.notes.at("null"), "-1-1");
    logged.push_back(kEinval);
    logged.push_back(kEinval);
    ASSERT_EQ(r.log.size(), logged.size()) << r.Describe();
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(Message(r.log[i]), logged[i]);
    }
    // Replaced in place, the new key appended; the cache goes with the bulk rewrite.
    EXPECT_EQ(r.File(SZF_HA_CONF).content,
              "ha_sn=\"SN\"\n# c\nha_ip3=\"10.0.0.5\"\nhost0=\"h\"\n");
    EXPECT_FALSE(r.File(SZF_HA_CONF_CACHE).exists());
}

TEST(HAConfHashSave, CacheRemovalAndRefusals) {
    VEXO_REQUIRE_SANDBOX();
    {
        // No cache to remove: still a success, after the warning.
        Fixture fx = WithHaConf("a=1\n");
        // Drops the cache, the last file WithHaConf lays, so its removal fails with ENOENT.
        fx.files.pop_back();
        const Result r = Sandbox(fx).Run([] {
            SZHASH *hash = KOVACSzHashAlloc(1024);
            // Type 21 is the is_hybrid key, as the appended line below shows.
            const int rc = HAConfHashSet(&hash, 21, "true", 0) == 0 ? HAConfHashSave(hash) : 9;
            KOVACSzHashFree(hash);
            return rc;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.File(SZF_HA_CONF).content, "a=1\nis_hybrid=\"true\"\n");
        ASSERT_EQ(r.log.size(), 1u) << r.Describe();
        EXPECT_EQ(r.log[0].priority, LOG_WARNING);
        EXPECT_EQ(r.log[0].text.rfind("[HA-WARN] conf:", 0), 0u) << r.log[0].text;
        EXPECT_EQ(Message(r.log[0]),
                  std::string("Failed to remove /tmp/.ha.conf: ") + std::strerror(ENOENT));
    }
    {
        // A value put into the hash directly is checked too; nothing is written.
        const Result r = Sandbox(WithHaConf("a=1\n")).Run([] {
            SZHASH *hash = KOVACSzHashAlloc(1024);
            // Set straight into the hash, bypassing HAConfHashSet's check. HAConfHashSave still
            // refuses the line end before writing anything.
            KOVACSzHashSetValue(&hash, "ha_sn", "x\nhost0=evil");
            const int rc = HAConfHashSave(hash);
            KOVACSzHashFree(hash);
            return rc == -1 && HAConfHashSave(nullptr) == -1 ? 0 : 10;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.File(SZF_HA_CONF).content, "a=1\n");
        // Nothing was written, so the cache stays.
        EXPECT_EQ(r.File(SZF_HA_CONF_CACHE).content, "ha_sn=CACHED\n");
    }
}

TEST(HAConfReset, ThePackageDefaultOrBlankValues) {
    VEXO_REQUIRE_SANDBOX();
    const char kDefault[] = "# default\nhost0=\"\"\nlan_num=\"4\"\n";
    struct Case {
        const char *name;
        const char *haConf;         // nullptr: absent
        bool withDefault;
        bool withDirectory;         // ha.conf's directory exists
        int rc;
        const char *haConfAfter;    // nullptr: absent
        const char *logged;         // nullptr: nothing
        // With a link, the link itself must survive and the reset writes through it into its
        // target.
        bool linked = false;        // ha.conf is a link to /etc/ha.conf.real, which is rewritten
        bool cacheKept = false;     // the cache is still there afterwards
    };
    const Case cases[] = {
        {"the package default replaces it", "a=1\n", true, true, 0, kDefault, nullptr},
        {"a link at ha.conf stays, its target gets the default", "a=1\n", true, true, 0,
         kDefault, nullptr, true},
        {"a link at ha.conf stays, its target's values are blanked", "a=1\n", false, true, 0,
         "a=\"\"\n", nullptr, true},
        {"the package default where there was none", nullptr, true, true, 0, kDefault, nullptr},
        {"every value blanked, other lines kept", "# c\na=1\nb = \"x\"\n;semi\nc=\n", false, true,
         0, "# c\na=\"\"\nb=\"\"\n;semi\nc=\"\"\n", nullptr},
        {"nothing to blank", nullptr, false, true, -1, nullptr, "Failed to get pair.", false, true},
        {"the copy cannot be made", nullptr, true, false, -1, nullptr, "Failed to copy ha.conf."},
    };
    for (const Case &c : cases) {
        Fixture fx;
        if (c.withDirectory) fx.Dir("/usr/vexo/etc/packages/Twinmere");
        // Where ha.conf's text actually lives: the link's target when linked.
        const char *szConf = c.linked ? "/etc/ha.conf.real" : SZF_HA_CONF;
        if (c.haConf != nullptr) fx.File(szConf, c.haConf, 0640);
        if (c.linked) fx.Link(SZF_HA_CONF, szConf);
        if (c.withDefault) fx.File(SZF_HA_CONF_DEFAULT, kDefault, 0644);
        fx.File(SZF_HA_CONF_CACHE, "ha_sn=CACHED\n");
        fx.Collect(SZF_HA_CONF).Collect(SZF_HA_CONF_CACHE).Collect("/usr/vexo/etc/packages/Twinmere");
        fx.Collect(szConf);
        // Shifted by one so both results fit an exit status: -1 becomes 0 and 0 becomes 1.
        const Result r = Sandbox(fx).Run([] { return HAConfReset() + 1; });
        ASSERT_EQ(r.exit_code(), c.rc + 1) << c.name << "\n" << r.Describe();
        if (c.linked) {
            EXPECT_EQ(r.File(SZF_HA_CONF).type, FileState::Symlink) << c.name;
        }
        const FileState &after = r.File(szConf);
        EXPECT_EQ(after.exists() ? after.content : "(absent)",
                  c.haConfAfter != nullptr ? c.haConfAfter : "(absent)")
            << c.name;
        if (after.exists()) {
            // An existing file keeps its mode 0640; a file made from the package default gets the
            // default's 0644.
            EXPECT_EQ(after.mode & 07777, c.haConf != nullptr ? 0640u : 0644u) << c.name;
            // Nothing is left beside it.
            EXPECT_EQ(r.File("/usr/vexo/etc/packages/Twinmere").entries,
                      std::vector<std::string>{"ha.conf"})
                << c.name;
        }
        // Whenever ha.conf may have changed, the cache goes.
        EXPECT_EQ(r.File(SZF_HA_CONF_CACHE).exists(), c.cacheKept) << c.name;
        if (c.logged == nullptr) {
            EXPECT_TRUE(r.log.empty()) << c.name << "\n" << r.Describe();
        } else {
            EXPECT_TRUE(r.Logged(std::string("conf:")) && r.Logged(c.logged, LOG_ERR))
                << c.name << "\n" << r.Describe();
        }
    }
}

}  // namespace

namespace {

// After a whole-file write the next read gives what ha.conf now holds, never the value the
// cache held from before.
TEST(HAConfWholeFile, TheNextReadGivesTheNewValue) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        bool withDefault;
        std::function<int()> write;
        const char *read;
    };
    const Case cases[] = {
        {"blanked", false, [] { return HAConfReset(); }, ""},
        {"the package default", true, [] { return HAConfReset(); }, "DEF"},
        {"the record saved",
         false,
         [] {
             HA_CONF conf{};
             if (HAConfLoadAll(&conf) != 0) return 10;
             std::strcpy(conf.ha_sn, "NEW");
             return HAConfSaveAll(&conf);
         },
         "NEW"},
    };
    for (const Case &c : cases) {
        Fixture fx;
        fx.File(SZF_HA_CONF, "ha_sn=\"OLD\"\n");
        // The cache holds the old value, so a read served from a stale cache would show OLD.
        fx.File(SZF_HA_CONF_CACHE, "ha_sn=\"OLD\"\n");
        if (c.withDefault) fx.File(SZF_HA_CONF_DEFAULT, "ha_sn=\"DEF\"\n");
        const Result r = Sandbox(fx).Run([&c] {
            if (c.write() != 0) return 10;
            char value[HA_CONF_VALUE_BYTES] = {};
            // Read through the ordinary getter right after the write; it must see the new value.
            if (HAConfGet(HA_CONF_HA_SN, 0, value, sizeof value) != 0) return 11;
            Sandbox::Note("read", value);
            return 0;
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.Describe();
        EXPECT_EQ(r.notes.at("read"), c.read) << c.name;
    }
}

TEST(HAConfReset, ACopyCutShortNeverStandsAsTheConfiguration) {
    VEXO_REQUIRE_SANDBOX();
    // ha.conf's directory is a tmpfs of two pages; the default needs three.
    Fixture fx;
    // Three pages of default content, one page more than the tmpfs below can hold.
    fx.File(SZF_HA_CONF_DEFAULT, std::string(3 * 4096, 'd'));
    // Two pages in all, so copying the default into this directory fails partway through.
    fx.Mount("vexo-conf", "/usr/vexo/etc/packages/Twinmere", "tmpfs", 0, "size=8k,mode=0755");
    // Writes ha.conf into the mounted directory, throwing to abort the run if that fails.
    fx.prepare = [] {
        if (!vexo::test::WriteFile(SZF_HA_CONF, "host0=\"node1\"\n")) throw std::runtime_error("conf");
    };
    fx.Collect(SZF_HA_CONF).Collect("/usr/vexo/etc/packages/Twinmere");
    const Result r = Sandbox(fx).Run([] { return HAConfReset() == -1 ? 0 : 10; });
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The half-written copy never replaces ha.conf, which keeps its old text.
    EXPECT_EQ(r.File(SZF_HA_CONF).content, "host0=\"node1\"\n");
    // The partial copy is not left beside ha.conf either.
    EXPECT_EQ(r.File("/usr/vexo/etc/packages/Twinmere").entries, std::vector<std::string>{"ha.conf"});
    EXPECT_TRUE(r.Logged("Failed to copy ha.conf.", LOG_ERR)) << r.Describe();
}

}  // namespace
