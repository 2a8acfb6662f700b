// What the feed commands share: the pinned key, the checked feed, the checked firmware and the
// texts of a refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_common.h"

#ifdef QUORVEL_HAVE_FEED
#include "feed/feed.h"
#include "feed/remote_feed.h"
#endif

namespace quorvel::cli {

// Prints that the feed commands are not in this build and sets ExitBadInput.
void FailFeedAbsent(CommandResult& result);

#ifdef QUORVEL_HAVE_FEED

// Where a command reads its feed: the options given, completed from the maker's configuration
// (feed::FeedConfigPath()) for what was not given.
struct FeedSource {
    std::string location;  // a path, a folder, a file:// or an https:// URL
    std::string key;       // the pinned public key: a file or "RW..."
    std::string caFile;    // certificate authorities for an https:// feed ("": the system's)
    std::string channel;   // as given, else the configuration's, else "stable"
};

// Completes `source` from the maker's configuration: the location when none was given, and then
// the key, the channel and the CA file when not given. True with nothing changed when there is no
// configuration; false (bad usage printed) when it exists but cannot be used, or when neither
// gives a feed and `required`.
bool CompleteFeedSource(FeedSource& source, bool required, CommandResult& result);

// A feed whose every check held.
struct CheckedFeed {
    feed::FeedLocation location;  // a local feed's files
    feed::PublicKey key;
    feed::Feed feed;
    // A feed on an HTTPS server: how it was fetched, and its cache.
    std::shared_ptr<feed::Fetcher> fetcher;
    std::shared_ptr<feed::RemoteFeed> remote;
};

// Prints the refusal (which check failed, what to do) and sets ExitFeedRefused.
void FailFeed(CommandResult& result, const feed::FeedError& error);

// The public key given to --key: a key file's path, or the key's one line ("RW..."). On failure
// prints why and sets ExitBadInput.
std::optional<feed::PublicKey> ReadPinnedKey(const std::string& given, CommandResult& result);

// Reads the feed at `location` with its signature and runs every check against the key `key`
// names, with this user's record of sequence numbers. On failure prints the refusal.
// An https:// feed is fetched (Ctrl-C stops the fetch: ExitInterrupted), or read from this
// user's cache when its server cannot be reached, and kept in the cache once it passed.
std::optional<CheckedFeed> OpenCheckedFeed(const FeedSource& source, CommandResult& result);

// The release's firmware from a feed on an HTTPS server (or the cache), checked. `path` is where
// it lies in the cache, or its URL. On failure prints the refusal.
bool FetchCheckedFirmware(CheckedFeed& checked, const feed::Release& release,
                          std::vector<std::uint8_t>& bytes, std::string& path,
                          CommandResult& result);

// Reads the release's firmware from `path` and checks its size and SHA-256. On failure prints
// the refusal.
bool ReadCheckedFirmware(const feed::Release& release, const std::string& path,
                         std::vector<std::uint8_t>& bytes, CommandResult& result);

// {"event": EVENT, "product":.., "version":.., ...}: one release for --json.
nlohmann::ordered_json ReleaseEvent(const feed::Feed& feed, const feed::Release& release,
                                    const char* event);

#endif

}  // namespace quorvel::cli
