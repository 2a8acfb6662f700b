/*
 * Builds the chip's flash image for each start mode and decides whether a start address leads to
 * the bootloader or the application. It also programs 64-byte rows below the bootloader and writes
 * the image to a file. InitialFlash finishes every mode, a loaded file included, with
 * InstallBootloader.
 */
#include "sim_flash.h"

#include <algorithm>
#include <fstream>

namespace quorvel::sim {

namespace {
constexpr std::uint8_t Erased = 0xFF;

// Values run from 0x10 to 0x6F, so no byte is 0xFF and StartFrom never skips this code as erased.
void WriteOldCode(ChipFlash& flash) {
    // Some recognisable instructions; no word is erased.
    for (std::size_t a = 0x0008; a < OldCodeEnd; ++a)
        flash[a] = static_cast<std::uint8_t>(0x10 + a % 0x60);
}
}  // namespace

void InstallBootloader(ChipFlash& flash) {
    for (std::size_t a = BootloaderAddress; a < ChipFlashSize; ++a)
        flash[a] = static_cast<std::uint8_t>(0x20 + (a * 7) % 0x50);
}

bool InitialFlash(FlashStart start, const std::string& fileBytes, ChipFlash& flash) {
    flash.fill(Erased);
    switch (start) {
        case FlashStart::OldFirmware:
            std::copy(JumpToBootloader.begin(), JumpToBootloader.end(), flash.begin());
            WriteOldCode(flash);
            std::copy(OldFirstInstruction.begin(), OldFirstInstruction.end(),
                      flash.begin() + ApplicationSlot);
            break;
        case FlashStart::Application:
            std::copy(OldFirstInstruction.begin(), OldFirstInstruction.end(), flash.begin());
            WriteOldCode(flash);
            break;
        case FlashStart::Blank:
            break;
        case FlashStart::File:
            // On a wrong size the image stays all 0xFF and the bootloader is not installed.
            if (fileBytes.size() != ChipFlashSize) return false;
            std::copy(fileBytes.begin(), fileBytes.end(), flash.begin());
            break;
    }
    InstallBootloader(flash);
    return true;
}

StartTarget StartFrom(const ChipFlash& flash, std::size_t address) {
    // Odd addresses round down to the word start, so 0x7F39 becomes 0x7F38. Each erased word then
    // advances two bytes, so a blank image runs up to 0x7F40.
    std::size_t pc = address & ~std::size_t{1};
    while (pc < BootloaderAddress && flash[pc] == Erased && flash[pc + 1] == Erased) pc += 2;
    if (pc >= BootloaderAddress) return StartTarget::Bootloader;
    if (pc + JumpToBootloader.size() <= ChipFlashSize &&
        std::equal(JumpToBootloader.begin(), JumpToBootloader.end(), flash.begin() + pc))
        return StartTarget::Bootloader;
    return StartTarget::Application;
}

bool ProgramRow(ChipFlash& flash, std::size_t address, const std::uint8_t* data) {
    // An address of 0x7F00 passes because 0x7F00 + 64 = 0x7F40, while 0x7F40 and 0x0010 are
    // refused, so bootloader bytes never change.
    if (address % RowSize != 0 || address + RowSize > BootloaderAddress) return false;
    std::copy(data, data + RowSize, flash.begin() + address);
    return true;
}

bool SaveFlash(const ChipFlash& flash, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()),
              static_cast<std::streamsize>(flash.size()));
    // The result reflects both the open and the write, because a failed open leaves the stream
    // failed.
    return static_cast<bool>(out);
}

}  // namespace quorvel::sim
