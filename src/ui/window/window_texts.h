// The window's title and the About text.
#pragma once

#include <string>

namespace quorvel {

// The window's title and the caption of every message box.
inline constexpr const char* ProgramTitle = "Quorvel Loader v1.3b https://quorvel.example";

// The About text: twelve lines joined by CR LF, no line end after the last. Built once when the
// program starts, before the window exists.
extern const std::string AboutText;

}  // namespace quorvel
