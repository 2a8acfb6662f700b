// Text from outside (serial numbers, descriptions, file names, a child's messages) made safe for a
// terminal: a control character in it is shown, never acted on; and how wide text shows there.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::cli {

// `text` with every control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 written as \xHH; everything else as it is.
std::string Printable(const std::string& text);

// The columns `text` takes on a terminal: 2 for each wide or full-width character (CJK, Hangul,
// full-width forms, emoji), 0 for each combining mark or zero-width character, 1 for anything
// else (a byte that is not UTF-8 included).
std::size_t DisplayWidth(const std::string& text);

// The longest start of `text` that takes at most `columns` columns, never cut inside a character.
std::string CutToWidth(const std::string& text, std::size_t columns);

}  // namespace quorvel::cli
