// The host's own cost of a block phase: whole uploads against the instant simulated adapter,
// which answers every packet at once, so that all the time and processor use is the loader's
// (and the driver calls'). Figures per block: wall time and the process's processor time.
#include <benchmark/benchmark.h>

#include "transfer/bootloader_protocol.h"
#include "upload_bench.h"

namespace {

using namespace quorvel;

void BM_InstantBlockPhase(benchmark::State& state) {
    std::string error;
    if (!bench::StartSimulatedAdapter("overhead", "adapter = QV000001 | Quorvel USB adapter",
                                      error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::size_t blocks = bench::BlocksPerUpload();
    const bench::UploadTotals totals = bench::RunIterations(state, blocks);
    if (!totals.ok) return;
    const double wall = totals.wallSeconds, cpu = totals.cpuSeconds;
    const std::size_t acknowledged = totals.blocks;
    const double perBlock = 1e6 / static_cast<double>(acknowledged);
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["us_per_block"] = wall * perBlock;
    state.counters["cpu_us_per_block"] = cpu * perBlock;
    // Processor time over wall time: 1 is one core kept busy.
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_InstantBlockPhase)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
