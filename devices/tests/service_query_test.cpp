// The service queries of the update engine: which services exist, which belong to a
// package, which are enabled; on real configuration files inside the sandbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexo_servicecfg.hpp"

namespace {

using vexo::devtest::Outcome;
using vexo::svctest::Items;
using vexo::svctest::kErrorDir;
using vexo::svctest::kMainDir;
using vexo::svctest::LoggedFrom;
using vexo::svctest::MainPath;
using vexo::svctest::MainWith;
using vexo::svctest::RuntimePath;
using vexo::svctest::ValidMain;
using vexo::test::Fixture;
using vexo::test::Sandbox;

// Only valid .cfg files in the main directory name a service. b fails validation because its
// upstart job map is not an array, and c.conf is skipped for its extension. A 240-byte name shows
// that names of any length a directory holds are supported.
TEST(ServiceEnum, NamesOfValidServicesOnly) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(MainPath("a"), ValidMain());
    fx.File(MainPath("b"), R"({"auto_start":"yes","init_job_map":{"upstart":"not an array"}})");
    fx.File(std::string(kMainDir) + "/c.conf", ValidMain());
    fx.File(MainPath("web.station"), ValidMain());
    fx.File(MainPath(std::string(240, 'n')), ValidMain());
    fx.Collect(kMainDir);
    fx.Collect(std::string(kErrorDir) + "/b.cfg");
    auto r = Sandbox(fx).Run([] {
        // The list starts with "first", and that entry is still in the result, so the enumeration
        // appends to the caller's list rather than replacing it.
        SZLIST *list = vexo::svctest::List({"first"});
        Sandbox::Note("rc", Outcome([&] { return VEXOServiceEnum(&list); }));
        // Sorting makes the expected string independent of the order the directory returns entries
        // in.
        KOVACSzListSort(list, 1);
        Sandbox::Note("names", Items(list));
        KOVACSzListFree(list);
        // A pointer to an empty (null) list is accepted as a list to fill, yet the expected note
        // shows it refused with 0x0D00, the same as a null pointer.
        SZLIST *none = nullptr;
        Sandbox::Note("null-list", Outcome([&] { return VEXOServiceEnum(&none); }));
        Sandbox::Note("null", Outcome([] { return VEXOServiceEnum(nullptr); }));
        // A leak found here makes the run's exit code 1, so r.ok() fails.
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The call still returns 0, while the note keeps 0x4000 from servicecfg_validate, left by b's
    // rejection.
    EXPECT_EQ(r.notes["rc"], "0 0x4000 servicecfg_validate");
    // A name of any length a directory holds comes out whole.
    EXPECT_EQ(r.notes["names"], "a\nfirst\n" + std::string(240, 'n') + "\nweb.station\n");
    // After enumeration b.cfg is gone from the main directory and sits in its error subdirectory,
    // while c.conf stays where it was.
    EXPECT_EQ(r.File(kMainDir).entries,
              (std::vector<std::string>{"a.cfg", "c.conf", "error", std::string(240, 'n') + ".cfg",
                                        "web.station.cfg"}));
    EXPECT_EQ(r.File(std::string(kErrorDir) + "/b.cfg").type, vexo::test::FileState::Regular);
    EXPECT_EQ(r.notes["null-list"], "-1 0x0D00 service_enum");
    EXPECT_EQ(r.notes["null"], "-1 0x0D00 service_enum");
}

// is_package counts only as the exact string "yes", and a runtime layer's value overrides the main
// file's. Enabled holds for auto_start "yes" or "pause" but not "enabled", and a runtime
// auto_start "no" turns it off. A pause member does not change it.
TEST(ServiceQueries, IsPackageAndIsEnabled) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *serv;
        const char *autoStart;  // the auto_start member's JSON value, NULL for none
        const char *extra;      // further members of the main file
        const char *runtime;    // runtime layer, NULL for none
        int package;
        int enabled;
    };
    static constexpr Case kCases[] = {
        {"pkg", R"("yes")", R"("is_package":"yes")", nullptr, 1, 1},
        {"pkg-case", R"("yes")", R"("is_package":"Yes")", nullptr, 0, 1},
        {"pkg-more", R"("yes")", R"("is_package":"yes!")", nullptr, 0, 1},
        {"pkg-long", R"("yes")", R"("is_package":"yesyesyesyesyesyesyesyesyesyesyesyes")", nullptr,
         0, 1},
        {"pkg-bool", R"("yes")", R"("is_package":true)", nullptr, 0, 1},
        {"pkg-runtime", R"("yes")", R"("is_package":"no")", R"({"is_package":"yes"})", 1, 1},
        {"not-started", R"("no")", R"("is_package":"yes")", nullptr, 1, 0},
        {"paused", R"("yes")", R"("pause":"yes")", nullptr, 0, 1},
        {"pause-value", R"("pause")", R"("x":1)", nullptr, 0, 1},
        {"enabled-word", R"("enabled")", R"("x":1)", nullptr, 0, 0},
        {"disabled-runtime", R"("yes")", R"("x":1)", R"({"auto_start":"no"})", 0, 0},
        // Without auto_start the main file is invalid: neither a package nor enabled.
        {"no-auto-start", nullptr, R"("is_package":"yes")", nullptr, 0, 0},
    };
    // Each case gets a main file built from its auto_start and extra members, plus a runtime layer
    // only when one is given.
    Fixture fx;
    for (const auto &c : kCases) {
        fx.File(MainPath(c.serv), MainWith(c.autoStart, c.extra));
        if (c.runtime != nullptr) {
            fx.File(RuntimePath(c.serv), c.runtime);
        }
    }
    // The closing brace is missing, so this file does not parse.
    fx.File(MainPath("not-json"), R"({"is_package":"yes","auto_start":"yes")");
    auto r = Sandbox(fx).Run([] {
        for (const auto &c : kCases) {
            Sandbox::Note(c.serv, std::to_string(VEXOServiceIsPackage(c.serv)) + " " +
                                      std::to_string(VEXOServiceIsEnabled(c.serv)));
        }
        // A missing service, an unparsable file, a name with a parent-directory step and an empty
        // name all yield 0 for both queries.
        for (const char *serv : {"missing", "not-json", "../x", ""}) {
            Sandbox::Note(serv, std::to_string(VEXOServiceIsPackage(serv)) + " " +
                                    std::to_string(VEXOServiceIsEnabled(serv)));
        }
        Sandbox::Note("null-package", Outcome([] { return VEXOServiceIsPackage(nullptr); }));
        Sandbox::Note("null-enabled", Outcome([] { return VEXOServiceIsEnabled(nullptr); }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const auto &c : kCases) {
        EXPECT_EQ(r.notes[c.serv], std::to_string(c.package) + " " + std::to_string(c.enabled))
            << c.serv;
    }
    for (const char *serv : {"missing", "not-json", "../x", ""}) {
        EXPECT_EQ(r.notes[serv], "0 0") << serv;
    }
    // A null name makes both queries return 0 with 0x0D00 and log the failed argument check, under
    // each function's own name.
    EXPECT_EQ(r.notes["null-package"], "0 0x0D00 service_is_package");
    EXPECT_EQ(r.notes["null-enabled"], "0 0x0D00 service_is_enabled");
    EXPECT_TRUE(
        LoggedFrom(r, "service_is_package", "Invaild Argument (((void *)0) != szService)=[0]"));
    EXPECT_TRUE(
        LoggedFrom(r, "service_is_enabled", "Invaild Argument (((void *)0) != szService)=[0]"));
}

}  // namespace
