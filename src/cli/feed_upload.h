// upload --feed PATH --key PUBKEY --release VERSION|latest [--channel beta]: the firmware comes
// from a signed feed, checked before anything reaches an adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_common.h"

namespace quorvel::cli {

struct FeedChoice {
    std::optional<std::string>
        location;         // --feed: the feed's path, folder, file:// or https:// URL
    std::string key;      // --key: the pinned public key (a file or "RW...")
    std::string release;  // --release: a version, or latest
    std::string channel;  // --channel stable|beta ("": the configuration's, else stable)
    std::string caFile;   // --ca-file: certificate authorities for an https:// feed
};

// Adds --feed, --key, --release, --channel and --ca-file to `command`. Without --feed, --release
// takes the feed of the maker's configuration.
void AddFeedUploadOptions(CLI::App* command, FeedChoice& choice);

// What a checked feed hands the upload: the firmware's path (for messages and records), its
// bytes exactly as checked, and the options its release needs.
struct FeedFirmware {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool invert = false;
    bool restoreBoot = false;
    // Called once the upload finished: notes the release as the one installed from its feed.
    std::function<void()> installed;
};

// True when `choice` asks for a feed: --feed, or --release (the maker's configuration's feed).
bool WantsFeed(const FeedChoice& choice);

// Checks the feed, chooses the release and checks its firmware; prints what it took. On any
// refusal prints which check failed and what to do, sets ExitFeedRefused (ExitBadInput for bad
// usage) and returns nullopt: nothing is sent.
std::optional<FeedFirmware> TakeFeedFirmware(const FeedChoice& choice, bool json,
                                             CommandResult& result);

}  // namespace quorvel::cli
