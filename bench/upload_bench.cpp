/*
 * Runs whole uploads against the simulated adapter and measures them. StartSimulatedAdapter must
 * run first: it sets LogPath, loads the simulated driver and keeps a copy of its table in Loaded.
 * RunUpload reads the log's size before each transfer and passes that offset to ReadBlockPhase,
 * which counts acknowledgements only in the lines that transfer appended. RunIterations calls
 * RunUpload once per benchmark iteration, reports each upload's wall time as the manual time and
 * sums the runs.
 */
#include "upload_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapter/device_list.h"
#include "image/flash_image.h"
#include "platform/process_info.h"
#include "transfer/bootloader_protocol.h"
#include "transfer/transfer_engine.h"

namespace quorvel::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a cut-short upload looks at the blocks sent so far.
constexpr std::chrono::milliseconds ProgressCheck{1};

// Non-empty once StartSimulatedAdapter has run; later calls return early because of it.
std::string LogPath;
// A copy taken after loading, so a benchmark can clear an entry in its own copy and reinstall
// that.
D2xxApiTable Loaded;

// Block phase of the log lines after `offset` bytes: first block write to last acknowledgement.
void ReadBlockPhase(std::uintmax_t offset, UploadRun& run) {
    std::ifstream in(LogPath, std::ios::binary);
    // Skipping `offset` bytes leaves out the lines of earlier uploads in the same log.
    in.seekg(static_cast<std::streamoff>(offset));
    std::int64_t firstWrite = -1;
    std::int64_t lastAck = -1;
    const std::string blockLength = "length=" + std::to_string(BlockPacketSize);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::int64_t time = 0;
        std::string name;
        if (!(words >> time >> name)) continue;
        // Only the first write that carries the block packet length marks the start; later writes
        // do not move it.
        if (name == "FT_Write" && firstWrite < 0 && line.find(blockLength) != std::string::npos)
            firstWrite = time;
        // Each FT_Read line with the data=4B field after the first block write counts as one
        // block, and the last one found sets lastAck.
        if (name == "FT_Read" && firstWrite >= 0 && line.find(" data=4B") != std::string::npos) {
            lastAck = time;
            ++run.blocks;
        }
    }
    // With no block write or no acknowledgement, blockPhaseSeconds keeps its 0.
    if (firstWrite >= 0 && lastAck >= firstWrite)
        run.blockPhaseSeconds = static_cast<double>(lastAck - firstWrite) * 1e-6;
}

}  // namespace

std::size_t BlocksPerUpload() {
    const char* text = std::getenv(BlocksVariable);
    if (text == nullptr || *text == '\0') return BlockCount;
    const long value = std::strtol(text, nullptr, 10);
    // Text such as "abc" or "0" parses to 0 and is raised to 1; "900" is lowered to BlockCount.
    return static_cast<std::size_t>(std::clamp<long>(value, 1, BlockCount));
}

bool StartSimulatedAdapter(const std::string& name, const std::string& settings,
                           std::string& error) {
    // A later call keeps the first configuration, whatever `name` and `settings` it passes.
    if (!LogPath.empty()) return true;
    const fs::path folder = fs::temp_directory_path() / ("quorvel_bench_" + name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string config = (folder / "sim.conf").string();
    LogPath = (folder / "events.log").string();
    std::ofstream(config) << "log = " << LogPath << "\n" << settings << "\n";
    if (!platform::SetEnvironment("QUORVEL_SIM_CONFIG", config)) {
        error = "cannot set QUORVEL_SIM_CONFIG";
        return false;
    }
    if (!LoadD2xx(QUORVEL_SIM_LIBRARY, &error)) return false;
    // The flash image is filled only after the adapter is listed.
    if (EnumerateAdapters() == 0) {
        error = "the simulated adapter lists no adapter (see " + LogPath + ")";
        return false;
    }
    Loaded = D2xxApi;
    // Any content will do; the patch makes it what an upload really sends.
    for (std::size_t i = 0; i < FlashImage.size(); ++i)
        FlashImage[i] = static_cast<std::uint8_t>(i * 7);
    PatchResetVector(FlashImage);
    return true;
}

const D2xxApiTable& LoadedDriver() {
    return Loaded;
}

UploadRun RunUpload(std::size_t blocks) {
    UploadRun run;
    if (!OpenAdapter(0) || !SetLines(0, true)) {
        run.error = "the simulated adapter could not be opened and reset";
        return run;
    }
    // The offset in the log at which this upload's lines begin.
    const std::uintmax_t logStart = fs::file_size(LogPath);

    std::atomic<bool> ticking{true};
    // Advancing `due` by a fixed step keeps ticks ReplyTick apart, so the time TickReplyCountdown
    // takes does not add drift.
    std::thread ticker([&ticking] {
        auto due = Clock::now();
        while (ticking.load()) {
            due += ReplyTick;
            std::this_thread::sleep_until(due);
            TickReplyCountdown();
        }
    });

    const double cpuStart = platform::ProcessCpuSeconds();
    const auto start = Clock::now();
    if (StartTransfer()) {
        if (blocks >= BlockCount) {
            JoinTransfer();
        } else {
            // Block `blocks` in flight means `blocks` acknowledged.
            const auto enough = static_cast<std::int32_t>((blocks + 1) * BlockSize);
            // Also leaves the loop when the transfer ends on its own before that point.
            while (TransferState.TransferActive.load() && TransferState.NextOffset.load() < enough)
                std::this_thread::sleep_for(ProgressCheck);
            StopTransfer();
        }
    }
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = platform::ProcessCpuSeconds() - cpuStart;
    // The ticker is stopped after both times are taken, so its own processor use is counted.
    ticking.store(false);
    ticker.join();

    ReadBlockPhase(logStart, run);
    // Take the result as a front end's status tick does, so that the next upload starts clean.
    const bool noAnswer = TransferState.NoAnswer.exchange(false);
    TransferState.UploadFinished.store(false);
    // A cut-short transfer may log more than `blocks` acknowledgements, so the check is at least,
    // not equal.
    run.ok = run.blocks >= blocks && !noAnswer;
    if (!run.ok) {
        run.error = "only " + std::to_string(run.blocks) + " of " + std::to_string(blocks) +
                    " blocks were acknowledged (see " + LogPath + ")";
    }
    return run;
}

UploadTotals RunIterations(benchmark::State& state, std::size_t blocks) {
    UploadTotals totals;
    for (auto _ : state) {
        const UploadRun run = RunUpload(blocks);
        if (!run.ok) {
            state.SkipWithError(run.error.c_str());
            // The partial sums are returned, and callers stop on ok == false.
            totals.ok = false;
            return totals;
        }
        state.SetIterationTime(run.wallSeconds);
        totals.wallSeconds += run.wallSeconds;
        totals.cpuSeconds += run.cpuSeconds;
        totals.blockPhaseSeconds += run.blockPhaseSeconds;
        totals.blocks += run.blocks;
    }
    return totals;
}

}  // namespace quorvel::bench
