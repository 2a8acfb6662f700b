// The block cycle through a network serial port: quorvel-loader with --port rfc2217://127.0.0.1
// through Debian's ser2net in front of the pseudo-terminal chip with realistic timing (the wire
// at 500000 baud, 4 ms to program a block, a 1 ms receive latency as a low-latency port has),
// against the same chip on its local pseudo-terminal. Target: the loopback within 1.1 x the
// local port (the "ratio" counter). The ser2net run with its default chardelay shows what that
// wait costs. Each run also gives the skew between the two lines of a line step (DTR, then RTS,
// each acknowledged by the server before the next), as the chip saw it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pty_chip.h"
#include "ser2net_server.h"
#include "sim_config.h"
#include "sim_timing.h"

namespace {

using quorvel::test::ChipEvent;
using quorvel::test::PtyChip;
using quorvel::test::Ser2net;

const std::string Blink = std::string(QUORVEL_SOURCE_DIR) + "/examples/blink.hex";

// The local port's seconds per block, the others' reference.
double LocalBlockSeconds = 0;

// The receive latency of a low-latency port (the loader sets the flag on a local port; on a
// ser2net machine the documentation sets the adapter's latency timer to 1 ms).
constexpr std::uint32_t LatencyMs = 1;

enum Path { Local = 0, Network = 1, NetworkCharDelay = 2 };

// Seconds per block between the first and the last block the chip programmed.
double BlockCycle(const std::vector<ChipEvent>& events) {
    std::vector<long long> at;
    for (const auto& e : events) {
        if (e.name == "block" && e.Field("result") == "programmed") at.push_back(e.us);
    }
    if (at.size() < 2) return -1;
    return static_cast<double>(at.back() - at.front()) * 1e-6 / static_cast<double>(at.size() - 1);
}

// The gaps between the two requests of each line step (one line, then the other within 100 ms).
std::vector<double> LineSkews(const std::vector<ChipEvent>& events) {
    std::vector<double> skews;
    const ChipEvent* last = nullptr;
    for (const auto& e : events) {
        if (e.name != "lines" || e.Field("cause") != "request") continue;
        if (last != nullptr && e.us - last->us < 100000 && last->Field("rts") != e.Field("rts"))
            skews.push_back(static_cast<double>(e.us - last->us));
        last = &e;
    }
    return skews;
}

void BM_BlockCycle(benchmark::State& state) {
    const auto path = static_cast<Path>(state.range(0));
    for (auto _ : state) {
        quorvel::sim::SimConfig timing;
        timing.timing = quorvel::sim::TimingMode::Realistic;
        timing.latencyMs = LatencyMs;
        PtyChip chip(quorvel::sim::AdapterConfig{}, quorvel::sim::TimingModel::From(timing));
        std::string command;
        std::unique_ptr<Ser2net> server;
        if (path == Local) {
            command = chip.Environment() + " " + QUORVEL_LOADER_PATH + " upload " + Blink +
                      " --quiet --port " + chip.PortPath();
        } else {
            server = std::make_unique<Ser2net>(chip.PortPath(), chip.Environment(),
                                               path == NetworkCharDelay);
            if (!server->Listening()) {
                state.SkipWithError("ser2net did not start");
                return;
            }
            command = std::string(QUORVEL_LOADER_PATH) + " upload " + Blink + " --quiet --port " +
                      server->Url();
        }
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            state.SkipWithError("the upload failed");
            return;
        }
        const auto events = chip.Log();
        const double cycle = BlockCycle(events);
        state.SetIterationTime(cycle);
        state.counters["ms_per_block"] = cycle * 1e3;
        if (path == Local) LocalBlockSeconds = cycle;
        if (LocalBlockSeconds > 0) state.counters["ratio"] = cycle / LocalBlockSeconds;
        auto skews = LineSkews(events);
        if (!skews.empty()) {
            std::sort(skews.begin(), skews.end());
            state.counters["skew_median_us"] = skews[skews.size() / 2];
            state.counters["skew_max_us"] = skews.back();
        }
    }
}

BENCHMARK(BM_BlockCycle)
    ->ArgName("path")
    ->Arg(Local)
    ->Arg(Network)
    ->Arg(NetworkCharDelay)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
