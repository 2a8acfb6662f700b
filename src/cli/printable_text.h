// Text from outside (serial numbers, descriptions, file names, a child's messages) made safe for a
// terminal: a control character in it is shown, never acted on.
#pragma once

#include <string>

namespace quorvel::cli {

// `text` with every control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 written as \xHH; everything else as it is.
std::string Printable(const std::string& text);

}  // namespace quorvel::cli
