// Checking the example feed as every front does before it is used: the signature against the
// pinned key, the form, the expiry and the sequence record. The time a front adds between
// having the feed's bytes and trusting them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "feed/feed.h"

namespace {

std::string Read(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/examples/feed/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_VerifyExampleFeed(benchmark::State& state) {
    const std::string text = Read("feed.json");
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const std::string signature = Read("feed.json.minisig");
    std::string reason;
    const auto key = quorvel::feed::ParsePublicKey(Read("test-key.pub"), reason);
    if (!key) {
        state.SkipWithError(reason.c_str());
        return;
    }
    const auto record = (std::filesystem::temp_directory_path() /
                         ("bench-feed-sequences-" + std::to_string(std::time(nullptr)) + ".json"))
                            .string();
    const quorvel::feed::SequenceRecord sequences(record);
    for (auto _ : state) {
        quorvel::feed::FeedError error;
        auto feed =
            quorvel::feed::VerifyFeed(bytes, signature, *key, std::time(nullptr), sequences, error);
        if (!feed) state.SkipWithError(error.Text().c_str());
        benchmark::DoNotOptimize(feed);
    }
    std::remove(record.c_str());
}
BENCHMARK(BM_VerifyExampleFeed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
