// The checksum line of the staged system archive: its offset field for archives of every size
// the 32-bit fields can wrap at, and whole stagings of large sparse archives that the
// project's own verifier must accept, as the next boot does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "updater_internal.h"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;

constexpr uint64_t k2G = UINT64_C(1) << 31;
constexpr uint64_t k4G = UINT64_C(1) << 32;

// Sizes around 2^31 and 2^32, where the 32-bit size and offset field wrap, and around the
// fixed offset an unseeded random() gives (1804289383).
TEST(ChecksumLine, OffsetFieldAcrossSizes) {
    const uint64_t sizes[] = {1,           3,           4,           5,           1804289383,
                              1804289384,  k2G - 4097,  k2G - 5,     k2G - 4,     k2G - 1,
                              k2G,         k2G + 1,     k2G + 4,     k2G + 5,     k2G + 4096,
                              k4G - 1,     k4G,         k4G + 1,     k4G + 3,     k4G + 5,
                              k4G + 1804289384,         k4G + k2G - 1,            k4G + k2G,
                              k4G + k2G + 1};
    const uint32_t draws[] = {0, 1, 1804289383, 0x7FFFFFFF, 0xFFFFFFFF};
    for (const uint64_t cb : sizes) {
        const uint32_t size = static_cast<uint32_t>(cb);  // what the line's size reads as
        for (const uint32_t draw : draws) {
            SCOPED_TRACE(std::to_string(cb) + " bytes, draw " + std::to_string(draw));
            const int64_t field = updt::ChecksumOffsetField(cb, draw);
            if (size == k2G) {
                // Every field reads negative or leaves a negative offset: no line verifies.
                EXPECT_EQ(field, -1);
                continue;
            }
            // A field the verifier takes as given: a 32-bit number not below 0 ...
            ASSERT_GE(field, 0);
            ASSERT_LE(field, INT32_MAX);
            // ... whose offset (field minus size, wrapped) is not below 0 either.
            const uint32_t offset = static_cast<uint32_t>(field) - size;
            ASSERT_LT(offset, k2G);
            if (size == 0) {
                continue;  // an empty sample, whatever the field
            }
            if (size < k2G) {
                // The line carries the offset actually sampled: four bytes follow it (or the
                // whole of a smaller file does), so the verifier does not move it.
                EXPECT_EQ(static_cast<uint64_t>(field), offset + static_cast<uint64_t>(size));
                EXPECT_TRUE(size < 4 ? offset == 0 : offset + 4 <= size) << offset;
            } else {
                // A size that reads negative: the sample moves back (four bytes, or to the
                // start) and its four bytes still lie inside the file.
                const uint32_t sampled = offset > 3 ? offset - 4 : 0;
                EXPECT_LE(sampled + UINT64_C(4), cb);
            }
        }
        // Draws spread over the fields that are allowed for the size.
        if (size > 8 && size < k2G - 8) {
            EXPECT_NE(updt::ChecksumOffsetField(cb, 0), updt::ChecksumOffsetField(cb, 1));
        }
    }
}

// Random bytes at [at, at + n) of the open file of cb bytes (not past its end), never a zero
// byte, so that a sample taken anywhere else than where it was recorded sums differently.
void Scatter(int fd, uint64_t cb, uint64_t at, std::size_t n, std::mt19937 &rng) {
    if (at >= cb) return;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, cb - at));
    std::vector<unsigned char> bytes(n);
    for (auto &b : bytes) b = static_cast<unsigned char>(1 + rng() % 255);
    if (::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        throw std::runtime_error("pwrite");
    }
}

// A whole staging of a sparse "hda1.tgz" of the given size (moved, as the volume lacks the
// room the patch declares), then the verifier on the volume. Data lies where samples may fall.
TEST(ChecksumLine, LargeSparseArchivesVerify) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        uint64_t bytes;
        bool staged;
    };
    const Case cases[] = {
        {"just under 2 GiB", k2G - 1000, true},
        {"just over 2 GiB", k2G + 4096, true},
        {"just over 4 GiB", k4G + 1000, true},
        {"exactly 2 GiB: no line verifies", k2G, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        vexo::test::StandInCksum(fx);
        const uint64_t bytes = c.bytes;
        const Result r = Sandbox(fx).Run([bytes] {
            ::mkdir("/volume1", 0755);
            if (::mount("tmpfs", "/volume1", "tmpfs", 0, "size=20t,mode=0755") != 0) return 1;
            ::mkdir("/volume1/upd@te", 0755);
            {
                const int fd = ::open("/volume1/upd@te/hda1.tgz", O_WRONLY | O_CREAT, 0644);
                if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return 2;
                std::mt19937 rng(static_cast<uint32_t>(bytes));
                Scatter(fd, bytes, 0, 8192, rng);
                Scatter(fd, bytes, k2G - 8192, 8192, rng);
                Scatter(fd, bytes, 1804289383 - 4096, 8192, rng);
                ::close(fd);
            }
            UPDTRunStateInit();
            std::snprintf(gUpdt.szPatchDir, sizeof gUpdt.szPatchDir, "%s", "/volume1/upd@te");
            if (::chdir(gUpdt.szPatchDir) != 0) return 3;
            PATCH_VERSION_INFO patch{};
            patch.extractsize = INT64_C(1) << 40;  // more room than the volume has: moved
            Sandbox::Note("staged", std::to_string(UPDTStageUpgradeFiles(&patch)));
            // Prepared, where it lies until the run commits it.
            std::ifstream line("/volume1/.VexoUpgrade.new/checksum.vexo");
            std::string text((std::istreambuf_iterator<char>(line)), {});
            Sandbox::Note("line", text);
            Sandbox::Note("verify", std::to_string(
                                        VEXOChecksumFileVerify("/volume1/.VexoUpgrade.new", 0)));
            return 0;
        });
        ASSERT_TRUE(r.ok()) << r.Describe();
        if (!c.staged) {
            EXPECT_EQ(r.notes.at("staged"), "-1");
            EXPECT_TRUE(r.Logged("Failed to calculate checksum of VexoUpgrade.tar.gz", LOG_ERR))
                << r.Describe();
            continue;
        }
        EXPECT_EQ(r.notes.at("staged"), "0") << r.Describe();
        EXPECT_EQ(r.notes.at("verify"), "0") << r.notes.at("line");
        std::istringstream fields(r.notes.at("line"));
        std::string checksum, size, name;
        long long field = -1;
        fields >> checksum >> size >> name >> field;
        EXPECT_EQ(size, std::to_string(c.bytes));
        EXPECT_EQ(name, "VexoUpgrade.tar.gz");
        EXPECT_GE(field, 0) << r.notes.at("line");
        EXPECT_LE(field, INT32_MAX) << r.notes.at("line");
    }
}

}  // namespace
