// upload --all: the wall time of one command that flashes four simulated adapters at once,
// against the same command with one adapter. Each adapter is uploaded by a process of its own;
// the target is four taking at most 1.5 x the time of one (see the "ratio" counter of the
// four-adapter run). Then sixteen adapters with --series (each unit's number reserved and
// recorded in a SQLite file) against the same run without: the target is at most 1.05 x.
//
// With realistic timing (the USB chip's latency timer, the wire, block programming) a run takes
// seconds. A brief run (--benchmark_min_time below 1 s, as the test script asks for) uses the
// instant timing instead: it checks that the command works, not how fast.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/process_info.h"

namespace {

const std::string Blink = std::string(QUORVEL_SOURCE_DIR) + "/examples/blink.hex";
// How often the benchmark looks whether the command has ended.
constexpr auto WaitPoll = std::chrono::milliseconds(5);

bool BriefRun = false;
double OneAdapterSeconds = 0;
double UnnumberedSeconds = 0;

// Runs upload --all against `adapters` simulated adapters, each unit numbered from a series when
// `numbered`; returns the wall time in seconds, or a negative number when the command failed.
double UploadAll(int adapters, bool numbered = false) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("quorvel_bench_all_" + std::to_string(adapters));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream config(folder / "sim.conf");
    config << "share_dir = " << folder.string() << "\n";
    if (!BriefRun) config << "timing = realistic\n";
    for (int i = 1; i <= adapters; ++i)
        config << "adapter = QVB" << 10000 + i << " | Quorvel USB adapter\n";
    config.close();
    quorvel::platform::SetEnvironment("QUORVEL_SIM_CONFIG", (folder / "sim.conf").string());

    quorvel::platform::ChildProcess process;
    std::string error;
    std::vector<std::string> arguments = {"upload", Blink, "--all", "--simulate", "--quiet"};
    if (BriefRun) arguments.insert(arguments.end(), {"--tick-ms", "1"});
    const std::string db = (folder / "line.db").string();
    if (numbered) {
        // The series is made before the clock runs: a line makes it once.
        const std::string create = std::string(QUORVEL_LOADER_PATH) + " series create bench --db " +
                                   db + " --at 0x1000 --format le32 --first 1 >/dev/null";
        if (std::system(create.c_str()) != 0) return -1;
        arguments.insert(arguments.end(), {"--db", db, "--series", "bench"});
    }
    const auto start = std::chrono::steady_clock::now();
    if (!process.Start(QUORVEL_LOADER_PATH, arguments, error)) return -1;
    int exitCode = -1;
    std::string out;
    std::string err;
    while (!process.Finished(exitCode)) {
        process.ReadAvailable(out, err);
        std::this_thread::sleep_for(WaitPoll);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(folder);
    return exitCode == 0 ? seconds : -1;
}

void BM_UploadAll(benchmark::State& state) {
    const int adapters = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const double seconds = UploadAll(adapters);
        if (seconds < 0) {
            state.SkipWithError("upload --all failed");
            return;
        }
        state.SetIterationTime(seconds);
        if (adapters == 1) OneAdapterSeconds = seconds;
        if (adapters > 1 && OneAdapterSeconds > 0)
            state.counters["ratio"] = seconds / OneAdapterSeconds;
    }
}
// One run each: a run is a whole production-line command.
BENCHMARK(BM_UploadAll)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Sixteen adapters without (0) and with (1) --series: "ratio" of the numbered run.
void BM_UploadAllSeries(benchmark::State& state) {
    const bool numbered = state.range(0) != 0;
    for (auto _ : state) {
        const double seconds = UploadAll(16, numbered);
        if (seconds < 0) {
            state.SkipWithError("upload --all failed");
            return;
        }
        state.SetIterationTime(seconds);
        if (!numbered) UnnumberedSeconds = seconds;
        if (numbered && UnnumberedSeconds > 0)
            state.counters["ratio"] = seconds / UnnumberedSeconds;
    }
}
BENCHMARK(BM_UploadAllSeries)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* minTime = "--benchmark_min_time=";
        if (std::strncmp(argv[i], minTime, std::strlen(minTime)) == 0)
            BriefRun = std::atof(argv[i] + std::strlen(minTime)) < 1.0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
