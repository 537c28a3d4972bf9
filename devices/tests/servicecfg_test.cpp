// Service configuration layers, merging, writing and validation, on real files in the
// appliance's layer directories inside the sandbox.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexo_servicecfg.hpp"

namespace {

using vexo::devtest::ErrSlot;
using vexo::devtest::Format;
using vexo::devtest::Outcome;
using vexo::svctest::CanonPut;
using vexo::svctest::kErrorDir;
using vexo::svctest::kMainDir;
using vexo::svctest::kOverrideDir;
using vexo::svctest::kRuntimeDir;
using vexo::svctest::List;
using vexo::svctest::LoggedFrom;
using vexo::svctest::MainPath;
using vexo::svctest::OverridePath;
using vexo::svctest::PyCanon;
using vexo::svctest::RuntimePath;
using vexo::svctest::ValidMain;
using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::Sandbox;

// The buffer starts as "untouched", so the note shows whether the call wrote to it. The note is
// the Outcome string, a space, then the buffer text. A failing call leaves "untouched"; a
// successful one leaves the path, cut to fit cb.
std::string PathOutcome(SERVICECFG_TYPE type, const char *serv, int cb) {
    char buf[256] = "untouched";
    const std::string rc =
        Outcome([&] { return VEXOServiceCfgConfigPathGet(type, serv, buf, cb); });
    return rc + " " + buf;
}

// json-c's own compact text: for comparisons where the key order is known.
std::string Plain(json_object *obj) {
    // A null object becomes the text "NULL", so a failed read can be compared like any other
    // result.
    return obj == nullptr ? "NULL" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

// Runs VEXOServiceCfgConfigPathGet on every layer number, including out-of-range ones, and on
// names that are empty, dotted, slashed or null. It also tries sizes of zero and 10, and a null
// buffer. Each case expects either the full path or the argument error 0x0D00 with an untouched
// buffer.
TEST(ServiceCfgPath, LayersNamesAndArguments) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        SERVICECFG_TYPE type;
        const char *serv;
        int cb;
        const char *want;
    };
    // By the expected paths, layer 0 is the main directory, 1 the override and 2 the runtime. In
    // the short case cb is 10, so "/run/vexo" keeps 9 characters plus the terminator, and the
    // result is still 0. A name is refused when it is empty, "." or "..", or contains a slash,
    // while "..a" gives an ordinary file name.
    static constexpr Case kCases[] = {
        {"main", 0, "smb", 256, "0 0x0000 - /usr/vexo/etc/vexoservice.d/smb.cfg"},
        {"override", 1, "smb", 256, "0 0x0000 - /usr/vexo/etc/vexoservice.override/smb.cfg"},
        {"runtime", 2, "smb", 256, "0 0x0000 - /run/vexoservice/service/smb.cfg"},
        // A short buffer truncates and still succeeds.
        {"short", 2, "smb", 10, "0 0x0000 - /run/vexo"},
        {"layer3", 3, "smb", 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"layer-1", -1, "smb", 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"empty", 0, "", 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"dot", 1, ".", 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"dotdot", 2, "..", 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"slash", 0, "a/b", 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"escape", 2, "../../../etc/passwd", 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"null-name", 0, nullptr, 256, "-1 0x0D00 servicecfg_config_path_get untouched"},
        {"zero-size", 0, "smb", 0, "-1 0x0D00 servicecfg_config_path_get untouched"},
        // Dots inside a name are no way out.
        {"dots-inside", 0, "..a", 256, "0 0x0000 - /usr/vexo/etc/vexoservice.d/..a.cfg"},
    };
    // An empty fixture is enough, since computing a path reads no files.
    auto r = Sandbox(Fixture{}).Run([] {
        for (const auto &c : kCases) {
            Sandbox::Note(c.name, PathOutcome(c.type, c.serv, c.cb));
        }
        // No buffer to print here, so the note holds only the Outcome string.
        Sandbox::Note("null-buffer",
                      Outcome([] { return VEXOServiceCfgConfigPathGet(0, "a", nullptr, 16); }));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const auto &c : kCases) {
        EXPECT_EQ(r.notes[c.name], c.want) << c.name;
    }
    EXPECT_EQ(r.notes["null-buffer"], "-1 0x0D00 servicecfg_config_path_get");
    // These three log lines are the argument checks on the name, the buffer and the size, logged
    // by the cases with a null name, a null buffer and a zero size.
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_config_path_get",
                           "Invaild Argument (((void *)0) != szServ)=[0]"));
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_config_path_get",
                           "Invaild Argument (((void *)0) != szPath)=[0]"));
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_config_path_get", "Invaild Argument (0 < cbPath)=[0]"));
}

// Three layers of one service are merged, with the runtime layer last. Each top-level key takes
// its whole value from the last layer that has it, and nested objects are not merged. Here "both"
// ends up as "runtime", init_job_map comes only from the override, and required_resource comes
// only from the runtime.
TEST(ServiceCfgLayers, MergedViewTakesWholeTopLevelKeysFromLaterLayers) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(MainPath("full"), ValidMain(R"("both":"main","only_main":[1,2],)"
                                        R"("required_resource":{"volume":["v1"],"share":["s1"]})"));
    fx.File(OverridePath("full"),
            R"({"init_job_map":{"sysv":["s"]},"both":"override","only_override":true})");
    fx.File(RuntimePath("full"), R"({"both":"runtime","required_resource":{"custom":["c"]}})");
    fx.File(MainPath("plain"), ValidMain(R"("x":{"y":1})"));
    auto r = Sandbox(fx).Run([] {
        // The merged root comes from VEXOServiceCfgRootObjectGet and is handed to CanonPut, which
        // gives the note as sorted canonical JSON.
        Sandbox::Note("full", CanonPut(VEXOServiceCfgRootObjectGet("full")));
        Sandbox::Note("plain", CanonPut(VEXOServiceCfgRootObjectGet("plain")));
        // GetByType reads a single layer without merging: the override alone, with no main keys.
        Sandbox::Note("override", CanonPut(VEXOServiceCfgRootObjectGetByType(
                                      "full", SERVICECFG_TYPE_OVERRIDE)));
        // No override or runtime file: each reads as an empty object.
        Sandbox::Note("absent", CanonPut(VEXOServiceCfgRootObjectGetByType(
                                    "plain", SERVICECFG_TYPE_RUNTIME)));
        Sandbox::Note("null",
                      Outcome([] { return VEXOServiceCfgRootObjectGet(nullptr) == nullptr; }));
        // The exit code carries the leak check: 1 makes r.ok() false and fails the assertion
        // below.
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // init_job_map is the override's whole object (no upstart), required_resource the
    // runtime's (no volume, no share).
    EXPECT_EQ(r.notes["full"],
              R"({"auto_start":"yes","both":"runtime","init_job_map":{"sysv":["s"]},)"
              R"("only_main":[1,2],"only_override":true,"required_resource":{"custom":["c"]}})");
    // With no override or runtime file, the merged view equals the main file in canonical form.
    EXPECT_EQ(r.notes["plain"], PyCanon(ValidMain(R"("x":{"y":1})")));
    EXPECT_EQ(r.notes["override"],
              R"({"both":"override","init_job_map":{"sysv":["s"]},"only_override":true})");
    EXPECT_EQ(r.notes["absent"], "{}");
    // Outcome turns the comparison into 1, so the null name returned NULL and left code 0x0D00.
    EXPECT_EQ(r.notes["null"], "1 0x0D00 servicecfg_root_object_get");
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_get",
                           "Invaild Argument (((void *)0) != szServ)=[0]"));
}

// Override and runtime files of every bad shape: a parsable non-object is deleted, anything
// unparsable reads as empty and stays as it is.
TEST(ServiceCfgLayers, BadOverrideAndRuntimeFiles) {
    // Each bad case is placed once as an override file and once as a runtime file over a valid
    // main file. Every merged view must still equal the main file. Files that parse but are not
    // objects must be gone, with a log line naming the layer number; the others must remain byte
    // for byte.
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *serv;
        const char *content;
        bool deleted;
    };
    static constexpr Case kCases[] = {
        {"array", "[1,2]", true},
        {"number", "42\n", true},
        {"string", "\"text\"", true},
        {"boolean", "true ", true},
        {"truncated", R"({"volume":["v1")", false},
        {"garbage", "not json at all", false},
        {"empty", "", false},
        // json-c cannot tell a bare number at the end of the text from a cut one.
        {"bare-number", "42", false},
    };
    Fixture fx;
    for (const auto &c : kCases) {
        // Every case gives two services, "o-<case>" with the bad override and "r-<case>" with the
        // bad runtime file, so their layer paths never collide.
        for (const std::string layer : {"o", "r"}) {
            const std::string serv = layer + "-" + c.serv;
            fx.File(MainPath(serv), ValidMain(R"("k":"main")"));
            fx.File(layer == "o" ? OverridePath(serv) : RuntimePath(serv), c.content);
            fx.Collect(layer == "o" ? OverridePath(serv) : RuntimePath(serv));
        }
    }
    // The other layer of the runtime cases still counts.
    fx.File(OverridePath("r-array"), R"({"k":"override"})");
    auto r = Sandbox(fx).Run([] {
        for (const auto &c : kCases) {
            for (const std::string layer : {"o", "r"}) {
                const std::string serv = layer + "-" + c.serv;
                // The merged result is printed in json-c's own order and released here, inside the
                // sandbox, before the leak check.
                json_object *merged = VEXOServiceCfgRootObjectGet(serv.c_str());
                Sandbox::Note(serv, Plain(merged));
                json_object_put(merged);
            }
        }
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const auto &c : kCases) {
        for (const std::string layer : {"o", "r"}) {
            const std::string serv = layer + "-" + c.serv;
            const std::string path = layer == "o" ? OverridePath(serv) : RuntimePath(serv);
            // The expected value goes through json-c parsing as well, so both sides of the
            // comparison use the same key order.
            const std::string want = serv == "r-array" ? R"("k":"override")" : R"("k":"main")";
            json_object *expected = json_tokener_parse(ValidMain(want).c_str());
            EXPECT_EQ(r.notes[serv], Plain(expected)) << serv;
            json_object_put(expected);
            const FileState &f = r.File(path);
            // For deleted files the log line has 1 for an override and 2 for a runtime layer,
            // followed by the full path that was removed.
            if (c.deleted) {
                EXPECT_FALSE(f.exists()) << serv;
                EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_get",
                                       Format("Incorrect object format on service [%s] type [%d] "
                                              "config, remove file [%s]",
                                              serv.c_str(), layer == "o" ? 1 : 2, path.c_str())))
                    << serv;
            } else {
                // Unparsable files must remain ordinary files with their exact bytes, even the
                // empty one.
                EXPECT_EQ(f.type, FileState::Regular) << serv;
                EXPECT_EQ(f.content, c.content) << serv;
            }
        }
    }
}

// A main file that fails to parse, is not an object, or breaks a validation rule makes the whole
// service unreadable, even though the override holds a valid auto_start. Neither file is changed.
// A service with no main file also reads as NULL.
TEST(ServiceCfgLayers, BadMainFilesMakeTheServiceUnreadableAndStay) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *serv;
        const char *content;
        const char *log;  // a line of servicecfg_root_object_get or servicecfg_validate
    };
    static const Case kCases[] = {
        {"notjson", "{\"auto_start\":",
         "[/usr/vexo/etc/vexoservice.d/notjson.cfg] is not a json format file."},
        {"array", "[{\"auto_start\":\"yes\"}]", "Incorrect object format on service [array]"},
        {"number", "7\n", "Incorrect object format on service [number]"},
        {"wrongtype", R"({"auto_start":true,"init_job_map":{"upstart":["j"]}})",
         "[auto_start] json type is not correct"},
    };
    Fixture fx;
    for (const auto &c : kCases) {
        fx.File(MainPath(c.serv), c.content);
        fx.File(OverridePath(c.serv), R"({"auto_start":"yes"})");
        fx.Collect(MainPath(c.serv));
        fx.Collect(OverridePath(c.serv));
    }
    auto r = Sandbox(fx).Run([] {
        for (const auto &c : kCases) {
            // The buffer is filled beforehand so that "untouched" in the note proves the string
            // getter wrote nothing on failure.
            char buf[16] = "untouched";
            json_object *merged = VEXOServiceCfgRootObjectGet(c.serv);
            const int rc = VEXOServiceCfgStringValueGet(c.serv, "auto_start", buf, sizeof buf);
            Sandbox::Note(c.serv,
                          Format("%s %d %s", merged == nullptr ? "NULL" : "object", rc, buf));
            json_object_put(merged);
        }
        json_object *missing = VEXOServiceCfgRootObjectGet("missing");
        Sandbox::Note("missing", missing == nullptr ? "NULL" : "object");
        json_object_put(missing);
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const auto &c : kCases) {
        // Each case expects the merged view to be NULL, the string getter to return -1, and the
        // buffer to be untouched.
        EXPECT_EQ(r.notes[c.serv], "NULL -1 untouched") << c.serv;
        EXPECT_EQ(r.File(MainPath(c.serv)).content, c.content) << c.serv;
        EXPECT_EQ(r.File(OverridePath(c.serv)).content, R"({"auto_start":"yes"})") << c.serv;
        // Depending on the case, the log line comes from the reader or from the validator it
        // calls, so either source is accepted.
        EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_get", c.log) ||
                    LoggedFrom(r, "servicecfg_validate", c.log))
            << c.serv;
    }
    // A main file that does not parse also makes the reader log that validation of the file
    // failed.
    EXPECT_TRUE(
        LoggedFrom(r, "servicecfg_root_object_get",
                   "Failed to validate service file [/usr/vexo/etc/vexoservice.d/notjson.cfg]"));
    EXPECT_EQ(r.notes["missing"], "NULL");
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_get",
                           "service config for service [missing] is not exist"));
}

// Drives VEXOServiceCfgValidate over a table of files. Each row gives the expected Outcome string,
// and the log line it must produce or NULL for none. Missing required keys, empty arrays, wrong
// types and non-object roots each fail with 0x4000. A missing file fails with 0x0700, and a null
// path with 0x0D00.
TEST(ServiceCfgValidate, RuleTable) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        const char *content;  // NULL: no file
        const char *want;     // outcome
        const char *log;      // the row's line, NULL for none
    };
    // "complete" sets every known key plus an unknown one, so keys the rules do not list are
    // accepted. "not-json" reports the path in its parse error, while a root that parses but is no
    // object is reported under the empty name "[]".
    static constexpr Case kCases[] = {
        {"minimal", R"({"auto_start":"no","init_job_map":{"upstart":["j"]}})", "0 0x0000 -",
         nullptr},
        {"complete",
         R"({"service_name":"s","user_controllable":"yes","support_one_click_enable":"no",)"
         R"("auto_start":"yes","required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},)"
         R"("init_job_map":{"upstart":["u"],"sysv":["s"]},"required_vexoservice":["a"],)"
         R"("conflict_vexoservice":["b"],"firewall_section_map":["f"],"status_hook":"h",)"
         R"("start_hook":"h","stop_hook":"h","restart_hook":"h","reload_hook":"h",)"
         R"("display_name":"d","skip_bootup_check":"no","request_service":["r"],)"
         R"("set_start_on_bootup":"x","set_stop_on_bootup":"y","unknown":{"any":[]}})",
         "0 0x0000 -", nullptr},
        {"no-auto-start", R"({"init_job_map":{"upstart":["j"]}})", "-1 0x4000 servicecfg_validate",
         "required key [auto_start] not exist"},
        {"no-init-job-map", R"({"auto_start":"yes"})", "-1 0x4000 servicecfg_validate",
         "required key [init_job_map] not exist"},
        {"no-upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})",
         "-1 0x4000 servicecfg_validate", "required key [upstart] not exist"},
        {"empty-upstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})",
         "-1 0x4000 servicecfg_validate", "[upstart] json array is empty"},
        // Optional, but never empty.
        {"empty-sysv", R"({"auto_start":"yes","init_job_map":{"upstart":["j"],"sysv":[]}})",
         "-1 0x4000 servicecfg_validate", "[sysv] json array is empty"},
        {"resource-string",
         R"({"auto_start":"yes","required_resource":"v","init_job_map":{"upstart":["j"]}})",
         "-1 0x4000 servicecfg_validate", "[required_resource] is not a json type object"},
        {"share-string",
         R"({"auto_start":"yes","required_resource":{"share":"s"},"init_job_map":{"upstart":["j"]}})",
         "-1 0x4000 servicecfg_validate", "[share] json type is not correct"},
        {"auto-start-number", R"({"auto_start":1,"init_job_map":{"upstart":["j"]}})",
         "-1 0x4000 servicecfg_validate", "[auto_start] json type is not correct"},
        {"auto-start-null", R"({"auto_start":null,"init_job_map":{"upstart":["j"]}})",
         "-1 0x4000 servicecfg_validate", "[auto_start] json type is not correct"},
        {"init-job-map-array", R"({"auto_start":"yes","init_job_map":[{"upstart":["j"]}]})",
         "-1 0x4000 servicecfg_validate", "[init_job_map] json type is not correct"},
        {"hook-number", R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"stop_hook":0})",
         "-1 0x4000 servicecfg_validate", "[stop_hook] json type is not correct"},
        // A root that is no object fails at the first row, under an empty name.
        {"root-array", R"([{"auto_start":"yes"}])", "-1 0x4000 servicecfg_validate",
         "[] is not a json type object"},
        {"root-string", "\"x\"\n", "-1 0x4000 servicecfg_validate", "[] is not a json type object"},
        {"not-json", "{\"auto_start\":\"yes\"", "-1 0x4000 servicecfg_validate",
         "[/tmp/v/not-json.cfg] is not a json format file."},
        {"missing", nullptr, "-1 0x0700 servicecfg_validate", nullptr},
    };
    // Files exist only for rows with content, so the "missing" row reads a path with nothing
    // behind it.
    Fixture fx;
    for (const auto &c : kCases) {
        if (c.content != nullptr) {
            fx.File(std::string("/tmp/v/") + c.name + ".cfg", c.content);
        }
    }
    auto r = Sandbox(fx).Run([] {
        for (const auto &c : kCases) {
            const std::string path = std::string("/tmp/v/") + c.name + ".cfg";
            Sandbox::Note(c.name, Outcome([&] { return VEXOServiceCfgValidate(path.c_str()); }));
        }
        Sandbox::Note("null", Outcome([] { return VEXOServiceCfgValidate(nullptr); }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const auto &c : kCases) {
        EXPECT_EQ(r.notes[c.name], c.want) << c.name;
        const std::string path = std::string("/tmp/v/") + c.name + ".cfg";
        if (c.log != nullptr) {
            EXPECT_TRUE(LoggedFrom(r, "servicecfg_validate", c.log)) << c.name;
        }
        // The per-file line "CheckFromat failed" must appear exactly when a rule row failed. That
        // means every row with a log line except the unparsable one. Rows with no log line
        // (minimal, complete, missing) must not produce it.
        const bool rowFailed =
            c.log != nullptr && std::string(c.log).find("json format") == std::string::npos;
        EXPECT_EQ(LoggedFrom(r, "servicecfg_validate", "[" + path + "] CheckFromat failed"),
                  rowFailed)
            << c.name;
    }
    // A null path fails with the argument code 0x0D00 and logs "Bad Parameters.".
    EXPECT_EQ(r.notes["null"], "-1 0x0D00 servicecfg_validate");
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_validate", "Bad Parameters."));
}

// Enumeration lists the valid ".cfg" files of the main directory and moves those that fail
// validation (b, which does not parse, and c, with an empty upstart) into the error subdirectory.
// It leaves c.txt, e.cfg.bak, the directory d.cfg and the nameless ".cfg" where they are.
TEST(ServiceCfgEnum, ListsValidMainFilesAndMovesInvalidOnesAside) {
    VEXO_REQUIRE_SANDBOX();
    const std::string broken = "{\"auto_start\":";
    const std::string wrong = R"({"auto_start":"yes","init_job_map":{"upstart":[]}})";
    Fixture fx;
    fx.File(MainPath("a"), ValidMain());
    fx.File(MainPath("b"), broken);
    fx.File(MainPath("c"), wrong);
    fx.File(std::string(kMainDir) + "/c.txt", broken);
    fx.File(std::string(kMainDir) + "/e.cfg.bak", broken);
    // No service can have an empty name: this file is none.
    fx.File(std::string(kMainDir) + "/.cfg", ValidMain());
    fx.Dir(std::string(kMainDir) + "/d.cfg");
    fx.File(MainPath("f"), ValidMain());
    fx.Collect(kMainDir);
    fx.Collect(kErrorDir);
    fx.Collect(std::string(kErrorDir) + "/b.cfg");
    fx.Collect(std::string(kErrorDir) + "/c.cfg");
    auto r = Sandbox(fx).Run([] {
        // The list starts with "kept" to show that enumeration appends to the caller's list and
        // keeps what was there. Sorting makes the printed order independent of the directory
        // order.
        SZLIST *list = List({"kept"});
        const std::string rc = Outcome([&] { return VEXOServiceCfgEnum(&list); });
        KOVACSzListSort(list, 1);
        Sandbox::Note("rc", rc);
        Sandbox::Note("list", vexo::svctest::Items(list));
        KOVACSzListFree(list);
        Sandbox::Note("null", Outcome([] { return VEXOServiceCfgEnum(nullptr); }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // Success leaves the code of the last file that failed its check.
    EXPECT_EQ(r.notes["rc"], "0 0x4000 servicecfg_validate");
    EXPECT_EQ(r.notes["list"],
              "/usr/vexo/etc/vexoservice.d/a.cfg\n/usr/vexo/etc/vexoservice.d/f.cfg\nkept\n");
    // After enumeration, b.cfg and c.cfg are gone from the main directory and the new "error"
    // directory is there; everything else is unchanged.
    EXPECT_EQ(r.File(kMainDir).entries, (std::vector<std::string>{".cfg", "a.cfg", "c.txt", "d.cfg",
                                                                  "e.cfg.bak", "error", "f.cfg"}));
    // The error directory is created with mode 0755, and the moved files keep their exact content.
    EXPECT_EQ(r.File(kErrorDir).mode & 07777, 0755u);
    EXPECT_EQ(r.File(std::string(kErrorDir) + "/b.cfg").content, broken);
    EXPECT_EQ(r.File(std::string(kErrorDir) + "/c.cfg").content, wrong);
    // The second file moved aside finds the directory made for the first.
    EXPECT_TRUE(
        LoggedFrom(r, "servicecfg_enum",
                   "Failed to mkdir [/usr/vexo/etc/vexoservice.d/error] errno=17/File exists"));
    // A null list pointer is refused with the argument code.
    EXPECT_EQ(r.notes["null"], "-1 0x0D00 servicecfg_enum");
}

// With an empty fixture the main directory does not exist. Enumeration fails with 0x0900 from
// file_enum_dir and adds nothing to the list.
TEST(ServiceCfgEnum, MissingDirectoryFails) {
    VEXO_REQUIRE_SANDBOX();
    auto r = Sandbox(Fixture{}).Run([] {
        SZLIST *list = KOVACSzListAlloc(0);
        Sandbox::Note("rc", Outcome([&] { return VEXOServiceCfgEnum(&list); }));
        Sandbox::Note("count", std::to_string(list->nItem));
        KOVACSzListFree(list);
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["rc"], "-1 0x0900 file_enum_dir");
    EXPECT_EQ(r.notes["count"], "0");
}

TEST(ServiceCfgWrite, CreatesRootOwnedDirectoriesAndA0644FileThatPythonReads) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // The old override has mode 0600, so the expected 0644 later shows the file was created again
    // rather than overwritten in place.
    fx.File(OverridePath("smb"), R"({"old":1})", 0600);
    fx.Collect("/run/vexoservice");
    fx.Collect(kRuntimeDir);
    fx.Collect(RuntimePath("smb"));
    fx.Collect(kOverrideDir);
    fx.Collect(OverridePath("smb"));
    auto r = Sandbox(fx).Run([] {
        // A strict umask must not reach the layer files or directories.
        ::umask(077);
        // Escaped quotes, backslashes, a non-ASCII character, a fraction and a nested null check
        // that the written text parses back to the same values in Python's JSON reader.
        json_object *obj = json_tokener_parse(
            R"({"custom":["a","b"],"text":"quote \" slash \\ unicode \u00e9","n":1.5,"nested":{"x":null}})");
        Sandbox::Note("runtime", Outcome([&] {
                          return VEXOServiceCfgRootObjectSet("smb", obj, SERVICECFG_TYPE_RUNTIME);
                      }));
        json_object *small = json_tokener_parse(R"({"new":[true]})");
        Sandbox::Note("override", Outcome([&] {
                          return VEXOServiceCfgRootObjectSet("smb", small,
                                                             SERVICECFG_TYPE_OVERRIDE);
                      }));
        // Layer 5 is refused while the path is being computed, so the error names
        // servicecfg_config_path_get rather than the write.
        Sandbox::Note("bad-layer",
                      Outcome([&] { return VEXOServiceCfgRootObjectSet("smb", small, 5); }));
        Sandbox::Note("null-obj",
                      Outcome([&] { return VEXOServiceCfgRootObjectSet("smb", nullptr, 1); }));
        Sandbox::Note("null-name",
                      Outcome([&] { return VEXOServiceCfgRootObjectSet(nullptr, small, 1); }));
        Sandbox::Note("write-null",
                      Outcome([&] { return VEXOServiceCfgObjectWrite("/tmp/x.cfg", nullptr); }));
        // A path with no directory part fails, and the log reads "faild to get dir path".
        Sandbox::Note("write-nodir",
                      Outcome([&] { return VEXOServiceCfgObjectWrite("x.cfg", small); }));
        json_object_put(obj);
        json_object_put(small);
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["runtime"], "0 0x0000 -");
    EXPECT_EQ(r.notes["override"], "0 0x0000 -");
    EXPECT_EQ(r.notes["bad-layer"], "-1 0x0D00 servicecfg_config_path_get");
    EXPECT_EQ(r.notes["null-obj"], "-1 0x0D00 servicecfg_root_object_set");
    EXPECT_EQ(r.notes["null-name"], "-1 0x0D00 servicecfg_root_object_set");
    EXPECT_EQ(r.notes["write-null"], "-1 0x0D00 servicecfg_root_object_set");
    EXPECT_EQ(r.notes["write-nodir"], "-1 0x0D00 servicecfg_root_object_set");
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_set", "Invaild Argument (NULL != pObj)=[0]"));
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_set", "faild to get dir path [x.cfg]"));

    // Both runtime directories were created by the write as root:root with 0755, whatever the
    // umask of 077.
    for (const char *dir : {"/run/vexoservice", kRuntimeDir}) {
        const FileState &d = r.File(dir);
        EXPECT_EQ(d.type, FileState::Directory) << dir;
        EXPECT_EQ(d.mode & 07777, 0755u) << dir;
        EXPECT_EQ(d.uid, 0u) << dir;
        EXPECT_EQ(d.gid, 0u) << dir;
    }
    // Nothing but the file itself: no temporary left behind.
    EXPECT_EQ(r.File(kRuntimeDir).entries, std::vector<std::string>{"smb.cfg"});
    EXPECT_EQ(r.File(kOverrideDir).entries, std::vector<std::string>{"smb.cfg"});
    const FileState &runtime = r.File(RuntimePath("smb"));
    // The file mode is 0644 even under umask 077. PyCanon of its content shows Python's JSON
    // reader accepts the file with the same values.
    EXPECT_EQ(runtime.mode & 07777, 0644u);
    EXPECT_EQ(
        PyCanon(runtime.content),
        R"({"custom":["a","b"],"n":1.5,"nested":{"x":null},"text":"quote \" slash \\ unicode \u00e9"})");
    // The old override is replaced whole, and the new file is readable by all.
    const FileState &override = r.File(OverridePath("smb"));
    // The override keeps only the new object, with nothing from {"old":1} merged in, and its mode
    // went from 0600 to 0644.
    EXPECT_EQ(override.mode & 07777, 0644u);
    EXPECT_EQ(PyCanon(override.content), R"({"new":[true]})");
}

// Each of three writes fails at a different step: the rename onto a directory, the creation of a
// directory through a symlink, and a main file too large for its filesystem. Each must leave the
// existing entries as they were, with no temporary beside them.
TEST(ServiceCfgWrite, FailuresLeaveTheOldFileAndNoTemporary) {
    VEXO_REQUIRE_SANDBOX();
    const std::string old = R"({"auto_start":"no","init_job_map":{"upstart":["keep"]}})";
    Fixture fx;
    // A directory where the override file belongs: the rename must fail.
    fx.Dir(OverridePath("dir"));
    fx.File(OverridePath("dir") + "/inner", "x");
    // The run directory is a link to a file: the directory creation refuses it and the
    // file it points at stays.
    fx.File("/tmp/target", "precious");
    fx.Link("/run/vexoservice", "/tmp/target");
    // A small filesystem under the main layer, holding the old file.
    fx.prepare = [old] {
        // A 16 KiB tmpfs is mounted over the main directory, and the old file is written after the
        // mount so it lies on the small filesystem.
        vexo::devtest::Mount("tmpfs", kMainDir, "tmpfs", 0, "size=16k,mode=0755");
        FILE *f = std::fopen(MainPath("full").c_str(), "w");
        if (f == nullptr || std::fputs(old.c_str(), f) < 0 || std::fclose(f) != 0) {
            throw std::runtime_error("cannot write the old main file");
        }
    };
    fx.Collect(kOverrideDir);
    fx.Collect(OverridePath("dir"));
    fx.Collect("/run/vexoservice");
    fx.Collect("/tmp/target");
    fx.Collect(kMainDir);
    fx.Collect(MainPath("full"));
    auto r = Sandbox(fx).Run([] {
        json_object *obj = json_tokener_parse(R"({"custom":["c"]})");
        Sandbox::Note("rename", Outcome([&] {
                          return VEXOServiceCfgRootObjectSet("dir", obj, SERVICECFG_TYPE_OVERRIDE);
                      }));
        Sandbox::Note("link", Outcome([&] {
                          return VEXOServiceCfgRootObjectSet("x", obj, SERVICECFG_TYPE_RUNTIME);
                      }));
        // The auto_start string alone is 64 KiB, four times the tmpfs size, so writing the new
        // file cannot complete.
        json_object *big = json_object_new_object();
        json_object_object_add(big, "auto_start",
                               json_object_new_string(std::string(64 * 1024, 'y').c_str()));
        Sandbox::Note("full", Outcome([&] {
                          return VEXOServiceCfgRootObjectSet("full", big, SERVICECFG_TYPE_MAIN);
                      }));
        json_object_put(big);
        json_object_put(obj);
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // The rename onto the directory dir.cfg fails with 0x2800. The override directory still holds
    // only dir.cfg, and that directory still holds only "inner".
    EXPECT_EQ(r.notes["rename"], "-1 0x2800 servicecfg_root_object_set");
    EXPECT_EQ(r.File(kOverrideDir).entries, std::vector<std::string>{"dir.cfg"});
    EXPECT_EQ(r.File(OverridePath("dir")).entries, std::vector<std::string>{"inner"});

    // fs_mkdir_p refuses the symlinked /run/vexoservice with 0xA100. The link stays a link and its
    // target keeps "precious".
    EXPECT_EQ(r.notes["link"], "-1 0xA100 fs_mkdir_p");
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_set",
                           "VEXOFSMkdirP(/run/vexoservice/service) failed. [0xA100 fs_mkdir_p:"));
    EXPECT_EQ(r.File("/run/vexoservice").type, FileState::Symlink);
    EXPECT_EQ(r.File("/tmp/target").content, "precious");

    // The failure on the full filesystem is code 0x0B00, the same code the failed fsync gives in
    // the sync test. The old main file keeps its content, and no temporary is left.
    EXPECT_EQ(r.notes["full"], "-1 0x0B00 servicecfg_root_object_set");
    EXPECT_EQ(r.File(kMainDir).entries, std::vector<std::string>{"full.cfg"});
    EXPECT_EQ(r.File(MainPath("full")).content, old);
}

// The caller cannot reach into another directory through a service name, whatever it calls.
TEST(ServiceCfgNames, NamesThatLeaveTheLayerDirectoryAreRefusedEverywhere) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File("/tmp/victim.cfg", ValidMain());
    fx.File("/usr/vexo/etc/x.cfg", ValidMain());
    fx.Collect("/tmp");
    fx.Collect("/tmp/victim.cfg");
    fx.Collect("/usr/vexo/etc");
    fx.Collect("/usr/vexo/etc/x.cfg");
    fx.Collect("/run/vexoservice");
    auto r = Sandbox(fx).Run([] {
        json_object *obj = json_tokener_parse(R"({"custom":["c"]})");
        SZLIST *list = List({"c"});
        for (const char *serv : {"../../../../tmp/victim", "../x", "..", ".", "", "a/b"}) {
            const std::string get = Outcome([&] {
                json_object *o = VEXOServiceCfgRootObjectGet(serv);
                json_object_put(o);
                // RootObjectGet returns an object, so its result is turned into -1 or 0, and
                // Outcome then adds the error code it left.
                return o == nullptr ? -1 : 0;
            });
            const std::string set =
                Outcome([&] { return VEXOServiceCfgRootObjectSet(serv, obj, 2); });
            const std::string info =
                Outcome([&] { return VEXOServiceCfgConfigInfoSet(serv, 128, list); });
            Sandbox::Note(std::string("name:") + serv, get + "|" + set + "|" + info);
        }
        KOVACSzListFree(list);
        json_object_put(obj);
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const char *serv : {"../../../../tmp/victim", "../x", "..", ".", "", "a/b"}) {
        EXPECT_EQ(r.notes[std::string("name:") + serv],
                  "-1 0x0D00 servicecfg_config_path_get|-1 0x0D00 servicecfg_config_path_get|"
                  "-1 0x0D00 servicecfg_config_path_get")
            << serv;
    }
    EXPECT_EQ(r.File("/tmp/victim.cfg").content, ValidMain());
    EXPECT_EQ(r.File("/usr/vexo/etc/x.cfg").content, ValidMain());
    // /run/vexoservice was never created, so the runtime write with a bad name stopped before
    // making any directory.
    EXPECT_FALSE(r.File("/run/vexoservice").exists());
    EXPECT_EQ(r.File("/usr/vexo/etc").entries, std::vector<std::string>{"x.cfg"});
    // Any /tmp entry starting with "victim.cfg." would be a temporary written beside the victim
    // file.
    for (const auto &name : r.File("/tmp").entries) {
        EXPECT_NE(name.rfind("victim.cfg.", 0), 0u) << "a temporary left: " << name;
    }
}

// Without the capabilities that let root read any file, a mode-0000 layer file exists but
// cannot be read: it is a failure, never an empty layer that a write would replace.
TEST(ServiceCfgLayers, UnreadableLayerFileIsAFailureAndIsNotRewritten) {
    // With both DAC capabilities dropped, the mode-0000 override cannot be read. Reading that
    // layer alone fails with 0x0900, and a config-info write fails with the same code without
    // touching the file. The merged view falls back to the main file. Validating an unreadable
    // file fails with 0x8100.
    VEXO_REQUIRE_SANDBOX();
    const std::string override = R"({"required_resource":{"volume":["v1"]},"keep":"me"})";
    Fixture fx;
    fx.File(MainPath("smb"), ValidMain(R"("k":"main")"));
    fx.File(OverridePath("smb"), override, 0000);
    fx.File("/tmp/locked.cfg", ValidMain(), 0000);
    fx.Collect(OverridePath("smb"));
    fx.Collect(kOverrideDir);
    auto r = Sandbox(fx).Run([] {
        // Version 3 of the capability header uses two data words; capabilities below 32, as both
        // DAC ones are, live in data[0].
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        // Exit codes 2 and 3 mark a failure to read or set capabilities, kept apart from a leak or
        // a test failure.
        if (::syscall(SYS_capget, &header, data) != 0) {
            return 2;
        }
        // Clearing both bits from the effective and permitted sets removes root's ability to read
        // any file for the rest of this process.
        const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective &= ~drop;
        data[0].permitted &= ~drop;
        if (::syscall(SYS_capset, &header, data) != 0) {
            return 3;
        }
        // The error slot is set to zero before the read, so the code that ErrSlot shows afterwards
        // comes from this call.
        KOVACErrSet(0, nullptr, 0);
        json_object *layer = VEXOServiceCfgRootObjectGetByType("smb", SERVICECFG_TYPE_OVERRIDE);
        Sandbox::Note("layer", (layer == nullptr ? "NULL " : "object ") + ErrSlot());
        json_object_put(layer);
        SZLIST *list = List({"v2"});
        // The volume write must read the override layer first. Because that read fails, the whole
        // call fails instead of writing a new override built from an empty object.
        Sandbox::Note("set", Outcome([&] {
                          return VEXOServiceCfgConfigInfoSet("smb", SERVICECFG_KEY_VOLUME, list);
                      }));
        KOVACSzListFree(list);
        // The merged view skips the layer it cannot read.
        Sandbox::Note("merged", CanonPut(VEXOServiceCfgRootObjectGet("smb")));
        Sandbox::Note("validate",
                      Outcome([] { return VEXOServiceCfgValidate("/tmp/locked.cfg"); }));
        return 0;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["layer"], "NULL 0x0900 servicecfg_file_read");
    EXPECT_EQ(r.notes["set"], "-1 0x0900 servicecfg_file_read");
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_config_info_set",
                           "Failed to get json object for set service config info"));
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_get",
                           "Failed to read config [/usr/vexo/etc/vexoservice.override/smb.cfg] of "
                           "service [smb] (Permission denied)"));
    EXPECT_EQ(r.notes["merged"], PyCanon(ValidMain(R"("k":"main")")));
    EXPECT_EQ(r.notes["validate"], "-1 0x8100 servicecfg_validate");
    // The override keeps its content and mode 0000, and its directory holds only smb.cfg, so no
    // temporary was left.
    EXPECT_EQ(r.File(OverridePath("smb")).content, override);
    EXPECT_EQ(r.File(OverridePath("smb")).mode & 07777, 0u);
    EXPECT_EQ(r.File(kOverrideDir).entries, std::vector<std::string>{"smb.cfg"});
}

// ServiceCfgObjectMerge runs on plain json-c objects, with no sandbox or files.
TEST(ServiceCfgMerge, SourceIntoTargetSharesValuesAndIgnoresNonObjects) {
    json_object *target = json_tokener_parse(R"({"a":1,"b":{"x":1},"c":3})");
    json_object *source = json_tokener_parse(R"({"b":{"y":2},"d":[4]})");
    // Each top-level key of the source replaces the target's whole value. Here b becomes {"y":2}
    // and loses x. By the expected text, a replaced key moves behind the target's remaining keys,
    // and new keys follow in source order.
    ServiceCfgObjectMerge(source, target);
    EXPECT_STREQ(json_object_to_json_string_ext(target, JSON_C_TO_STRING_PLAIN),
                 R"({"a":1,"c":3,"b":{"y":2},"d":[4]})");
    // The values are shared, not copied.
    json_object *bs = nullptr;
    json_object *bt = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(source, "b", &bs));
    ASSERT_TRUE(json_object_object_get_ex(target, "b", &bt));
    // The same pointer under both parents shows that the value was shared through its reference
    // count, not copied.
    EXPECT_EQ(bs, bt);
    json_object_put(source);
    // Still owned by the target after the source is gone.
    EXPECT_STREQ(json_object_to_json_string_ext(bt, JSON_C_TO_STRING_PLAIN), R"({"y":2})");

    json_object *array = json_tokener_parse("[1]");
    const std::string before = json_object_to_json_string_ext(target, JSON_C_TO_STRING_PLAIN);
    // A null or non-object on either side, and an object merged into itself, must leave both
    // arguments exactly as they were.
    ServiceCfgObjectMerge(nullptr, target);
    ServiceCfgObjectMerge(array, target);
    ServiceCfgObjectMerge(target, array);
    ServiceCfgObjectMerge(target, nullptr);
    // An object merged into itself must stay whole (each value would be freed first).
    ServiceCfgObjectMerge(target, target);
    EXPECT_EQ(json_object_to_json_string_ext(target, JSON_C_TO_STRING_PLAIN), before);
    EXPECT_STREQ(json_object_to_json_string_ext(array, JSON_C_TO_STRING_PLAIN), "[1]");
    json_object_put(array);
    json_object_put(target);
}

}  // namespace
