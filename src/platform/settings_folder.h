// Where this program keeps what it remembers for the user between runs, outside the window's own
// settings store.
#pragma once

#include <string>

namespace quorvel::platform {

// The user's settings folder for this program: $XDG_CONFIG_HOME/Quorvel (else ~/.config/Quorvel)
// on Linux, %APPDATA%\Quorvel on Windows, the folder the window's settings file lies in. "" when
// neither the variable nor a home folder is known. The folder is not created here.
std::string UserSettingsFolder();

// The user's cache folder for this program, for files that can be fetched again:
// $XDG_CACHE_HOME/quorvel-loader (else ~/.cache/quorvel-loader) on Linux,
// %LOCALAPPDATA%\Quorvel\cache on Windows. "" when not known; not created here.
std::string UserCacheFolder();

}  // namespace quorvel::platform
