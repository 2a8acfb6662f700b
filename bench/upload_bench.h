// Whole uploads against the simulated adapter for the upload benchmarks: the adapter's
// configuration, the upload driven through the core library as the front ends drive it, and the
// block phase read back from the adapter's event log.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "adapter/d2xx_api.h"

namespace quorvel::bench {

// Environment variable that cuts every upload short after that many acknowledged blocks (for a
// quick run); unset, an upload sends all 509 blocks.
inline constexpr const char* BlocksVariable = "QUORVEL_BENCH_BLOCKS";

// Blocks one benchmark upload sends: BlocksVariable's value (1..509), else every block.
std::size_t BlocksPerUpload();

// Writes the simulated adapter's configuration (`settings` plus an event log) into the folder
// quorvel_bench_<name> of the temporary folder, names it in QUORVEL_SIM_CONFIG, loads the simulated
// driver through LoadD2xx, lists its adapters and fills the flash image. Once per process; false
// with `error` when anything failed.
bool StartSimulatedAdapter(const std::string& name, const std::string& settings,
                           std::string& error);

// The driver table as loaded by StartSimulatedAdapter (with the optional entry points).
const D2xxApiTable& LoadedDriver();

// What one upload took.
struct UploadRun {
    bool ok = false;
    std::string error;
    double wallSeconds = 0;  // from StartTransfer to the end of the receive thread
    double cpuSeconds = 0;   // processor time of the whole process over the same span
    std::size_t blocks = 0;  // blocks acknowledged (from the event log)
    // From the write of the first block to the read of the last acknowledgement (event log).
    double blockPhaseSeconds = 0;
};

// Opens adapter 0 (with the driver table installed now), resets it into the bootloader and
// runs one transfer, counting the reply waits down every ReplyTick on a second thread as the
// front ends do, until it ends or `blocks` blocks are acknowledged.
UploadRun RunUpload(std::size_t blocks);

// What the uploads of a benchmark's iterations took together.
struct UploadTotals {
    bool ok = true;  // false: an upload failed and the benchmark was stopped with its error
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double blockPhaseSeconds = 0;
    std::size_t blocks = 0;  // blocks acknowledged in all
};

// Runs one upload of `blocks` blocks per iteration of `state`, each timed by its wall time.
UploadTotals RunIterations(benchmark::State& state, std::size_t blocks);

}  // namespace quorvel::bench
