/*
 * Writes a unit's serial number into the flash image at a chosen address in one of four byte
 * layouts, and reads it back. MakeNumberField turns a format name and an address into a checked
 * field that lies between FirstFieldAddress and the reset-vector slot. FieldSize, NumberBytes,
 * WriteNumber and ReadNumber then share one layout per format. ReadNumber gives no number for an
 * all-erased binary field, for a RETLW word whose high byte is wrong, or for a byte in an ascii
 * field that is not a digit.
 */
#include "image/unit_number.h"

#include <cstdio>

namespace quorvel {

namespace {

// The high byte of the PIC18 RETLW k instruction word (0x0Ckk).
constexpr std::uint8_t RetlwOpcode = 0x0C;

std::string Hex4(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

}  // namespace

std::optional<NumberField> MakeNumberField(std::uint32_t address, const std::string& format,
                                           std::string& error) {
    NumberField field;
    field.address = address;
    const std::string ascii = "ascii:";
    if (format == "le32") {
        field.format = NumberFormat::Le32;
    } else if (format == "be32") {
        field.format = NumberFormat::Be32;
    } else if (format == "retlw-le32") {
        field.format = NumberFormat::RetlwLe32;
    } else if (format.rfind(ascii, 0) == 0 && format.size() > ascii.size() &&
               format.size() <= ascii.size() + 2 &&
               format.find_first_not_of("0123456789", ascii.size()) == std::string::npos) {
        field.format = NumberFormat::Ascii;
        // The condition above admits only one or two decimal digits after "ascii:", so stoi cannot
        // throw: "ascii:08" gives 8, while "ascii:0" is refused by the range check below.
        field.digits = std::stoi(format.substr(ascii.size()));
        if (field.digits < 1 || field.digits > MaxAsciiDigits) {
            error = "format '" + format + "': ascii takes 1 to " + std::to_string(MaxAsciiDigits) +
                    " digits";
            return std::nullopt;
        }
    } else {
        error = "unknown format '" + format + "' (le32, be32, ascii:N or retlw-le32)";
        return std::nullopt;
    }
    // The end is exclusive and is computed in 64 bits, so an address near 2^32 cannot wrap. For
    // example, le32 at 0x7F34 ends at 0x7F38 and fits, while le32 at 0x7F35 ends at 0x7F39 and is
    // refused.
    const std::uint64_t end = std::uint64_t{address} + FieldSize(field);
    if (address < FirstFieldAddress || end > ResetVectorSlot) {
        error = "the " + FormatText(field) + " field at " + Hex4(address) + ".." +
                Hex4(static_cast<std::uint32_t>(end - 1)) + " does not fit in " +
                Hex4(FirstFieldAddress) + ".." + Hex4(ResetVectorSlot - 1) +
                " (0x0000..0x0003 hold the bootloader jump, 0x7F38..0x7F3F the firmware's first "
                "instruction)";
        return std::nullopt;
    }
    // Each RETLW word is two bytes, low byte first, so an odd address would split every
    // instruction across two program words.
    if (field.format == NumberFormat::RetlwLe32 && address % 2 != 0) {
        error = "retlw-le32 holds instructions: its address must be even, not " + Hex4(address);
        return std::nullopt;
    }
    return field;
}

std::string FormatText(const NumberField& field) {
    switch (field.format) {
        case NumberFormat::Le32:
            return "le32";
        case NumberFormat::Be32:
            return "be32";
        case NumberFormat::Ascii:
            return "ascii:" + std::to_string(field.digits);
        case NumberFormat::RetlwLe32:
            return "retlw-le32";
    }
    return {};
}

std::size_t FieldSize(const NumberField& field) {
    switch (field.format) {
        case NumberFormat::Le32:
        case NumberFormat::Be32:
            return 4;
        case NumberFormat::Ascii:
            return static_cast<std::size_t>(field.digits);
        case NumberFormat::RetlwLe32:
            return 8;
    }
    return 0;
}

// An ascii field of N digits allows up to 10^N - 1 (ascii:3 gives 999). retlw-le32 allows all 32
// bits, because erased words have high byte 0xFF and never read as RETLW.
std::uint64_t LargestNumber(const NumberField& field) {
    // 0xFFFFFFFF in 4 plain bytes is the erased field itself: no unit gets it.
    if (field.format == NumberFormat::Le32 || field.format == NumberFormat::Be32)
        return 0xFFFFFFFEu;
    if (field.format == NumberFormat::RetlwLe32) return 0xFFFFFFFFu;
    std::uint64_t largest = 1;
    for (int i = 0; i < field.digits; ++i) largest *= 10;
    return largest - 1;
}

std::vector<std::uint8_t> NumberBytes(const NumberField& field, std::uint64_t number) {
    std::vector<std::uint8_t> bytes;
    switch (field.format) {
        case NumberFormat::Le32:
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
            break;
        case NumberFormat::Be32:
            for (int i = 3; i >= 0; --i)
                bytes.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
            break;
        case NumberFormat::Ascii:
            bytes.resize(static_cast<std::size_t>(field.digits));
            // Digits are filled from the last byte backwards, so a short number gets leading
            // zeros: 42 in ascii:4 gives "0042".
            for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
                *it = static_cast<std::uint8_t>('0' + number % 10);
                number /= 10;
            }
            break;
        // Each number byte becomes one RETLW k word, stored as k and then 0x0C, so 0x12345678
        // gives 78 0C 56 0C 34 0C 12 0C.
        case NumberFormat::RetlwLe32:
            for (int i = 0; i < 4; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
                bytes.push_back(RetlwOpcode);
            }
            break;
    }
    return bytes;
}

void WriteNumber(FlashImageBytes& image, const NumberField& field, std::uint64_t number) {
    const std::vector<std::uint8_t> bytes = NumberBytes(field, number);
    // The bounds check in MakeNumberField keeps these indexes below ResetVectorSlot, inside the
    // image.
    for (std::size_t i = 0; i < bytes.size(); ++i) image[field.address + i] = bytes[i];
}

// Returns the address of the field's first byte that is not 0xFF, or nothing when every byte of
// the field is erased.
std::optional<std::uint32_t> FirstStoredInField(const FlashImageBytes& image,
                                                const NumberField& field) {
    for (std::size_t i = 0; i < FieldSize(field); ++i) {
        if (image[field.address + i] != ErasedByte)
            return static_cast<std::uint32_t>(field.address + i);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ReadNumber(const FlashImageBytes& image, const NumberField& field) {
    const std::uint8_t* at = image.data() + field.address;
    std::uint64_t number = 0;
    switch (field.format) {
        case NumberFormat::Le32:
        case NumberFormat::Be32:
        case NumberFormat::RetlwLe32: {
            // A wholly erased le32 or be32 field reads as no number, which is why LargestNumber
            // keeps 0xFFFFFFFF out of those formats. A partly erased retlw-le32 field fails the
            // opcode check below instead.
            const bool erased = !FirstStoredInField(image, field).has_value();
            if (erased) return std::nullopt;
            for (int i = 0; i < 4; ++i) {
                std::uint8_t byte = 0;
                if (field.format == NumberFormat::Le32) byte = at[i];
                if (field.format == NumberFormat::Be32) byte = at[3 - i];
                if (field.format == NumberFormat::RetlwLe32) {
                    if (at[2 * i + 1] != RetlwOpcode) return std::nullopt;
                    byte = at[2 * i];
                }
                number |= std::uint64_t{byte} << (8 * i);
            }
            return number;
        }
        case NumberFormat::Ascii:
            for (int i = 0; i < field.digits; ++i) {
                // Any byte outside '0'..'9' makes the field unreadable, including an erased 0xFF.
                if (at[i] < '0' || at[i] > '9') return std::nullopt;
                number = number * 10 + static_cast<std::uint64_t>(at[i] - '0');
            }
            return number;
    }
    return std::nullopt;
}

}  // namespace quorvel
