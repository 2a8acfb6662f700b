// The microcontroller's program flash: its initial content, how execution proceeds from an
// address, and row programming that never touches the bootloader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim_config.h"

namespace quorvel::sim {

// Bytes of program flash.
inline constexpr std::size_t ChipFlashSize = 0x8000;
// First byte of the resident bootloader; everything from here up is write-protected.
inline constexpr std::size_t BootloaderAddress = 0x7F40;
// Bytes replaced by one programmed block (the chip's erase row).
inline constexpr std::size_t RowSize = 64;
// Where a firmware keeps its own first instruction; the bootloader starts the application there.
inline constexpr std::size_t ApplicationSlot = 0x7F38;
// GOTO 0x7F40, as stored by a patched firmware at 0x0000.
inline constexpr std::array<std::uint8_t, 4> JumpToBootloader = {0xA0, 0xEF, 0x3F, 0xF0};
// GOTO 0x0008: the old firmware's first instruction.
inline constexpr std::array<std::uint8_t, 4> OldFirstInstruction = {0x04, 0xEF, 0x00, 0xF0};
// The old firmware's code occupies 0x0008 up to this address.
inline constexpr std::size_t OldCodeEnd = 0x0200;

using ChipFlash = std::array<std::uint8_t, ChipFlashSize>;

// What a start from some address reaches.
enum class StartTarget { Bootloader, Application };

// The flash content for `start` (`fileBytes`: the raw image for FlashStart::File, 32768 bytes).
// The bootloader area always holds the bootloader. False when the file image has the wrong size.
bool InitialFlash(FlashStart start, const std::string& fileBytes, ChipFlash& flash);

// The bootloader's own code (a fixed pattern without erased words) in 0x7F40..0x7FFF.
void InstallBootloader(ChipFlash& flash);

// Runs from `address`: erased words (0xFFFF) execute as no-ops; reaching the bootloader or finding
// the jump to it as the first real instruction starts the bootloader, anything else the
// application.
StartTarget StartFrom(const ChipFlash& flash, std::size_t address);

// Replaces the row at `address` (a multiple of RowSize below the bootloader) with `data`.
// Returns false and changes nothing for any other address.
bool ProgramRow(ChipFlash& flash, std::size_t address, const std::uint8_t* data);

// Writes the 32768 bytes to `path`; false when the file cannot be written.
bool SaveFlash(const ChipFlash& flash, const std::string& path);

}  // namespace quorvel::sim
