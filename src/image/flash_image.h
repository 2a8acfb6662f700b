// The in-memory copy of the adapter's program flash and the reset-vector patch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// Bytes of program flash in the adapter's microcontroller.
inline constexpr std::size_t FlashSize = 0x8000;
// Bytes sent in an upload (0x0000..0x7F3F) and, at once, the bootloader's first byte address.
inline constexpr std::size_t UploadSize = 0x7F40;
// Content of unprogrammed flash.
inline constexpr std::uint8_t ErasedByte = 0xFF;
// PIC18 two-word GOTO to byte address 0x7F40 (word 0x3FA0), each word low byte first.
inline constexpr std::array<std::uint8_t, 4> BootloaderJump = {0xA0, 0xEF, 0x3F, 0xF0};
// Where the firmware's own first instruction is kept, 8 bytes below the bootloader.
inline constexpr std::size_t ResetVectorSlot = 0x7F38;
inline constexpr std::size_t ResetVectorSlotSize = 4;

// One byte per program-memory byte address.
using FlashImageBytes = std::array<std::uint8_t, FlashSize>;

// The image the next upload sends; zero at program start.
extern FlashImageBytes FlashImage;

// Keeps the firmware's first instruction in the slot at 0x7F38 when the slot's first byte is
// erased, then points the reset vector at the bootloader.
void PatchResetVector(FlashImageBytes& image);

}  // namespace quorvel
