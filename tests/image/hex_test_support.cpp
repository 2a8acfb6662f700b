/*
 * Builds Intel HEX record text with correct checksums, and the flash images that image tests
 * compare against. ExpectedImage fills the whole image with the canary, erases the upload region
 * to ErasedByte, then lays each content run over it. FirstDifference reports the first mismatching
 * offset between an actual image and one built this way. Record and Sequence make reader input;
 * ExpectedImage predicts what that reading must leave.
 */
#include "hex_test_support.h"

#include <cstdio>

namespace quorvel::test {

std::string Record(std::uint8_t type, std::uint16_t offset, const Bytes& data) {
    // Layout: count byte, offset high byte, offset low byte, type, data, then checksum. Example:
    // Record(0x00, 0x0100, {0x11}) gives bytes 01 01 00 00 11, sum 0x13, checksum 0xED, text
    // ":0101000011ED".
    Bytes bytes = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                   static_cast<std::uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    // The two's complement makes all bytes sum to zero modulo 256. For EndOfFile's bytes 00 00 00
    // 01, the sum 1 gives 0xFF.
    bytes.push_back(static_cast<std::uint8_t>(0x100 - sum));
    std::string text = ":";
    for (std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

Bytes Sequence(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    // first + i wraps modulo 256.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

void FillCanary(FlashImageBytes& image) {
    for (std::size_t i = 0; i < FlashSize; ++i) image[i] = Canary(i);
}

FlashImageBytes ExpectedImage(const Content& content) {
    FlashImageBytes image;
    FillCanary(image);
    // Only the upload region is erased; the canary stays above UploadSize, so a write there shows.
    for (std::size_t i = 0; i < UploadSize; ++i) image[i] = ErasedByte;
    for (const auto& [offset, bytes] : content) {
        // Content runs must lie within FlashSize; offsets are not checked.
        for (std::size_t k = 0; k < bytes.size(); ++k) image[offset + k] = bytes[k];
    }
    return image;
}

std::string FirstDifference(const FlashImageBytes& actual, const FlashImageBytes& expected) {
    for (std::size_t i = 0; i < FlashSize; ++i) {
        if (actual[i] != expected[i]) {
            char text[80];
            std::snprintf(text, sizeof text, "offset 0x%04zX holds 0x%02X, expected 0x%02X", i,
                          actual[i], expected[i]);
            return text;
        }
    }
    // Empty means the images are equal.
    return "";
}

}  // namespace quorvel::test
