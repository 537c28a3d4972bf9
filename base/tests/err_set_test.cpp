/*
 * Checks the library's per-thread error slot: KOVACErrSet stores a code, a file and a line, and
 * KOVACErrGet, KOVACErrFileGet and KOVACErrLineGet read them back, each thread seeing only its own
 * slot. The KOVAC_ERR_SET and KOVAC_CHECK_ARG macros are checked to record the file stem and line
 * where they are used.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "kovac.h"

namespace {

TEST(ErrorSlot, StartsEmptyAndKeepsLastFailure) {
    // A fresh thread sees the start values whatever the main thread did.
    KOVACErrSet(0x0900, "somewhere", 12);
    int code = -1, line = -1;
    const char *file = "x";
    std::thread([&] {
        code = KOVACErrGet();
        file = KOVACErrFileGet();
        line = KOVACErrLineGet();
    }).join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(KOVACErrGet(), 0x0900);
}

TEST(ErrorSlot, FailureInOneThreadIsInvisibleInAnother) {
    KOVACErrSet(0x0100, "main", 1);
    std::thread([] { KOVACErrSet(0x2000, "other", 2); }).join();
    EXPECT_EQ(KOVACErrGet(), 0x0100);
    EXPECT_STREQ(KOVACErrFileGet(), "main");
    EXPECT_EQ(KOVACErrLineGet(), 1);
}

TEST(ErrorSlot, RecordingMacroNamesTheFileStemAndLine) {
    // The macro sits on the next line, so the line it records is one past this one.
    const int line = __LINE__ + 1;
    KOVAC_ERR_SET(0x0D00);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_STREQ(KOVACErrFileGet(), "err_set_test");
    EXPECT_EQ(KOVACErrLineGet(), line);
    char text[64];
    std::snprintf(text, sizeof text, "[0x%04X %s:%d]", static_cast<unsigned>(KOVACErrGet()),
                  KOVACErrFileGet(), KOVACErrLineGet());
    EXPECT_EQ(std::string(text), "[0x0D00 err_set_test:" + std::to_string(line) + "]");
}

int CheckedHalf(const char *szText) {
    // On a null pointer the macro records 0x0D00 in the slot and returns -1 from CheckedHalf.
    KOVAC_CHECK_ARG(((void *)0) != szText, -1);
    return 1;
}

TEST(ErrorSlot, ArgumentCheckRecordsBadParameters) {
    // Clearing the slot first lets the 0 after the passing call show that the check recorded
    // nothing.
    KOVACErrSet(0, nullptr, 0);
    EXPECT_EQ(CheckedHalf("x"), 1);
    EXPECT_EQ(KOVACErrGet(), 0);
    EXPECT_EQ(CheckedHalf(nullptr), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    EXPECT_STREQ(KOVACErrFileGet(), "err_set_test");
}

}  // namespace
