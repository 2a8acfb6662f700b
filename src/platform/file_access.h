// Whole-file reads and writes: the only place that opens files of the operator's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform {

// Most bytes ReadWholeFile takes from one file: far beyond any firmware file for a 32 KiB flash,
// and small enough that a device or a pipe without end cannot exhaust memory.
inline constexpr std::size_t MaxReadFileSize = std::size_t{64} * 1024 * 1024;

enum class ReadFileResult {
    Read,      // `bytes` holds the whole file
    Failed,    // the file could not be read: `error` says why
    TooLarge,  // the file holds more than MaxReadFileSize bytes: nothing beyond them was read
};

// Reads the whole file in one buffered pass, refusing one of more than MaxReadFileSize bytes; a
// pipe that ends within the limit is read like a file. On Windows the file is opened without
// sharing, so a file that another program is still writing is refused rather than read half-way.
// On failure `bytes` is empty and, for Failed, `error` holds a reason ("no such file", ...).
ReadFileResult ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                             std::string& error);

// Reads standard input to its end, as ReadWholeFile reads a pipe (binary, at most
// MaxReadFileSize bytes).
ReadFileResult ReadStandardInput(std::vector<std::uint8_t>& bytes, std::string& error);

// Writes `size` bytes to `path`, replacing what was there. On failure returns false with a reason.
bool WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                    std::string& error);

// Writes `size` bytes to a new file at `path`, readable and writable by its owner only (mode 0600
// on POSIX systems). Never replaces a file: false with "already exists" when one is there, so a
// key is never overwritten by accident.
bool CreateNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                          std::string& error);

}  // namespace quorvel::platform
