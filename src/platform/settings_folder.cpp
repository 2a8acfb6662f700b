/*
 * Builds the per-user settings and cache folder paths from environment variables. Off Windows, an
 * XDG variable is used only when it holds an absolute path, else HOME gives the path; a missing
 * base yields "".
 */
#include "platform/settings_folder.h"

#include <cstdlib>

namespace quorvel::platform {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one set to empty both give "", so callers cannot tell them apart.
    return value ? std::string(value) : std::string();
}

}  // namespace

std::string UserSettingsFolder() {
#ifdef _WIN32
    const std::string appData = Variable("APPDATA");
    return appData.empty() ? std::string() : appData + "\\Quorvel";
#else
    const std::string config = Variable("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only as an absolute path; a relative value is ignored.
    if (!config.empty() && config.front() == '/') return config + "/Quorvel";
    const std::string home = Variable("HOME");
    return home.empty() ? std::string() : home + "/.config/Quorvel";
#endif
}

std::string UserCacheFolder() {
#ifdef _WIN32
    const std::string local = Variable("LOCALAPPDATA");
    return local.empty() ? std::string() : local + "\\Quorvel\\cache";
#else
    const std::string cache = Variable("XDG_CACHE_HOME");
    // As XDG_CONFIG_HOME: only an absolute path counts.
    if (!cache.empty() && cache.front() == '/') return cache + "/quorvel-loader";
    const std::string home = Variable("HOME");
    return home.empty() ? std::string() : home + "/.cache/quorvel-loader";
#endif
}

}  // namespace quorvel::platform
