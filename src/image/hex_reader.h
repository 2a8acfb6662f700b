// Reader for Intel HEX files: fills the flash image from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/flash_image.h"

namespace quorvel {

// Longest line accepted, without its line end.
inline constexpr std::size_t HexLineCapacity = 768;
// First address of a PIC18's ID locations; the configuration words and the EEPROM data lie above.
inline constexpr std::uint64_t ConfigurationBase = 0x200000;

// What one read produced: a summary on success, or the reason it failed.
struct HexLoadResult {
    bool ok = false;
    // On failure: the file, the 1-based line (0 when the failure is not tied to a line) and why.
    std::string file;
    std::size_t line = 0;
    std::string reason;
    // On success (and, as far as they got, on failure):
    std::size_t recordsUsed = 0;   // data and address records that took effect
    std::size_t bytesStored = 0;   // data bytes written below UploadSize
    std::size_t bytesIgnored = 0;  // data bytes at UploadSize or above: the three below together
    std::size_t bytesInBootloader = 0;   // in the bootloader's area UploadSize..FlashSize-1
    std::size_t bytesBeyondFlash = 0;    // from FlashSize up to ConfigurationBase
    std::size_t bytesConfiguration = 0;  // configuration and ID words (ConfigurationBase and up)

    // "FILE:LINE: reason" (or "FILE: reason"), for showing to the operator.
    std::string Message() const;
    // One line for the operator, e.g. "12 records used, 368 bytes stored below 0x7F40, 14 bytes
    // of configuration or ID words (0x200000 and up) not uploaded".
    std::string Summary() const;
};

// Erases image offsets 0x0000..UploadSize-1 to 0xFF, then stores the file's data records there.
// Offsets UploadSize and above are never written. On failure the area below UploadSize is left
// erased and the caller must not upload the image.
HexLoadResult LoadHexFile(FlashImageBytes& image, const std::string& path);

// Reads the file at `path` into `bytes` for LoadHexBytes: ok, or a failure that names the file
// and the reason (missing, unreadable, beyond the size limit) as LoadHexFile reports it.
HexLoadResult ReadHexFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes);

// The same reader on bytes already in memory; `name` stands for the file in messages.
HexLoadResult LoadHexBytes(FlashImageBytes& image, const std::uint8_t* data, std::size_t size,
                           const std::string& name);

// The refusal of a file of more than platform::MaxReadFileSize bytes named `name`, for a reader
// that knows the size before it reads (LoadHexFile gives the same).
HexLoadResult HexFileTooLarge(const std::string& name);

// 0..15 for a hexadecimal digit (either case), -1 for anything else.
int HexDigitValue(char c);

}  // namespace quorvel
