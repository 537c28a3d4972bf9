// The key vault with the processor capability word the platform gives (no test definition
// of VaultHwcapGet in this program): under qemu-arm that is the emulator's word for the
// guest, on x86_64 the low 32 bits of the host's.
#include <sys/auxv.h>

#include "vault_test_support.hpp"

namespace {

using namespace vault_test;

TEST(VaultHwcap, TheRealWordEntersTheCurrentKey) {
    VEXO_REQUIRE_SANDBOX();
    ASSERT_NE(sodium_init(), -1);
    errno = 0;
    const unsigned long hwcap = getauxval(AT_HWCAP);
    ASSERT_FALSE(hwcap == 0 && errno == ENOENT) << "no AT_HWCAP on this machine";
    EXPECT_EQ(VaultHwcapGet(), hwcap);

    Device d;
    d.hwcap = hwcap;
    const Answers a = Reference(d);
    const std::vector<uint8_t> blob = Blob();
    DeviceSandbox sb(d);
    const Result r = sb.Run([&] {
        NoteDerivation();
        return VaultFlush(blob.data(), blob.size()) == 1 ? 0 : 10;
    });
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes.at("key"), Hex(a.key)) << "AT_HWCAP " << hwcap;
    EXPECT_EQ(Hex(r.File(SZF_VAULT).content), Hex(a.vault));
}

}  // namespace
