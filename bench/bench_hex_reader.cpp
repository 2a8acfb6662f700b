// How long the HEX reader takes for a firmware that fills the whole uploaded area.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/hex_reader.h"

namespace {

// Data bytes per record, as compilers and linkers usually write them.
constexpr std::size_t RecordBytes = 16;

// Intel HEX text for 0x0000..UploadSize-1 in 16-byte records, CR LF line ends.
std::string FullImageHex() {
    // The extended linear address record (type 04) sets the upper address to zero, so the 16-bit
    // offsets of the data records that follow are absolute addresses.
    std::string text = ":020000040000FA\r\n";
    for (std::size_t offset = 0; offset < quorvel::UploadSize; offset += RecordBytes) {
        // Checksum input before the data: the byte count, the two address bytes and record type 00
        // (which adds nothing). At offset 0x0130 this is 16 + 0x01 + 0x30.
        unsigned sum = RecordBytes + (offset >> 8) + (offset & 0xFF);
        char field[16];
        std::snprintf(field, sizeof field, ":%02zX%04zX00", RecordBytes, offset);
        text += field;
        for (std::size_t k = 0; k < RecordBytes; ++k) {
            // The pattern steps by 7 within a record and shifts with the offset, so records do not
            // repeat one another.
            const unsigned byte = (offset + k * 7) & 0xFF;
            sum += byte;
            std::snprintf(field, sizeof field, "%02X", byte);
            text += field;
        }
        // The two's complement of the sum's low byte. A sum of 0x1A3 gives 0x100 - 0xA3 = 0x5D; a
        // low byte of 0 gives 0x100, and the mask turns that into 00.
        std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += field;
    }
    // The end-of-file record closes the text.
    return text + ":00000001FF\r\n";
}

const std::string& Text() {
    // Generated on the first call only, so both benchmarks share one text and the generation time
    // falls outside every timed loop.
    static const std::string text = FullImageHex();
    return text;
}

void CheckLoaded(benchmark::State& state, const quorvel::HexLoadResult& result) {
    // A load that succeeds but stores fewer than UploadSize bytes is also treated as a failure.
    if (!result.ok || result.bytesStored != quorvel::UploadSize) {
        state.SkipWithError(("the generated file did not load: " + result.Message()).c_str());
    }
}

void BM_LoadHexBytes(benchmark::State& state) {
    const std::string& text = Text();
    quorvel::FlashImageBytes image{};
    for (auto _ : state) {
        const auto result = quorvel::LoadHexBytes(
            image, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), "full.hex");
        // Keeps the stores into `image` from being optimised away.
        benchmark::DoNotOptimize(image.data());
        CheckLoaded(state, result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadHexBytes)->Unit(benchmark::kMicrosecond);

void BM_LoadHexFile(benchmark::State& state) {
    const std::string path =
        (std::filesystem::temp_directory_path() / "quorvel_bench_full_image.hex").string();
    // The file is written once, before the loop. Each iteration therefore times reading plus
    // parsing, and the file is removed after the loop.
    std::ofstream(path, std::ios::binary) << Text();
    quorvel::FlashImageBytes image{};
    for (auto _ : state) {
        const auto result = quorvel::LoadHexFile(image, path);
        benchmark::DoNotOptimize(image.data());
        CheckLoaded(state, result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
    std::filesystem::remove(path);
}
BENCHMARK(BM_LoadHexFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
