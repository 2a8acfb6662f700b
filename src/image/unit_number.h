// A unit's own number in its flash image: the field's rule (address and format), the bytes a
// number becomes, and the check that a firmware left the field free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/flash_image.h"

namespace quorvel {

// How a number is laid out in flash.
enum class NumberFormat {
    Le32,       // 4 bytes, least significant first
    Be32,       // 4 bytes, most significant first
    Ascii,      // `digits` decimal digits, zero-padded
    RetlwLe32,  // the 4 bytes of Le32, each as the PIC18 instruction RETLW k (bytes k, 0x0C)
};

// Most digits of an ascii:N field: every such number fits a signed 64-bit integer.
inline constexpr int MaxAsciiDigits = 18;
// First byte a field may use: 0x0000..0x0003 hold the bootloader jump the upload writes.
inline constexpr std::size_t FirstFieldAddress = 4;

// Where a unit's number goes and how it is written.
struct NumberField {
    std::uint32_t address = 0;
    NumberFormat format = NumberFormat::Le32;
    int digits = 0;  // Ascii only
};

// The field of `address` and format text "le32", "be32", "ascii:N" or "retlw-le32", or nullopt
// with `error` naming what does not fit (unknown format, N outside 1..18, the field overlapping
// the bootloader jump at 0x0000 or the firmware's first instruction at 0x7F38, an odd address
// for instructions).
std::optional<NumberField> MakeNumberField(std::uint32_t address, const std::string& format,
                                           std::string& error);

// The format's text as MakeNumberField takes it.
std::string FormatText(const NumberField& field);

// Bytes the field takes in flash.
std::size_t FieldSize(const NumberField& field);

// Largest number the field can hold (le32 and be32: 0xFFFFFFFE, as all ones reads as erased).
std::uint64_t LargestNumber(const NumberField& field);

// The bytes `number` becomes in the field (FieldSize of them); `number` must be at most
// LargestNumber.
std::vector<std::uint8_t> NumberBytes(const NumberField& field, std::uint64_t number);

// Writes `number` into the field of `image`.
void WriteNumber(FlashImageBytes& image, const NumberField& field, std::uint64_t number);

// The first address of the field where `image` holds anything but the erased value 0xFF, or
// nullopt when the field is free for the number.
std::optional<std::uint32_t> FirstStoredInField(const FlashImageBytes& image,
                                                const NumberField& field);

// The number written in the field of `image`, or nullopt when the bytes are no number of the
// format (an erased field, a non-digit, an instruction that is no RETLW).
std::optional<std::uint64_t> ReadNumber(const FlashImageBytes& image, const NumberField& field);

}  // namespace quorvel
