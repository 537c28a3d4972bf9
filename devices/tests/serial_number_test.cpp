// The serial number readers inside the appliance sandbox, against the kernel's files and
// the dzev file as the fixture lays them down.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::Result;
using vexo::test::Sandbox;
using vexo::test::WriteFile;

constexpr int kSentinel = 0x4200;  // an earlier failure's code, kept unless a reader records

using Reader = std::function<int(char *, int)>;

struct SerialCase {
    const char *name;
    const char *path;     // the file the case writes first; nullptr: leave it as it is
    const char *content;  // "<dir>": make the path a directory; nullptr: remove it
    Reader read;
    int size;
    const char *expected;  // "rc code text", "~" for a buffer of size zeros
};

// Every case reads into a 48-byte buffer of 'x' with the given size.
const SerialCase kCases[] = {
    {"ten_and_newline", SZF_SYS_SERIAL, "1130LWN013\n", VEXOSerialNumberGetLocal, 36,
     "0 0x4200 1130LWN013"},
    {"forty_read_as_35", SZF_SYS_SERIAL, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS",
     VEXOSerialNumberGetLocal, 36, "0 0x4200 SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS"},
    {"one_newline_dropped", SZF_SYS_SERIAL, "AB\n\n", VEXOSerialNumberGetLocal, 36,
     "0 0x4200 AB\n"},
    {"too_long_for_8", SZF_SYS_SERIAL, "1130LWN013\n", VEXOSerialNumberGetLocal, 8,
     "0 0x0D00 ~"},
    {"size_of_its_length", SZF_SYS_SERIAL, "1130LWN013", VEXOSerialNumberGetLocal, 10,
     "0 0x0D00 ~"},
    {"size_one_more", SZF_SYS_SERIAL, "1130LWN013", VEXOSerialNumberGetLocal, 11,
     "0 0x4200 1130LWN013"},
    {"empty", SZF_SYS_SERIAL, "", VEXOSerialNumberGetLocal, 36, "0 0x4200 "},
    {"custom", SZF_SYS_CUSTOM_SERIAL, "CUSTOM-7\n", VEXOCustomSerialNumberGetLocal, 36,
     "0 0x4200 CUSTOM-7"},
    {"kind_1", nullptr, nullptr, [](char *b, int n) { return VEXOSerialNumberRead(b, n, 1); },
     36, "0 0x4200 CUSTOM-7"},
    {"kind_2", nullptr, nullptr, [](char *b, int n) { return VEXOSerialNumberRead(b, n, 2); },
     36, "-1 0x4200 x"},
    {"null_buffer", nullptr, nullptr, [](char *, int n) { return VEXOSerialNumberGetLocal(nullptr, n); },
     36, "-1 0x0D00 x"},
    {"size_0", nullptr, nullptr, VEXOSerialNumberGetLocal, 0, "-1 0x0D00 x"},
    {"unreadable", SZF_SYS_SERIAL, "<dir>", VEXOSerialNumberGetLocal, 36, "-1 0x4200 x"},
    {"missing", SZF_SYS_SERIAL, nullptr, VEXOSerialNumberGetLocal, 36, "-1 0x4200 x"},
    {"dzev", SZF_DZEV_SERIAL, "DZ0042\n", VEXODzevSerialNumberGet, 36, "0 0x4200 DZ0042"},
    {"dzev_too_long", SZF_DZEV_SERIAL, "DZ0042\n", VEXODzevSerialNumberGet, 6, "0 0x0D00 ~"},
    {"dzev_null", nullptr, nullptr, [](char *, int n) { return VEXODzevSerialNumberGet(nullptr, n); },
     36, "-1 0x0D00 x"},
    {"dzev_size_0", nullptr, nullptr, VEXODzevSerialNumberGet, 0, "-1 0x0D00 x"},
    {"dzev_unreadable", SZF_DZEV_SERIAL, "<dir>", VEXODzevSerialNumberGet, 36, "-1 0x0A00 x"},
    {"dzev_missing", SZF_DZEV_SERIAL, nullptr, VEXODzevSerialNumberGet, 36, "-1 0x0900 x"},
};

// "rc code text": the text up to its terminator, "~" when size bytes are zero, "x" when
// the buffer was not written. Bytes past size must stay untouched.
std::string Outcome(const SerialCase &c) {
    char buffer[48];
    memset(buffer, 'x', sizeof(buffer));
    KOVACErrSet(kSentinel, "sentinel", 1);
    const int rc = c.read(buffer, c.size);
    char code[16];
    snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned>(KOVACErrGet()));
    std::string text;
    if (c.size > 0 && std::all_of(buffer, buffer + c.size, [](char b) { return b == '\0'; })) {
        text = "~";
    } else if (buffer[0] == 'x') {
        text = "x";
    } else {
        text = buffer;
    }
    if (std::any_of(buffer + std::max(c.size, 0), buffer + sizeof(buffer),
                    [](char b) { return b != 'x'; })) {
        text += " OVERRUN";
    }
    return std::to_string(rc) + " " + code + " " + text;
}

TEST(SerialNumbers, ReadTheKernelFilesAndTheDzevFileIntoTheCallersBuffer) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.Kernel("vexo_serial", "").Kernel("vexo_custom_serial", "");
    fx.Dir("/usr/vexo/etc/vexodzev");
    const Result r = Sandbox(fx).Run([] {
        for (const SerialCase &c : kCases) {
            if (c.path != nullptr) {
                unlink(c.path);
                rmdir(c.path);
                if (c.content != nullptr && strcmp(c.content, "<dir>") == 0) {
                    mkdir(c.path, 0755);
                } else if (c.content != nullptr && !WriteFile(c.path, c.content)) {
                    return 10;
                }
            }
            Sandbox::Note(c.name, Outcome(c));
        }
        Sandbox::Note("is_dzev", std::to_string(VEXOIsDzev()));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const SerialCase &c : kCases) {
        EXPECT_EQ(r.notes.at(c.name), c.expected) << c.name;
    }
    EXPECT_EQ(r.notes.at("is_dzev"), "0");
    // Only the dzev reader's argument checks log, with the condition that failed.
    ASSERT_EQ(r.log.size(), 2u) << r.Describe();
    EXPECT_EQ(r.log[0].text.rfind("vexodzev_get_serial_number:", 0), 0u) << r.log[0].text;
    EXPECT_NE(r.log[0].text.find(" Invaild Argument (((void *)0) != szSerial)=[0]"),
              std::string::npos)
        << r.log[0].text;
    EXPECT_NE(r.log[1].text.find(" Invaild Argument (0 < cbSize)=[0]"), std::string::npos)
        << r.log[1].text;
    EXPECT_EQ(r.log[1].priority, LOG_ERR);
}

}  // namespace
