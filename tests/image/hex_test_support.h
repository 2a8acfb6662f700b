// Small builders for Intel HEX text and image comparisons shared by the image tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/flash_image.h"

namespace quorvel::test {

using Bytes = std::vector<std::uint8_t>;

// One record with its count and a correct checksum, e.g. Record(0x00, 0x0100, {0x11}).
std::string Record(std::uint8_t type, std::uint16_t offset, const Bytes& data);
// A data record (type 00).
inline std::string Data(std::uint16_t offset, const Bytes& data) {
    return Record(0x00, offset, data);
}
// An extended linear address record (type 04): base = upper * 65536.
inline std::string Linear(std::uint16_t upper) {
    return Record(0x04, 0,
                  {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
// An extended segment address record (type 02): base = segment * 16.
inline std::string Segment(std::uint16_t segment) {
    return Record(0x02, 0,
                  {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
inline const std::string EndOfFile = ":00000001FF";

// `count` bytes first, first + 1, ...
Bytes Sequence(std::size_t count, std::uint8_t first = 0);

// Image content: runs of bytes at offsets.
using Content = std::vector<std::pair<std::size_t, Bytes>>;

// Recognisable bytes that are never 0xFF, so an erase or a stray write shows.
inline std::uint8_t Canary(std::size_t offset) {
    return static_cast<std::uint8_t>(offset & 0x7F);
}

// Canary everywhere.
void FillCanary(FlashImageBytes& image);
// What a read of `content` must leave: 0xFF below UploadSize except `content`, canary above.
FlashImageBytes ExpectedImage(const Content& content);
// "" when equal, otherwise the first differing offset and both bytes.
std::string FirstDifference(const FlashImageBytes& actual, const FlashImageBytes& expected);

}  // namespace quorvel::test
