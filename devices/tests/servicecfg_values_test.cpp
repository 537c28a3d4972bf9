// Service configuration values, run keys and info-key lists, read from the merged view
// and written to their layer, on real files inside the sandbox.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "vexo_servicecfg.hpp"

namespace {

using vexo::devtest::ErrSlot;
using vexo::devtest::Format;
using vexo::devtest::Outcome;
using vexo::svctest::List;
using vexo::svctest::MainWith;
using vexo::svctest::Items;
using vexo::svctest::kOverrideDir;
using vexo::svctest::kRuntimeDir;
using vexo::svctest::LoggedFrom;
using vexo::svctest::MainPath;
using vexo::svctest::OverridePath;
using vexo::svctest::PyCanon;
using vexo::svctest::RuntimePath;
using vexo::svctest::ValidMain;
using vexo::test::FileState;
using vexo::test::Fixture;
using vexo::test::Sandbox;

// Each case writes a main file for its own service, with the given auto_start text and an optional
// pause key, then reads the run key back in the sandbox. The expected "rc runkey code file"
// strings show matching that ignores case: "YES" with "Yes" gives 3, "yes" alone gives 1, "no"
// gives 2 even with pause "yes", and "Pause" gives 3.
TEST(ServiceCfgRunkey, AutoStartAndPauseTable) {
    VEXO_REQUIRE_SANDBOX();
    struct Case {
        const char *serv;
        const char *autoStart;  // JSON value text; NULL: absent
        const char *pause;      // JSON value text; NULL: absent
        const char *want;       // "rc runkey code file"
    };
    // The last two failing rows pin down which step rejects them: a numeric pause fails in
    // servicecfg_string_value_get, so pause must be a JSON string, while a missing auto_start is
    // already refused by validation.
    static constexpr Case kCases[] = {
        {"yes-yes", "\"YES\"", "\"Yes\"", "0 3 0x0000 -"},
        {"yes", "\"yes\"", nullptr, "0 1 0x0000 -"},
        {"yes-no", "\"Yes\"", "\"no\"", "0 1 0x0000 -"},
        {"no", "\"no\"", "\"yes\"", "0 2 0x0000 -"},
        {"pause", "\"Pause\"", nullptr, "0 3 0x0000 -"},
        {"enabled", "\"enabled\"", nullptr, "-1 9 0x4000 servicecfg_service_runkey_get"},
        {"empty", "\"\"", nullptr, "-1 9 0x4000 servicecfg_service_runkey_get"},
        // Only five characters count: "yesss" is no "yes", "pause" + more is "pause".
        {"yes-more", "\"yesss\"", nullptr, "-1 9 0x4000 servicecfg_service_runkey_get"},
        {"pause-more", "\"pausedXYZ\"", nullptr, "0 3 0x0000 -"},
        {"yes-pause-more", "\"yes\"", "\"yesXY\"", "0 1 0x0000 -"},
        {"pause-number", "\"yes\"", "1", "-1 9 0x4000 servicecfg_string_value_get"},
        // A main file without auto_start does not validate.
        {"absent", nullptr, nullptr, "-1 9 0x4000 servicecfg_validate"},
    };
    // Files are registered on the fixture first; the sandbox is built from them when Run is
    // called.
    Fixture fx;
    for (const auto &c : kCases) {
        // Builds a `"pause":<value>` fragment, or an empty string so that MainWith leaves the key
        // out. For example, pause `"Yes"` becomes `"pause":"Yes"`.
        const std::string pause = c.pause != nullptr ? std::string(R"("pause":)") + c.pause : "";
        fx.File(MainPath(c.serv), MainWith(c.autoStart, pause));
    }
    // The merged view decides: the runtime layer turns "no" into "yes".
    fx.File(MainPath("layered"), R"({"auto_start":"no","init_job_map":{"upstart":["j"]}})");
    // Both keys are overridden by the runtime layer, so the merged view is auto_start yes with
    // pause yes, and the expected result 3 matches the yes-yes row.
    fx.File(RuntimePath("layered"), R"({"auto_start":"yes","pause":"yes"})");
    auto r = Sandbox(fx).Run([] {
        // Outcome yields "rc code function". The run key is spliced in after the first space, so
        // "0 0x0000 -" with runKey 3 becomes "0 3 0x0000 -".
        auto note = [](const char *serv) {
            // Seeded with 9 so a call that fails without writing shows as 9, as every failing row
            // expects.
            int runKey = 9;
            const std::string rc =
                Outcome([&] { return VEXOServiceCfgServiceRunkeyGet(serv, &runKey); });
            const std::string code = rc.substr(rc.find(' ') + 1);
            Sandbox::Note(serv,
                          rc.substr(0, rc.find(' ')) + " " + std::to_string(runKey) + " " + code);
        };
        for (const auto &c : kCases) {
            note(c.serv);
        }
        note("layered");
        // A NULL output pointer and a NULL service name are both rejected with 0x0D00 before
        // anything is read.
        Sandbox::Note("null-out",
                      Outcome([] { return VEXOServiceCfgServiceRunkeyGet("yes", nullptr); }));
        int runKey = 9;
        Sandbox::Note("null-name",
                      Outcome([&] { return VEXOServiceCfgServiceRunkeyGet(nullptr, &runKey); }));
        // The body's status reflects the leak check, so allocations left behind by the calls make
        // the run report a failure.
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    for (const auto &c : kCases) {
        EXPECT_EQ(r.notes[c.serv], c.want) << c.serv;
    }
    EXPECT_EQ(r.notes["layered"], "0 3 0x0000 -");
    EXPECT_EQ(r.notes["null-out"], "-1 0x0D00 servicecfg_service_runkey_get");
    EXPECT_EQ(r.notes["null-name"], "-1 0x0D00 servicecfg_service_runkey_get");
}

// Reads through a buffer of the given size. A found string returns 1 and is cut to size-1
// characters plus the terminator: size 4 gives "abc" and size 1 gives "". A missing key returns 0
// and leaves the buffer alone. Non-string values give 0x4000, and bad arguments give 0x0D00.
TEST(ServiceCfgStringValue, TypesTruncationAndArguments) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    // One value of each JSON kind (string, array, number, null) so each type branch is exercised.
    fx.File(MainPath("smb"), ValidMain(R"("text":"abcdef","list":["a"],"num":5,"nul":null)"));
    // The key "late" exists only in the runtime layer, so reading it shows that the merged view
    // includes that layer.
    fx.File(RuntimePath("smb"), R"({"late":"runtime"})");
    auto r = Sandbox(fx).Run([] {
        struct Read {
            const char *name;
            const char *serv;
            const char *key;
            int size;
        };
        static constexpr Read kReads[] = {
            {"text", "smb", "text", 64},        {"truncated", "smb", "text", 4},
            {"one-byte", "smb", "text", 1},     {"late", "smb", "late", 64},
            {"missing", "smb", "nothing", 64},  {"array", "smb", "list", 64},
            {"number", "smb", "num", 64},       {"null-value", "smb", "nul", 64},
            {"no-service", "none", "text", 64}, {"zero-size", "smb", "text", 0},
            {"null-key", "smb", nullptr, 64},   {"null-name", nullptr, "text", 64},
        };
        for (const auto &c : kReads) {
            // Starts as "untouched" so the note shows whether the call wrote into the buffer at
            // all.
            char buf[64] = "untouched";
            const std::string rc =
                Outcome([&] { return VEXOServiceCfgStringValueGet(c.serv, c.key, buf, c.size); });
            Sandbox::Note(c.name, rc + " [" + buf + "]");
        }
        // There is no buffer to print here, so only the outcome is noted.
        Sandbox::Note("null-buffer", Outcome([] {
                          return VEXOServiceCfgStringValueGet("smb", "text", nullptr, 8);
                      }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["text"], "1 0x0000 - [abcdef]");
    EXPECT_EQ(r.notes["truncated"], "1 0x0000 - [abc]");
    EXPECT_EQ(r.notes["one-byte"], "1 0x0000 - []");
    EXPECT_EQ(r.notes["late"], "1 0x0000 - [runtime]");
    EXPECT_EQ(r.notes["missing"], "0 0x0000 - [untouched]");
    EXPECT_EQ(r.notes["array"], "-1 0x4000 servicecfg_string_value_get [untouched]");
    EXPECT_EQ(r.notes["number"], "-1 0x4000 servicecfg_string_value_get [untouched]");
    EXPECT_EQ(r.notes["null-value"], "-1 0x4000 servicecfg_string_value_get [untouched]");
    EXPECT_EQ(r.notes["no-service"], "-1 0x0000 - [untouched]");
    EXPECT_EQ(r.notes["zero-size"], "-1 0x0D00 servicecfg_string_value_get [untouched]");
    EXPECT_EQ(r.notes["null-key"], "-1 0x0D00 servicecfg_string_value_get [untouched]");
    EXPECT_EQ(r.notes["null-name"], "-1 0x0D00 servicecfg_string_value_get [untouched]");
    EXPECT_EQ(r.notes["null-buffer"], "-1 0x0D00 servicecfg_string_value_get");
    // An unknown service fails with code 0x0000, so the log line from servicecfg_root_object_get
    // is the only trace of why.
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_root_object_get",
                           "service config for service [none] is not exist"));
}

// Runs in-process without the sandbox. Only string elements not already in the list are appended,
// and the call returns the list's item count afterwards. Starting from ["b"], the array adds "a"
// and "c" and skips 1, the second "b", null, the second "a" and the object, giving 3. A key that
// is missing or not an array returns 0.
TEST(ServiceCfgListFromArray, AddsNewStringsOnly) {
    json_object *obj =
        json_tokener_parse(R"({"k":["a",1,"b",null,"a",{"c":1},"c"],"n":5,"s":"x"})");
    // The list starts with "b" so the duplicate check against existing items is covered.
    SZLIST *list = KOVACSzListAlloc(0);
    KOVACSzListAppend(&list, "b");
    EXPECT_EQ(VEXOServiceCfgListGetFromArray(obj, "k", &list), 3);
    EXPECT_EQ(Items(list), "b\na\nc\n");
    EXPECT_EQ(VEXOServiceCfgListGetFromArray(obj, "n", &list), 0);
    EXPECT_EQ(VEXOServiceCfgListGetFromArray(obj, "s", &list), 0);
    EXPECT_EQ(VEXOServiceCfgListGetFromArray(obj, "absent", &list), 0);
    // The three zero-returning calls left the list as it was.
    EXPECT_EQ(list->nItem, 3);
    // Many items: the list grows and the caller's pointer follows.
    json_object *many = json_object_new_object();
    json_object *array = json_object_new_array();
    // 300 new strings force the list to grow. Since the list is passed by address, the call may
    // replace the pointer, and the test keeps using the updated one.
    for (int i = 0; i < 300; ++i) {
        json_object_array_add(array, json_object_new_string(("item-" + std::to_string(i)).c_str()));
    }
    json_object_object_add(many, "k", array);
    EXPECT_EQ(VEXOServiceCfgListGetFromArray(many, "k", &list), 303);
    // Index 302 is the last of 303 items, which shows that appending keeps array order.
    EXPECT_STREQ(KOVACSzListGet(list, 302), "item-299");

    // A NULL object, a NULL key and a NULL list pointer must each fail with -1 and 0x0D00.
    struct Bad {
        const char *name;
        json_object *obj;
        const char *key;
        bool nullList;
    };
    SZLIST *none = nullptr;
    for (const Bad &b : {Bad{"obj", nullptr, "k", false}, Bad{"key", obj, nullptr, false},
                         Bad{"list", obj, "k", true}}) {
        // The error slot is cleared before each call so the 0x0D00 checked next must come from
        // that call.
        KOVACErrSet(0, nullptr, 0);
        EXPECT_EQ(VEXOServiceCfgListGetFromArray(b.obj, b.key, b.nullList ? nullptr : &list), -1)
            << b.name;
        EXPECT_EQ(KOVACErrGet(), 0x0D00) << b.name;
    }
    KOVACErrSet(0, nullptr, 0);
    // A pointer to a NULL list is refused as well, not treated as an empty list.
    EXPECT_EQ(VEXOServiceCfgListGetFromArray(obj, "k", &none), -1);
    EXPECT_EQ(KOVACErrGet(), 0x0D00);
    // None of the failed calls changed the list.
    EXPECT_EQ(list->nItem, 303);
    KOVACSzListFree(list);
    // json_object_put on the root also releases the array attached with json_object_object_add.
    json_object_put(many);
    json_object_put(obj);
}

// Each read appends an info key's strings from the merged layers to a list that already holds "b".
// Existing items and non-strings are skipped, so share ["a","b",3,"a"] adds only "a". When the
// holder object is absent the call succeeds with nothing added. A holder that is not an object
// gives 0x4000, and an unknown or combined key gives 0x0D00.
TEST(ServiceCfgConfigInfo, GetReadsTheMergedViewWithoutDuplicates) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(MainPath("smb"),
            ValidMain(R"("required_resource":{"share":["a","b",3,"a"],"custom":["inner"]},)"
                      R"("custom":["top"],"request_service":["r1"],"required_vexoservice":["q"])"));
    // The override's list replaces the main file's ["q"] entirely rather than merging with it, as
    // the expected "b,o1,o2" shows.
    fx.File(OverridePath("smb"), R"({"required_vexoservice":["o1","o2"]})");
    fx.File(MainPath("plain"), ValidMain());
    // A later layer may break what the main file's check held.
    fx.File(MainPath("broken"), ValidMain(R"("required_resource":{"volume":["v"]})"));
    // The override turns required_resource into an array and init_job_map into a string, the two
    // holder kinds the reads below reject.
    fx.File(OverridePath("broken"), R"({"required_resource":["v"],"init_job_map":"x"})");
    auto r = Sandbox(fx).Run([] {
        struct Get {
            const char *name;
            const char *serv;
            SERVICECFG_KEY key;
        };
        static constexpr Get kGets[] = {
            {"share", "smb", SERVICECFG_KEY_SHARE},
            {"volume-absent", "smb", SERVICECFG_KEY_VOLUME},
            {"custom", "smb", SERVICECFG_KEY_CUSTOM},
            {"upstart", "smb", SERVICECFG_KEY_UPSTART},
            {"sysv-absent", "smb", SERVICECFG_KEY_SYSV},
            {"required", "smb", SERVICECFG_KEY_REQUIRED_SERVICE},
            {"request", "smb", SERVICECFG_KEY_REQUEST_SERVICE},
            {"holder-absent", "plain", SERVICECFG_KEY_SHARE},
            {"holder-array", "broken", SERVICECFG_KEY_VOLUME},
            {"holder-string", "broken", SERVICECFG_KEY_UPSTART},
            // Identifiers are matched whole: volume | share names no key.
            {"combined", "smb", SERVICECFG_KEY_VOLUME | SERVICECFG_KEY_SHARE},
            {"unknown", "smb", 512},
            {"no-service", "none", SERVICECFG_KEY_SHARE},
        };
        for (const auto &g : kGets) {
            // The preset "b" shows that reads append and skip entries already present.
            SZLIST *list = List({"b"});
            const std::string rc =
                Outcome([&] { return VEXOServiceCfgConfigInfoGet(g.serv, g.key, &list); });
            std::string items = Items(list);
            // Newlines become commas to keep each note on one line.
            for (auto &ch : items) {
                ch = ch == '\n' ? ',' : ch;
            }
            Sandbox::Note(g.name, rc + " " + items);
            KOVACSzListFree(list);
        }
        SZLIST *none = nullptr;
        // A pointer to a NULL list and a NULL pointer are both argument errors.
        Sandbox::Note("null-list",
                      Outcome([&] { return VEXOServiceCfgConfigInfoGet("smb", 2, &none); }));
        Sandbox::Note("null-pointer",
                      Outcome([] { return VEXOServiceCfgConfigInfoGet("smb", 2, nullptr); }));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.notes["share"], "0 0x0000 - b,a,");
    EXPECT_EQ(r.notes["volume-absent"], "0 0x0000 - b,");
    // The info key custom is the top-level list, not required_resource's.
    EXPECT_EQ(r.notes["custom"], "0 0x0000 - b,top,");
    EXPECT_EQ(r.notes["upstart"], "0 0x0000 - b,job,");
    EXPECT_EQ(r.notes["sysv-absent"], "0 0x0000 - b,");
    EXPECT_EQ(r.notes["required"], "0 0x0000 - b,o1,o2,");
    EXPECT_EQ(r.notes["request"], "0 0x0000 - b,r1,");
    EXPECT_EQ(r.notes["holder-absent"], "0 0x0000 - b,");
    EXPECT_EQ(r.notes["holder-array"], "-1 0x4000 servicecfg_config_info_get b,");
    EXPECT_EQ(r.notes["holder-string"], "-1 0x4000 servicecfg_config_info_get b,");
    EXPECT_EQ(r.notes["combined"], "-1 0x0D00 servicecfg_config_info_get b,");
    EXPECT_EQ(r.notes["unknown"], "-1 0x0D00 servicecfg_config_info_get b,");
    EXPECT_EQ(r.notes["no-service"], "-1 0x0000 - b,");
    EXPECT_EQ(r.notes["null-list"], "-1 0x0D00 servicecfg_config_info_get");
    EXPECT_EQ(r.notes["null-pointer"], "-1 0x0D00 servicecfg_config_info_get");
}

// Set writes the resource and init_job_map keys into the override layer and custom into the
// runtime layer, as the final files show. The other keys are kept, an empty list removes the key
// and the files are left with mode 0644. Get then reads the merged result.
TEST(ServiceCfgConfigInfo, SetWritesTheKeysLayerAndPythonReadsIt) {
    VEXO_REQUIRE_SANDBOX();
    Fixture fx;
    fx.File(MainPath("smb"),
            ValidMain(R"("custom":["main"],"required_resource":{"share":["s1"]})"));
    // "keep" must survive rewrites; the sysv list is removed later by the set with a NULL list.
    fx.File(OverridePath("smb"), R"({"keep":1,"init_job_map":{"sysv":["s"]}})");
    // The runtime layer's "custom" is replaced and then removed, while "other" must stay.
    fx.File(RuntimePath("smb"), R"({"custom":["old"],"other":"stays"})");
    // An override that does not parse reads as empty: the rewrite holds only the new key.
    fx.File(MainPath("broken"), ValidMain());
    fx.File(OverridePath("broken"), R"({"keep":1,"required_resource":{"share":["s"])");
    // A runtime layer that parses but is no object is deleted by the read, and the set fails.
    fx.File(MainPath("array"), ValidMain());
    fx.File(RuntimePath("array"), R"(["custom"])");
    fx.File(MainPath("stringres"), ValidMain());
    // A string holder is replaced by an object holding the new key, per the final file.
    fx.File(OverridePath("stringres"), R"({"required_resource":"v"})");
    // Collecting these paths lets r.File report their content, mode and existence after the run.
    for (const char *serv : {"smb", "broken", "array", "stringres"}) {
        fx.Collect(OverridePath(serv));
        fx.Collect(RuntimePath(serv));
    }
    fx.Collect(RuntimePath("fresh"));
    fx.Collect(kOverrideDir);
    fx.Collect(kRuntimeDir);
    auto r = Sandbox(fx).Run([] {
        // The test frees each list after the call, so the list stays the caller's to release.
        auto set = [](const char *name, const char *serv, SERVICECFG_KEY key, SZLIST *l) {
            Sandbox::Note(name, Outcome([&] { return VEXOServiceCfgConfigInfoSet(serv, key, l); }));
            KOVACSzListFree(l);
        };
        // Each read starts from an empty list, so the note shows exactly what the merged view
        // yields.
        auto get = [](const char *name, const char *serv, SERVICECFG_KEY key) {
            SZLIST *l = KOVACSzListAlloc(0);
            const std::string rc =
                Outcome([&] { return VEXOServiceCfgConfigInfoGet(serv, key, &l); });
            Sandbox::Note(name, rc + " " + Items(l));
            KOVACSzListFree(l);
        };
        // Duplicates stay in the file; the reader drops them.
        set("set-upstart", "smb", SERVICECFG_KEY_UPSTART, List({"u1", "u2", "u1", ""}));
        get("get-upstart", "smb", SERVICECFG_KEY_UPSTART);
        set("set-volume", "smb", SERVICECFG_KEY_VOLUME, List({"v1"}));
        // required_resource of the override now hides the main file's share.
        get("get-share", "smb", SERVICECFG_KEY_SHARE);
        set("set-custom", "smb", SERVICECFG_KEY_CUSTOM, List({"x", "y"}));
        get("get-custom", "smb", SERVICECFG_KEY_CUSTOM);
        // An empty list removes the key; the main file's list shows again.
        set("clear-custom", "smb", SERVICECFG_KEY_CUSTOM, List({}));
        get("get-custom-cleared", "smb", SERVICECFG_KEY_CUSTOM);
        set("clear-sysv", "smb", SERVICECFG_KEY_SYSV, nullptr);
        set("broken", "broken", SERVICECFG_KEY_VOLUME, List({"v"}));
        set("array", "array", SERVICECFG_KEY_CUSTOM, List({"c"}));
        set("stringres", "stringres", SERVICECFG_KEY_SHARE, List({"s"}));
        // No configuration at all: the runtime layer is still written.
        set("fresh", "fresh", SERVICECFG_KEY_CUSTOM, List({"f"}));
        set("combined", "smb", SERVICECFG_KEY_VOLUME | SERVICECFG_KEY_SHARE, List({"x"}));
        set("null-name", nullptr, SERVICECFG_KEY_CUSTOM, List({"x"}));
        return vexo::devtest::LeakFree() ? 0 : 1;
    });
    VEXO_SANDBOX_SKIP_IF_UNAVAILABLE(r);
    ASSERT_TRUE(r.ok()) << r.Describe();
    // Every write except "array", "combined" and "null-name" succeeds; the "broken" and
    // "stringres" rewrites succeed too.
    for (const char *name : {"set-upstart", "set-volume", "set-custom", "clear-custom",
                             "clear-sysv", "broken", "stringres", "fresh"}) {
        EXPECT_EQ(r.notes[name], "0 0x0000 -") << name;
    }
    // The file keeps u1 twice, but the read lists it once; the empty string is still kept as an
    // item.
    EXPECT_EQ(r.notes["get-upstart"], "0 0x0000 - u1\nu2\n\n");
    EXPECT_EQ(r.notes["get-share"], "0 0x0000 - ");
    EXPECT_EQ(r.notes["get-custom"], "0 0x0000 - x\ny\n");
    EXPECT_EQ(r.notes["get-custom-cleared"], "0 0x0000 - main\n");
    EXPECT_EQ(r.notes["combined"], "-1 0x0D00 servicecfg_config_info_set");
    EXPECT_EQ(r.notes["null-name"], "-1 0x0D00 servicecfg_config_info_set");

    // The expected text lists keys in sorted order, so the comparison goes through PyCanon rather
    // than the raw file bytes.
    EXPECT_EQ(
        PyCanon(r.File(OverridePath("smb")).content),
        R"({"init_job_map":{"upstart":["u1","u2","u1",""]},"keep":1,"required_resource":{"volume":["v1"]}})");
    // Clearing custom removed it from the runtime layer while "other" stayed.
    EXPECT_EQ(PyCanon(r.File(RuntimePath("smb")).content), R"({"other":"stays"})");
    EXPECT_EQ(PyCanon(r.File(OverridePath("broken")).content),
              R"({"required_resource":{"volume":["v"]}})");
    EXPECT_EQ(PyCanon(r.File(OverridePath("stringres")).content),
              R"({"required_resource":{"share":["s"]}})");
    EXPECT_EQ(PyCanon(r.File(RuntimePath("fresh")).content), R"({"custom":["f"]})");
    for (const char *serv : {"smb", "broken", "stringres"}) {
        EXPECT_EQ(r.File(OverridePath(serv)).mode & 07777, 0644u) << serv;
    }

    // The failure is reported from the root read, and the non-object runtime file is gone
    // afterwards.
    EXPECT_EQ(r.notes["array"], "-1 0x4000 servicecfg_root_object_get");
    EXPECT_FALSE(r.File(RuntimePath("array")).exists());
    EXPECT_TRUE(LoggedFrom(r, "servicecfg_config_info_set",
                           "Failed to get json object for set service config info"));
    // No temporary is left in either layer.
    EXPECT_EQ(r.File(kOverrideDir).entries,
              (std::vector<std::string>{"broken.cfg", "smb.cfg", "stringres.cfg"}));
    // Only the .cfg files remain, so no temporary is left over from the rewrites.
    EXPECT_EQ(r.File(kRuntimeDir).entries, (std::vector<std::string>{"fresh.cfg", "smb.cfg"}));
}

}  // namespace
