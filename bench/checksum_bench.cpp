// Verifying a directory against its checksum file, against running cksum over the same
// files: 20 files of 10 MB. The verification must run cksum once per entry, as the checksum
// file prescribes, so the reference runs the same program with the same arguments once per
// file and reads its output; what remains is the cost of the verification itself (parsing,
// the scratch file, the samples). Target: verification / cksum at most 1.15.
//
// Both run inside the appliance sandbox, where /usr/bin/cksum takes "-o 3" and the scratch
// file in /tmp is private. Times are the median of several alternating rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "vexo_owners.hpp"
#include "vexo_sandbox.hpp"
#include "vexo_sandbox_devices.hpp"
#include "vexodev.h"

namespace {

using vexo::test::Fixture;
using vexo::test::Sandbox;

constexpr int kFiles = 20;
constexpr size_t kFileBytes = 10u << 20;
constexpr int kRounds = 7;
constexpr char kDir[] = "/bench";

bool WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
    const vexo::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    return fd && write(fd.get(), content.data(), content.size()) ==
                     static_cast<ssize_t>(content.size());
}

std::string Name(int i) { return "part" + std::to_string(i) + ".bin"; }

// One run of cksum over one file; its output line, or empty.
std::string Cksum(const std::string &path) {
    FILE *out = KOVACProcPopen("/usr/bin/cksum", "r", "-o", "3", path.c_str(), nullptr);
    if (out == nullptr) {
        return "";
    }
    char line[512] = "";
    if (fgets(line, sizeof(line), out) == nullptr) {
        line[0] = '\0';
    }
    return KOVACProcPclose(out) == 0 ? line : "";
}

// Inside the sandbox: the files, their checksum file, then the timed rounds.
int Scenario() {
    std::vector<char> bytes(kFileBytes);
    const vexo::UniqueFd random(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!random || mkdir(kDir, 0755) != 0 || chdir(kDir) != 0) {
        return 10;
    }
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(random.get(), bytes.data() + got, bytes.size() - got);
            if (n <= 0) {
                return 11;
            }
            got += static_cast<size_t>(n);
        }
        if (!WriteFile(Name(i), std::string(bytes.data(), bytes.size()))) {
            return 12;
        }
        // The writer's line: cksum of the name in the directory, then the sample.
        std::string line = Cksum(Name(i));
        int offset = -1, sum = 0, size = 0;
        const std::string path = std::string(kDir) + "/" + Name(i);
        if (line.empty() || VEXOChecksumSample(path.c_str(), &offset, &sum, &size) != 0) {
            return 13;
        }
        line.pop_back();
        list += line + " " + std::to_string(static_cast<long>(size) + offset) + " " +
                std::to_string(sum) + "\n";
    }
    if (!WriteFile("checksum.vexo", list)) {
        return 14;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<double> verify, cksum;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Clock::now();
        if (VEXOChecksumVerify(kDir) != 0) {
            return 15;
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kFiles; ++i) {
            if (Cksum(std::string(kDir) + "/" + Name(i)).empty()) {
                return 16;
            }
        }
        const auto t2 = Clock::now();
        verify.push_back(std::chrono::duration<double>(t1 - t0).count());
        cksum.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Sandbox::Note("verify", std::to_string(median(verify)));
    Sandbox::Note("cksum", std::to_string(median(cksum)));
    return 0;
}

void BM_ChecksumVerifyVsCksum(benchmark::State &state) {
    if (const std::string why = Sandbox::Unavailable(); !why.empty()) {
        state.SkipWithError(("appliance sandbox: " + why).c_str());
        return;
    }
    Fixture fx;
    vexo::test::StandInCksum(fx);
    fx.timeout_seconds = 600;
    double verify = 0, cksum = 0;
    for (auto _ : state) {
        const vexo::test::Result r = Sandbox(fx).Run(Scenario);
        if (!r.ok()) {
            state.SkipWithError(("scenario failed: " + r.Describe()).c_str());
            return;
        }
        verify = std::stod(r.notes.at("verify"));
        cksum = std::stod(r.notes.at("cksum"));
        state.SetIterationTime(verify);
    }
    state.counters["verify_ms"] = verify * 1e3;
    state.counters["cksum_ms"] = cksum * 1e3;
    state.counters["ratio"] = verify / cksum;
    std::printf("checksum: VEXOChecksumVerify %.1f ms, cksum %.1f ms, ratio %.3f (target <= "
                "1.15)\n",
                verify * 1e3, cksum * 1e3, verify / cksum);
}
BENCHMARK(BM_ChecksumVerifyVsCksum)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
