// What reserving and recording add to one upload, as `upload --db DB --series NAME` does around
// its transfer: reserving the number (one committed transaction) and, at the end, marking it
// written and adding the upload's row (one more). Beside it, what opening the database costs
// once per run (connecting, the schema check, reading the series). Fifty repetitions each; the
// median is the figure (target for reserving and recording: below 20 ms), on a SQLite file and
// on a PostgreSQL server over a Unix socket, started here as the tests start it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "postgres_server.h"
#include "records/postgres_connection.h"
#include "records/record_store.h"

namespace {

using namespace quorvel::records;

constexpr const char* When = "2026-12-17T09:30:05.123Z";
// Repetitions of one reserve-and-record: their median is reported.
constexpr int Repetitions = 50;

std::unique_ptr<quorvel::test::PostgresServer> Server;

void Prepare(const std::string& where) {
    Series series;
    series.name = "bench";
    series.address = 0x1000;
    series.format = "le32";
    series.first = 1;
    series.last = 1000000;
    series.next = 1;
    auto store = OpenRecordStore(where);
    try {
        store->CreateSeries(series, When);
    } catch (const RecordsError&) {
        // made by an earlier repetition
    }
}

// Reserve and record (`open` false) or open (`open` true), timed per repetition.
void Measure(benchmark::State& state, const std::string& where, bool open) {
    Prepare(where);
    auto store = OpenRecordStore(where);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (open) {
            OpenRecordStore(where)->FindSeries("bench");
        } else {
            Upload upload;
            upload.time = When;
            upload.serial = "QV000001";
            upload.status = "finished";
            upload.series = "bench";
            upload.number = store->Reserve("bench", "station", "QV000001", When);
            store->ResolveAndAdd(upload, true, "");
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

std::string SqliteFile() {
    const auto folder = std::filesystem::temp_directory_path() / "quorvel_bench_records";
    std::filesystem::create_directories(folder);
    return (folder / "line.db").string();
}

// The server's address, or "" after SkipWithError.
std::string ServerAddress(benchmark::State& state) {
    if (!Server) Server = std::make_unique<quorvel::test::PostgresServer>();
    if (!Server->Problem().empty()) {
        state.SkipWithError(Server->Problem().c_str());
        return {};
    }
    return Server->Address();
}

void BM_ReserveAndRecordSqlite(benchmark::State& state) {
    Measure(state, SqliteFile(), false);
}
void BM_OpenSqlite(benchmark::State& state) {
    Measure(state, SqliteFile(), true);
}
void BM_ReserveAndRecordPostgres(benchmark::State& state) {
    const std::string address = ServerAddress(state);
    if (!address.empty()) Measure(state, address, false);
}
void BM_OpenPostgres(benchmark::State& state) {
    const std::string address = ServerAddress(state);
    if (!address.empty()) Measure(state, address, true);
}

#define QUORVEL_RECORDS_BENCHMARK(name) \
    BENCHMARK(name)                     \
        ->Iterations(1)                 \
        ->Repetitions(Repetitions)      \
        ->ReportAggregatesOnly(true)    \
        ->UseManualTime()               \
        ->Unit(benchmark::kMillisecond)
QUORVEL_RECORDS_BENCHMARK(BM_ReserveAndRecordSqlite);
QUORVEL_RECORDS_BENCHMARK(BM_OpenSqlite);
QUORVEL_RECORDS_BENCHMARK(BM_ReserveAndRecordPostgres);
QUORVEL_RECORDS_BENCHMARK(BM_OpenPostgres);

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "quorvel_bench_records");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Server.reset();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "quorvel_bench_records");
    return 0;
}
