// What the feed commands share: the pinned key, the checked feed, the checked firmware and the
// texts of a refusal.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_common.h"

#ifdef QUORVEL_HAVE_FEED
#include "feed/feed.h"
#endif

namespace quorvel::cli {

// Prints that the feed commands are not in this build and sets ExitBadInput.
void FailFeedAbsent(CommandResult& result);

#ifdef QUORVEL_HAVE_FEED

// A feed whose every check held.
struct CheckedFeed {
    feed::FeedLocation location;
    feed::PublicKey key;
    feed::Feed feed;
};

// Prints the refusal (which check failed, what to do) and sets ExitFeedRefused.
void FailFeed(CommandResult& result, const feed::FeedError& error);

// The public key given to --key: a key file's path, or the key's one line ("RW..."). On failure
// prints why and sets ExitBadInput.
std::optional<feed::PublicKey> ReadPinnedKey(const std::string& given, CommandResult& result);

// Reads the feed at `location` with its signature and runs every check against the key `key`
// names, with this user's record of sequence numbers. On failure prints the refusal.
std::optional<CheckedFeed> OpenCheckedFeed(const std::string& location, const std::string& key,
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
