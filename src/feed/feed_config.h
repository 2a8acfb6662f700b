// The maker's configuration: which feed this installation reads and the key it pins, put beside
// the program by the maker's package, so that one maker's build needs no set-up by its users.
//
//   /etc/quorvel-loader/feed.json
//   {"url": "https://example.com/firmware/feed.json", "key": "RW...", "channel": "stable",
//    "ca_file": "/etc/quorvel-loader/maker-ca.pem"}
//
// "url" (an https:// URL or a local path) and "key" (the public key's one line, or its file) are
// required; "channel" (stable or beta) and "ca_file" (certificate authorities to trust for this
// feed instead of the system's) are not. The environment variable QUORVEL_FEED_CONFIG names
// another file (for tests, and for a maker trying a configuration out).
#pragma once

#include <optional>
#include <string>

namespace quorvel::feed {

// Where the maker's configuration is read when QUORVEL_FEED_CONFIG is not set.
inline constexpr const char* SystemFeedConfigPath = "/etc/quorvel-loader/feed.json";

struct FeedConfig {
    std::string path;     // the file it was read from
    std::string url;      // the feed: https:// URL, path, folder or file:// URL
    std::string key;      // the pinned public key: "RW..." or a file
    std::string channel;  // "stable", "beta", or "" (the front's default)
    std::string caFile;   // "" for the system's certificate authorities
};

// The configuration file's path: QUORVEL_FEED_CONFIG when set, else SystemFeedConfigPath.
std::string FeedConfigPath();

// Reads the configuration at `path`. nullopt with `error` "" when the file does not exist (the
// program then behaves as without a feed), with the reason when it exists but is unusable.
std::optional<FeedConfig> ReadFeedConfig(const std::string& path, std::string& error);

}  // namespace quorvel::feed
