// Whole-file reads and writes: the only place that opens files of the operator's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform {

// Reads the whole file in one buffered pass. On Windows the file is opened without sharing, so a
// file that another program is still writing is refused rather than read half-way.
// On failure returns false and puts a reason ("no such file", "permission denied", ...) in `error`.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);

// Writes `size` bytes to `path`, replacing what was there. On failure returns false with a reason.
bool WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                    std::string& error);

}  // namespace quorvel::platform
