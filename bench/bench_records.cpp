// What reserving and recording add to one upload: opening the database (the schema check),
// reading the series, reserving the number (one committed transaction), marking it written and
// adding the upload's row, as `upload --db DB --series NAME` does around its transfer. Fifty
// repetitions each; the median is the figure (target: below 20 ms), on a SQLite file and on a
// PostgreSQL server over a Unix socket, started here as the tests start it.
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

void ReserveAndRecord(benchmark::State& state, const std::string& where) {
    Prepare(where);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto store = OpenRecordStore(where);
        store->FindSeries("bench");
        const auto number = store->Reserve("bench", "station", "QV000001", When);
        store->Resolve("bench", *number, true, "", When);
        Upload upload;
        upload.time = When;
        upload.serial = "QV000001";
        upload.status = "finished";
        upload.series = "bench";
        upload.number = number;
        store->AddUpload(upload);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_ReserveAndRecordSqlite(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / "quorvel_bench_records";
    std::filesystem::create_directories(folder);
    ReserveAndRecord(state, (folder / "line.db").string());
}
BENCHMARK(BM_ReserveAndRecordSqlite)
    ->Iterations(1)
    ->Repetitions(Repetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReserveAndRecordPostgres(benchmark::State& state) {
    if (!Server) Server = std::make_unique<quorvel::test::PostgresServer>();
    if (!Server->Problem().empty()) {
        state.SkipWithError(Server->Problem().c_str());
        return;
    }
    ReserveAndRecord(state, Server->Address());
}
BENCHMARK(BM_ReserveAndRecordPostgres)
    ->Iterations(1)
    ->Repetitions(Repetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
