// The node's cluster-filesystem role from the package configuration and the join flag,
// read inside the appliance sandbox.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "vexo_devtest.hpp"
#include "vexo_sandbox.hpp"
#include "vexodev.h"

namespace {

using vexo::devtest::ErrSlot;
using vexo::devtest::Format;
using vexo::devtest::Put;
using vexo::test::Fixture;
using vexo::test::Sandbox;

constexpr char kInfo[] = "/etc/vexoinfo.conf";
constexpr char kConf[] = "/var/packages/Brackwell/etc/vexogluster.conf";

// In expected, the storage flag is 1 only for joined roles 3, 5 and 15, not 2. The mask-4 test
// follows role & 4, so 3 gives 0 while 5 and 15 give 1. The id result is the id length plus one,
// so 'abc123' gives 7 and 'g' gives 2.
struct RoleCase {
    const char *name;
    const char *info;
    const char *conf;
    // role, joined role, storage node, test of mask 4, id result and id
    const char *expected;
};

// Roles 16, 0, -1 and "abc" all read as role 0, and "role = 15 " with spaces reads as 15. The join
// flag matches "YES" as well as "yes". Whenever the node counts as not joined, the joined role,
// storage flag, mask test and id all come back 0.
constexpr RoleCase kCases[] = {
    {"no-package-file", "join_zev_hxl=yes\n", nullptr, "0 0 0 0 0 ''"},
    {"storage", "join_zev_hxl=YES\n", "gluster_id=abc123\nrole=3\n", "3 3 1 0 7 'abc123'"},
    {"role-with-bit-4", "join_zev_hxl=yes\n", "gluster_id=g\nrole=5\n", "5 5 1 1 2 'g'"},
    {"client-only", "join_zev_hxl=yes\n", "gluster_id=g\nrole=2\n", "2 2 0 0 2 'g'"},
    {"not-joined", "join_zev_hxl=no\n", "gluster_id=g\nrole=1\n", "1 0 0 0 0 ''"},
    {"join-key-absent", "other=1\n", "gluster_id=g\nrole=1\n", "1 0 0 0 0 ''"},
    {"no-vexoinfo", nullptr, "gluster_id=g\nrole=1\n", "1 0 0 0 0 ''"},
    {"role-16", "join_zev_hxl=yes\n", "gluster_id=g\nrole=16\n", "0 0 0 0 0 ''"},
    {"role-0", "join_zev_hxl=yes\n", "gluster_id=g\nrole=0\n", "0 0 0 0 0 ''"},
    {"role-negative", "join_zev_hxl=yes\n", "gluster_id=g\nrole=-1\n", "0 0 0 0 0 ''"},
    {"role-text", "join_zev_hxl=yes\n", "gluster_id=g\nrole=abc\n", "0 0 0 0 0 ''"},
    {"role-spaced", "join_zev_hxl=yes\n", "gluster_id=g\nrole = 15 \n", "15 15 1 1 2 'g'"},
    // Eight characters do not fit the 8-byte buffer: the read error goes up.
    {"role-too-long", "join_zev_hxl=yes\n", "gluster_id=g\nrole=12345678\n",
     "-1 -1 -1 -1 -1 ''"},
    // Without an id the node has not joined, whatever its role; the id read still runs.
    {"no-id", "join_zev_hxl=yes\n", "role=1\n", "1 0 0 0 0 ''"},
};

TEST(GlusterRole, RoleAnswersByConfiguration) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Dir("/var/packages/Brackwell/etc");
    // Both files are rewritten before every case, so no case sees another case's content. The id
    // buffer is zeroed so that a call writing nothing prints ''.
    auto r = Sandbox(fx).Run([] {
        for (const auto &c : kCases) {
            Put(kInfo, c.info);
            Put(kConf, c.conf);
            char id[64];
            std::memset(id, 0, sizeof(id));
            const int idRc = VEXOGlusterIdGet(id, sizeof(id));
            Sandbox::Note(c.name, Format("%d %d %d %d %d '%s'", VEXOGlusterRoleGet(),
                                         VEXOGlusterJoinedRoleGet(), VEXOGlusterIsStorageNode(),
                                         VEXOGlusterRoleTest(4), idRc, id));
        }
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const auto &c : kCases) {
        EXPECT_EQ(r.notes[c.name], c.expected) << c.name;
    }
}

TEST(GlusterRole, BuffersAreCheckedBeforeTheyAreWritten) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(kInfo, "join_zev_hxl=yes\n");
    fx.File(kConf, "gluster_id=cluster-7\nrole=1\n");
    auto r = Sandbox(fx).Run([] {
        char buf[16];
        // buf is filled with 'Z' before each call. When b is null, buf still shows whether
        // anything was written, and a rejected call must leave it "untouched".
        auto probe = [&](const char *name, const char *key, char *b, int size) {
            std::memset(buf, 'Z', sizeof(buf));
            KOVACErrSet(0, nullptr, 0);
            const int rc = VEXOGlusterConfGet(key, b, size);
            Sandbox::Note(name, Format("%d %s [%s]", rc, ErrSlot().c_str(),
                                       buf[0] == 'Z' ? "untouched" : buf));
        };
        probe("null-key", nullptr, buf, sizeof(buf));
        probe("null-buffer", "role", nullptr, 8);
        probe("negative-size", "role", buf, -1);
        // With a null buffer and size 0 the call returns 2, the length of "1" plus one, and writes
        // nothing.
        probe("size-only", "role", nullptr, 0);
        probe("read", "role", buf, sizeof(buf));
        // An absent key returns 0 with 0x2000 from file_get_key_value and leaves an empty string
        // in the buffer.
        probe("absent-key", "nothing", buf, sizeof(buf));

        char id[64];
        std::memset(id, 'Z', sizeof(id));
        KOVACErrSet(0, nullptr, 0);
        // A 63-byte buffer is rejected before anything is written, even though "cluster-7" would
        // fit. The full 64 bytes succeeds and returns 10, the nine characters plus one.
        int rc = VEXOGlusterIdGet(id, 63);
        Sandbox::Note("id-small", Format("%d %s %s", rc, ErrSlot().c_str(),
                                         id[0] == 'Z' ? "untouched" : "written"));
        rc = VEXOGlusterIdGet(nullptr, 64);
        Sandbox::Note("id-null", Format("%d %s", rc, ErrSlot().c_str()));
        rc = VEXOGlusterIdGet(id, sizeof(id));
        Sandbox::Note("id", Format("%d %s", rc, id));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["null-key"], "-1 0x0D00 vexoglusterfs_int [untouched]");
    EXPECT_EQ(r.notes["null-buffer"], "-1 0x0D00 vexoglusterfs_int [untouched]");
    EXPECT_EQ(r.notes["negative-size"], "-1 0x0D00 vexoglusterfs_int [untouched]");
    EXPECT_EQ(r.notes["size-only"], "2 0x0000 - [untouched]");
    EXPECT_EQ(r.notes["read"], "2 0x0000 - [1]");
    EXPECT_EQ(r.notes["absent-key"], "0 0x2000 file_get_key_value []");
    EXPECT_EQ(r.notes["id-small"], "-1 0x0D00 vexoglusterfs_int untouched");
    EXPECT_EQ(r.notes["id-null"], "-1 0x0D00 vexoglusterfs_int");
    EXPECT_EQ(r.notes["id"], "10 cluster-7");
    EXPECT_TRUE(r.Logged("vexoglusterfs_int:", LOG_ERR));
    EXPECT_TRUE(r.Logged(" Bad Parameter", LOG_ERR));
}

}  // namespace
