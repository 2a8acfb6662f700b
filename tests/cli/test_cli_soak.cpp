// A long --each-new run: four simulated adapters (instant timing) plugged in and pulled out again
// and again. Every attachment gets exactly one upload, every success is real (the flash is
// blanked while the adapter is out and must hold the image after), the record holds one line per
// upload, and the parent's memory stays flat. An upload that fails (a starved machine can make a
// reply late) is counted and shown, never taken for a success. QUORVEL_SOAK_CYCLES sets the
// cycles (200 by default).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "line_test_support.h"

namespace quorvel::test {
namespace {

constexpr int DefaultCycles = 200;
constexpr int Adapters = 4;
// Cycles before the first memory reading: every lazily grown buffer has its size by then.
constexpr int WarmUpCycles = 10;
// Growth of the parent's resident memory allowed from the warm-up to the end: far below what
// keeping a record of each upload would add over hundreds of uploads, far above page noise.
constexpr long AllowedGrowthKiB = 512;
// Waits for one upload's result: a failing upload spends eleven block waits before it gives up.
constexpr int ResultWaits = 5;

int Cycles() {
    const char* set = std::getenv("QUORVEL_SOAK_CYCLES");
    return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : DefaultCycles;
}

long ResidentKiB(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string Serial(int i) {
    return "QV00000" + std::to_string(i + 1);
}

std::string Plug(int i) {
    return "plug" + std::to_string(i);
}

TEST(CliSoak, EachNewThroughManyPlugCyclesWritesEachAttachmentOnceWithFlatMemory) {
    const int cycles = Cycles();
    std::string adapters;
    for (int i = 0; i < Adapters; ++i)
        adapters += Adapter(Serial(i), "present = @/" + Plug(i) + "\nflash = blank\n");
    Line line(adapters);
    const std::string record = line.folder.Path("record.jsonl");
    // The program's own tick: a shorter one would shorten the reply waits below what a loaded
    // machine delivers with four uploads at once.
    Background run(line, {"upload", Blink, "--each-new", "--simulate", "--json", "--log", record});
    const std::vector<std::uint8_t> blank(32768, 0xFF);
    long warm = -1;
    long peak = 0;
    int failures = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        for (int i = 0; i < Adapters; ++i) line.Plug(Plug(i));
        for (int i = 0; i < Adapters; ++i) {
            bool came = false;
            for (int wait = 0; wait < ResultWaits && !came; ++wait)
                came = run.WaitFor(Has("result", Serial(i), static_cast<std::size_t>(cycle)));
            ASSERT_TRUE(came) << "cycle " << cycle << ", " << Serial(i) << run.Err();
        }
        for (int i = 0; i < Adapters; ++i) {
            const Json last = Events(run.Lines(), "result", Serial(i)).back();
            // A success is real only when the flash holds the image now.
            if (last["status"] == "finished") {
                ASSERT_TRUE(FlashHoldsImage(line.Flash(Serial(i) + ".bin")))
                    << "false success, cycle " << cycle << ", " << Serial(i);
            } else {
                ++failures;
                std::cout << "soak: cycle " << cycle << ": " << last << "\n";
            }
            line.Unplug(Plug(i));
        }
        for (int i = 0; i < Adapters; ++i) {
            ASSERT_TRUE(run.WaitFor(Has("unplugged", Serial(i), static_cast<std::size_t>(cycle))))
                << "cycle " << cycle << ", " << Serial(i) << run.Err();
            // Blank while it is out: the next attachment starts from an erased chip.
            std::ofstream(line.folder.Path("adapter-" + std::to_string(i) + ".flash"),
                          std::ios::binary)
                .write(reinterpret_cast<const char*>(blank.data()),
                       static_cast<std::streamsize>(blank.size()));
            std::ofstream(line.folder.Path(Serial(i) + ".bin"), std::ios::trunc);
        }
        const long resident = ResidentKiB(run.Id());
        if (cycle == std::min(WarmUpCycles, cycles)) warm = resident;
        peak = std::max(peak, resident);
    }
    const long end = ResidentKiB(run.Id());
    EXPECT_EQ(run.InterruptAndWait(), failures == 0 ? 0 : 1) << run.Err();

    // Every attachment written once.
    const auto results = Events(run.Lines(), "result");
    EXPECT_EQ(results.size(), static_cast<std::size_t>(cycles * Adapters));
    for (int i = 0; i < Adapters; ++i) {
        EXPECT_EQ(Events(run.Lines(), "result", Serial(i)).size(),
                  static_cast<std::size_t>(cycles));
    }
    const auto summary = Events(run.Lines(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["finished"], cycles * Adapters - failures);

    // The record: exactly one whole line per upload.
    std::ifstream in(record);
    std::size_t lines = 0;
    int finished = 0;
    for (std::string text; std::getline(in, text); ++lines) {
        const Json entry = Json::parse(text, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << text;
        if (entry["status"] == "finished") ++finished;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(cycles * Adapters));
    EXPECT_EQ(finished, cycles * Adapters - failures);

    // Memory: flat from the warm-up on.
    std::cout << "soak: " << cycles << " cycles, " << cycles * Adapters << " uploads, " << failures
              << " not finished; parent resident memory " << warm << " KiB after " << WarmUpCycles
              << " cycles, " << end << " KiB at the end, peak " << peak << " KiB\n";
    ASSERT_GT(warm, 0);
    EXPECT_LE(end - warm, AllowedGrowthKiB);
}

}  // namespace
}  // namespace quorvel::test
