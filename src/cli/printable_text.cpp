#include "cli/printable_text.h"

#include <cstdint>

namespace quorvel::cli {
namespace {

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
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return 0;
    return length;
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string out;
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
