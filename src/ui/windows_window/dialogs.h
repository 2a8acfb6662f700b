// The Windows window's boxes: the message box and the file dialog.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace quorvel::win {

// Shows `text` (UTF-8) modally over `owner` with ProgramTitle as caption, one OK button and no
// icon; returns once it was dismissed. The window's timers keep ticking meanwhile.
void ShowMessage(HWND owner, const std::string& text);

// Shows the About text the same way, with the program's icon beside it.
void ShowAbout(HWND owner);

// The file-open dialog with the "Hex files" and "All files" choices, the first preselected,
// resizable, no read-only box; the chosen file need not exist. Starts in `startFolder` (UTF-8)
// when not empty, else in the user's Documents. The chosen file's path as UTF-8, or nothing when
// cancelled.
std::optional<std::string> AskHexFileName(HWND owner, const std::string& startFolder);

// The folder part of `path` (UTF-8), or "" when it has none.
std::string FolderOf(const std::string& path);

}  // namespace quorvel::win
