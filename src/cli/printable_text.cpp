/*
 * Makes outside text safe to print and measures it in terminal columns. Sequence decodes and
 * checks one UTF-8 sequence. Printable uses it to pass valid characters through and turn control
 * characters and stray bytes into \xHH. EachCharacter walks text one character at a time and,
 * through CharacterWidth and the two sorted range tables, gives each character its column count
 * for DisplayWidth and CutToWidth.
 */
#include "cli/printable_text.h"

#include <cstdint>

namespace quorvel::cli {
namespace {

// Appends the byte as four characters in upper-case hex, so 0x1B becomes \x1B.
void Escape(std::string& out, unsigned char byte) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += Digits[byte >> 4];
    out += Digits[byte & 0x0F];
}

// Length of the valid UTF-8 sequence at `at` (0 when it is not one) and its code point.
std::size_t Sequence(const std::string& text, std::size_t at, std::uint32_t& point) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    // Leads C0 and C1 could only start overlong two-byte forms, and leads above F4 would pass
    // U+10FFFF, so both are rejected here at once.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts at 0x03, then (0x03 << 6) | 0x29
        // gives 0xE9.
        point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return 0;
    return length;
}

// A range of code points, first and last.
struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// Characters a terminal shows two columns wide (Unicode's East Asian Wide and Fullwidth, and the
// emoji shown wide), in order.
constexpr Range WideRanges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters a terminal shows in no column of their own: combining marks and zero-width ones.
constexpr Range ZeroWidthRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool InRanges(const Range (&ranges)[N], std::uint32_t point) {
    for (const Range& range : ranges) {
        if (point < range.first) return false;
        if (point <= range.last) return true;
    }
    return false;
}

// A code point in neither table counts as one column.
std::size_t CharacterWidth(std::uint32_t point) {
    if (InRanges(ZeroWidthRanges, point)) return 0;
    return InRanges(WideRanges, point) ? 2 : 1;
}

// Walks `text` character by character: `visit(start, length, width)` for each, until it says stop.
template <class Visit>
void EachCharacter(const std::string& text, Visit&& visit) {
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t point = 0;
        // An ASCII byte is taken as it is; Sequence is asked only about bytes 0x80 and up.
        std::size_t length =
            static_cast<unsigned char>(text[at]) < 0x80 ? 1 : Sequence(text, at, point);
        // An ASCII byte or an invalid byte counts as one column, and length 0 then becomes 1 so
        // the walk always moves forward by at least one byte.
        const std::size_t width = length <= 1 ? 1 : CharacterWidth(point);
        if (length == 0) length = 1;
        if (!visit(at, length, width)) return;
        at += length;
    }
}

}  // namespace

std::size_t DisplayWidth(const std::string& text) {
    std::size_t columns = 0;
    EachCharacter(text, [&columns](std::size_t, std::size_t, std::size_t width) {
        columns += width;
        return true;
    });
    return columns;
}

std::string CutToWidth(const std::string& text, std::size_t columns) {
    std::size_t used = 0;
    std::size_t end = 0;
    EachCharacter(text, [&](std::size_t at, std::size_t length, std::size_t width) {
        // Stops at the first character that would not fit: "日本" cut to 3 columns keeps the first
        // character (2 columns, 3 bytes) and drops the second, which would make 4.
        if (used + width > columns) return false;
        used += width;
        end = at + length;
        return true;
    });
    // end only ever lands after a whole character, so the cut never splits a UTF-8 sequence.
    return text.substr(0, end);
}

std::string Printable(const std::string& text) {
    std::string out;
    // The output is at least as long as the input, since each escaped byte grows to four
    // characters.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F)
                Escape(out, byte);
            else
                out += static_cast<char>(byte);
            ++at;
            continue;
        }
        std::uint32_t point = 0;
        const std::size_t length = Sequence(text, at, point);
        // A valid non-ASCII sequence always decodes to U+0080 or above, so point <= 0x9F here
        // means exactly the C1 controls: U+0085 (C2 85) becomes \xC2\x85.
        if (length == 0 || point <= 0x9F) {
            // Not UTF-8, or a C1 control (U+0080..U+009F): every byte shown as a number.
            const std::size_t shown = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < shown; ++i)
                Escape(out, static_cast<unsigned char>(text[at + i]));
            at += shown;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

}  // namespace quorvel::cli
