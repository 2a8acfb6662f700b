// The block phase against the realistic simulated adapter (wire time at 500000 baud, 4 ms to
// program a block, the USB chip's 16 ms receive latency timer), with and without setting the
// latency timer to 2 ms, as a ratio to the floor of the same model: each block's wire time there
// and back plus its programming. Beside it the process's processor time over the upload's wall
// time, which must stay below MostCpuPerWall: the program exits with status 1 otherwise, so the
// short benchmark run of the checks fails on it. One upload per run (about 3 s with the setting,
// 8 s without); QUORVEL_BENCH_BLOCKS cuts it short.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "adapter/device_list.h"
#include "sim_timing.h"
#include "transfer/bootloader_protocol.h"
#include "upload_bench.h"

namespace {

using namespace quorvel;

// The chip's programming time per block in the model.
constexpr auto ProgrammingMs = BlockProgrammingTime.count();
// The latency timer the chip starts with at every open (the driver's default).
constexpr int DefaultLatencyMs = 16;

// Most processor time an upload may use, as a share of its wall time. The receive thread pauses
// 0.25 ms between polls, and an upload keeps a processor busy for about 8 % of its time; a
// receive thread that polls without pause keeps one busy all the time (and under --all, one per
// adapter).
constexpr double MostCpuPerWall = 0.25;

// Set by a run whose upload used more than MostCpuPerWall.
bool CpuLimitExceeded = false;

// The model's floor for one block: the packet and its one-byte answer on the wire, and the
// programming in between.
double FloorSecondsPerBlock() {
    const sim::Micros wire =
        sim::WireTime(BlockPacketSize, LinkBaudRate) + sim::WireTime(1, LinkBaudRate);
    return static_cast<double>(wire) * 1e-6 + ProgrammingMs * 1e-3;
}

void BM_RealisticBlockPhase(benchmark::State& state) {
    const bool setLatency = state.range(0) != 0;
    std::string error;
    const std::string settings =
        "timing = realistic\nprogramming_ms = " + std::to_string(ProgrammingMs) +
        "\nlatency_ms = " + std::to_string(DefaultLatencyMs) +
        "\nadapter = QV000001 | Quorvel USB adapter";
    if (!bench::StartSimulatedAdapter("realistic", settings, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Without the setting: the same driver as if it lacked the optional entry point.
    D2xxApiTable table = bench::LoadedDriver();
    if (!setLatency) table.SetLatencyTimer = nullptr;
    InstallD2xx(table);

    const std::size_t blocks = bench::BlocksPerUpload();
    const bench::UploadTotals totals = bench::RunIterations(state, blocks);
    if (!totals.ok) return;
    const double wall = totals.wallSeconds, cpu = totals.cpuSeconds;
    const double phase = totals.blockPhaseSeconds;
    const std::size_t acknowledged = totals.blocks;
    const double floor = FloorSecondsPerBlock();
    const double perBlock = phase / static_cast<double>(acknowledged);
    state.counters["blocks"] =
        static_cast<double>(acknowledged) / static_cast<double>(state.iterations());
    state.counters["ms_per_block"] = perBlock * 1e3;
    state.counters["floor_ms_per_block"] = floor * 1e3;
    state.counters["ratio_to_floor"] = perBlock / floor;
    state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    // Processor time over wall time during the upload: 1 is one core kept busy.
    const double cpuPerWall = wall > 0 ? cpu / wall : 0;
    state.counters["cpu_per_wall"] = cpuPerWall;
    if (cpuPerWall > MostCpuPerWall) {
        CpuLimitExceeded = true;
        char message[160];
        std::snprintf(message, sizeof message,
                      "the upload kept a processor busy %.0f %% of its time, more than %.0f %%: "
                      "does the receive thread pause between polls?",
                      cpuPerWall * 100, MostCpuPerWall * 100);
        state.SkipWithError(message);
    }
}
BENCHMARK(BM_RealisticBlockPhase)
    ->ArgName("latency_2ms")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return CpuLimitExceeded ? 1 : 0;
}
