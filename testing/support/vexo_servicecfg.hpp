// Shared helpers of the service configuration tests: the layer paths, a valid main file,
// an independent JSON reader (python3's json) and log lines by source file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <json-c/json.h>

#include "vexo_devtest.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_test_support.hpp"
#include "vexodev.h"

namespace vexo::svctest {

inline constexpr char kMainDir[] = "/usr/vexo/etc/vexoservice.d";
inline constexpr char kOverrideDir[] = "/usr/vexo/etc/vexoservice.override";
inline constexpr char kRuntimeDir[] = "/run/vexoservice/service";
inline constexpr char kErrorDir[] = "/usr/vexo/etc/vexoservice.d/error";

inline std::string MainPath(const std::string &serv) {
    return std::string(kMainDir) + "/" + serv + ".cfg";
}
inline std::string OverridePath(const std::string &serv) {
    return std::string(kOverrideDir) + "/" + serv + ".cfg";
}
inline std::string RuntimePath(const std::string &serv) {
    return std::string(kRuntimeDir) + "/" + serv + ".cfg";
}

// The smallest main file that validates, with extra top-level members appended.
inline std::string ValidMain(const std::string &extra = "") {
    return R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})" +
           (extra.empty() ? std::string() : "," + extra) + "}";
}

// A main file with one upstart job, then the members (JSON text; none when empty), then the
// auto_start member with the given JSON value (none when NULL).
inline std::string MainWith(const char *autoStart, const std::string &members = "") {
    std::string main = R"({"init_job_map":{"upstart":["j"]})";
    if (!members.empty()) {
        main += "," + members;
    }
    if (autoStart != nullptr) {
        main += std::string(R"(,"auto_start":)") + autoStart;
    }
    return main + "}";
}

// The text in python3's canonical form (sorted keys, no blanks), or "invalid: ..." when
// python3's json refuses it. An independent reader: what json-c wrote must be plain JSON.
inline std::string PyCanon(const std::string &text) {
    vexo::test::ScratchDir dir;
    if (!dir.ok()) {
        return "invalid: mkdtemp";
    }
    const std::string path = dir / "text.json";
    if (!vexo::test::WriteFile(path, text)) {
        return "invalid: write";
    }
    const std::string cmd =
        std::string(
            "python3 -c 'import json,sys\n"
            "try:\n"
            "    print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True, "
            "separators=(\",\", \":\")))\n"
            "except ValueError as e:\n"
            "    print(\"invalid:\", e)' ") +
        path;
    std::string out;
    if (FILE *p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, got);
        }
        ::pclose(p);
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The JSON text of an object handed out by the library, canonical; "NULL" for none.
inline std::string Canon(json_object *obj) {
    return obj == nullptr ? "NULL" : PyCanon(json_object_to_json_string(obj));
}

// Canon of an object the caller was handed, which is then released.
inline std::string CanonPut(json_object *obj) {
    std::string text = Canon(obj);
    json_object_put(obj);
    return text;
}

// Whether a line from the source file `stem` carries `text` at priority LOG_ERR; a failure
// names the text looked for and the lines captured.
inline testing::AssertionResult LoggedFrom(const vexo::test::Result &r, const std::string &stem,
                                           const std::string &text) {
    for (const auto &line : r.log) {
        if (line.priority == LOG_ERR && line.text.rfind(stem + ":", 0) == 0 &&
            line.text.find(text) != std::string::npos) {
            return testing::AssertionSuccess() << "captured from " << stem << ": \"" << text
                                               << "\"";
        }
    }
    testing::AssertionResult missing = testing::AssertionFailure();
    missing << "no LOG_ERR line from " << stem << " carries \"" << text << "\"; captured:";
    for (const auto &line : r.log) missing << "\n  <" << line.priority << "> " << line.text;
    return missing;
}

// A new list of the items, in order; the caller frees it.
inline SZLIST *List(std::initializer_list<const char *> items) {
    SZLIST *list = KOVACSzListAlloc(0);
    for (const char *item : items) {
        KOVACSzListAppend(&list, item);
    }
    return list;
}

// The names in a list, one per line.
inline std::string Items(const SZLIST *list) {
    std::string out;
    for (int i = 0; list != nullptr && i < list->nItem; ++i) {
        out += std::string(KOVACSzListGet(list, i)) + "\n";
    }
    return out;
}

}  // namespace vexo::svctest
