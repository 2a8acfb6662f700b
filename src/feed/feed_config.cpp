/*
 * Reads the maker's configuration file, which is expected to be a small JSON object.
 * FeedConfigPath picks the file. ReadFeedConfig checks that it exists, bounds its size, reads and
 * parses it, then takes each field through TextField and finally checks the channel's value. A
 * file that does not exist gives nullopt with an empty error; every other refusal puts the path
 * and the reason in `error`.
 */
#include "feed/feed_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace quorvel::feed {

namespace {

// Largest configuration file read: a few lines.
constexpr std::uintmax_t MaxConfigBytes = 64 * 1024;

// A missing field and a JSON null are treated alike: an error only when required, and `value` is
// left as it was otherwise. A present field must be a non-empty string even when optional, so
// {"channel": ""} fails with "\"channel\" is not a text".
bool TextField(const nlohmann::json& object, const char* name, bool required, std::string& value,
               std::string& error) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        if (required) error = std::string("\"") + name + "\" is missing";
        return !required;
    }
    if (!found->is_string() || found->get<std::string>().empty()) {
        error = std::string("\"") + name + "\" is not a text";
        return false;
    }
    value = found->get<std::string>();
    return true;
}

}  // namespace

std::string FeedConfigPath() {
    // An empty QUORVEL_FEED_CONFIG counts as unset and falls back to the system path.
    const char* given = std::getenv("QUORVEL_FEED_CONFIG");
    return given && *given ? std::string(given) : std::string(SystemFeedConfigPath);
}

std::optional<FeedConfig> ReadFeedConfig(const std::string& path, std::string& error) {
    error.clear();
    std::error_code code;
    if (!std::filesystem::exists(path, code)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, code);
    // The size is checked before reading, so a huge or special file is never loaded whole.
    if (code || size > MaxConfigBytes) {
        error = path + ": " + (code ? code.message() : "larger than a configuration can be");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // An unopened stream fails without reaching end of file, so it lands here too.
    if (!in && !in.eof()) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = path + ": not a JSON object";
        return std::nullopt;
    }
    FeedConfig config;
    config.path = path;
    std::string why;
    // The || chain stops at the first bad field, so `why` holds only that field's reason.
    if (!TextField(parsed, "url", true, config.url, why) ||
        !TextField(parsed, "key", true, config.key, why) ||
        !TextField(parsed, "channel", false, config.channel, why) ||
        !TextField(parsed, "ca_file", false, config.caFile, why)) {
        error = path + ": " + why;
        return std::nullopt;
    }
    if (!config.channel.empty() && config.channel != "stable" && config.channel != "beta") {
        error = path + ": \"channel\" is \"" + config.channel + "\", expected stable or beta";
        return std::nullopt;
    }
    return config;
}

}  // namespace quorvel::feed
