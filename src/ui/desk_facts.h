// What both windows add to the window as first made, the same in each: the keyboard mnemonics
// of the captions and where the file dialog's last folder is remembered between runs.
#pragma once

#include <string>

namespace quorvel {

// The caption with its keyboard mnemonic on the first letter (Alt+U, Alt+I, Alt+R, Alt+A), in
// the '&' mark both toolkits read; the text shown stays the caption.
inline std::string MnemonicCaption(const char* caption) {
    return std::string("&") + caption;
}

// The per-user settings that remember the last folder: organisation and program name (Qt's
// QSettings on Linux; HKEY_CURRENT_USER\Software\<organisation>\<program> on Windows) and the
// value's name.
inline constexpr const char* SettingsOrganization = "Quorvel";
inline constexpr const char* SettingsProgram = "QuorvelLoader";
inline constexpr const char* LastFolderSetting = "LastFolder";

}  // namespace quorvel
