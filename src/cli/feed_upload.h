// upload --feed PATH --key PUBKEY --release VERSION|latest [--channel beta]: the firmware comes
// from a signed feed, checked before anything reaches an adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_common.h"

namespace quorvel::cli {

struct FeedChoice {
    std::optional<std::string> location;  // --feed: the feed's path, folder or file:// URL
    std::string key;                      // --key: the pinned public key (a file or "RW...")
    std::string release;                  // --release: a version, or latest
    std::string channel = "stable";       // --channel stable|beta
};

// Adds --feed, --key, --release and --channel to `command`.
void AddFeedUploadOptions(CLI::App* command, FeedChoice& choice);

// What a checked feed hands the upload: the firmware's path (for messages and records), its
// bytes exactly as checked, and the options its release needs.
struct FeedFirmware {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool invert = false;
    bool restoreBoot = false;
};

// Checks the feed, chooses the release and checks its firmware; prints what it took. On any
// refusal prints which check failed and what to do, sets ExitFeedRefused (ExitBadInput for bad
// usage) and returns nullopt: nothing is sent.
std::optional<FeedFirmware> TakeFeedFirmware(const FeedChoice& choice, bool json,
                                             CommandResult& result);

}  // namespace quorvel::cli
