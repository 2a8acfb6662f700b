// libFuzzer target for the Intel HEX reader: whatever the bytes, no crash, no sanitizer report,
// no write at or above UploadSize, and a result that agrees with the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image/hex_reader.h"

namespace {

using quorvel::FlashImageBytes;

// Recognisable bytes that a stray write would change.
const FlashImageBytes& CanaryImage() {
    static const FlashImageBytes canary = [] {
        FlashImageBytes bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
        return bytes;
    }();
    return canary;
}

const FlashImageBytes& ErasedImage() {
    static const FlashImageBytes erased = [] {
        FlashImageBytes bytes;
        bytes.fill(quorvel::ErasedByte);
        return bytes;
    }();
    return erased;
}

bool Same(const FlashImageBytes& a, const FlashImageBytes& b, std::size_t from, std::size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_hex_reader: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    // On the heap and exactly FlashSize long, so AddressSanitizer sees any write past its end.
    auto image = std::make_unique<FlashImageBytes>(CanaryImage());

    const HexLoadResult result = LoadHexBytes(*image, data, size, "fuzz.hex");

    Check(Same(*image, CanaryImage(), UploadSize, FlashSize),
          "a byte at or above UploadSize was written");
    // Every stored byte takes two hex digits of the input.
    Check(result.bytesStored + result.bytesIgnored <= size / 2, "more bytes counted than given");
    // Every ignored byte lies in exactly one of the areas the summary names.
    Check(result.bytesInBootloader + result.bytesBeyondFlash + result.bytesConfiguration ==
              result.bytesIgnored,
          "ignored bytes not counted in exactly one area");
    if (result.ok) {
        Check(result.bytesStored > 0, "success without a stored byte");
        Check(result.recordsUsed > 0, "success without a record");
        Check(result.reason.empty(), "success with a reason");
    } else {
        Check(!result.reason.empty(), "failure without a reason");
        Check(result.Message().find(result.reason) != std::string::npos, "message lost the reason");
        Check(Same(*image, ErasedImage(), 0, UploadSize), "a failed read left data in the image");
    }
    return 0;
}
