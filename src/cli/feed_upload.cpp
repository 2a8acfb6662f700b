/*
 * Binds the upload command's feed options and turns them into firmware bytes taken from a checked
 * feed. AddFeedUploadOptions fills a FeedChoice, and WantsFeed decides from it whether the feed
 * path is used at all. TakeFeedFirmware completes the source from the maker's configuration, opens
 * and checks the feed through feed_access, and chooses the release. It then fetches (remote) or
 * reads (local) the firmware and checks it. Without QUORVEL_HAVE_FEED, TakeFeedFirmware only
 * reports that feeds are absent.
 */
#include "cli/feed_upload.h"

#include "cli/feed_access.h"
#include "cli/json_lines.h"
#include "i18n/translate.h"

namespace quorvel::cli {

// Built in every configuration, so these options parse even where TakeFeedFirmware can only
// refuse.
void AddFeedUploadOptions(CLI::App* command, FeedChoice& choice) {
    command->add_option(
        "--feed", choice.location,
        "Take the firmware from this signed feed (its path, its folder, a file:// or an "
        "https:// URL) instead of FILE; default: the maker's configuration's "
        "(/etc/quorvel-loader/feed.json)");
    command->add_option(
        "--key", choice.key,
        "With a feed: its public key (file or RW...); default: the configuration's");
    command->add_option(
        "--release", choice.release,
        "Take the firmware of this release of the feed: its version (a production line pins "
        "one), or latest");
    command
        ->add_option("--channel", choice.channel,
                     "With a feed: stable (default) or beta (beta and stable releases)")
        ->check(CLI::IsMember({"stable", "beta"}));
    command->add_option("--ca-file", choice.caFile,
                        "With an https:// feed: trust these certificate authorities (PEM) "
                        "instead of the system's");
}

bool WantsFeed(const FeedChoice& choice) {
    // The optional tells an absent --feed from an empty one: `--feed ""` still asks for a feed,
    // and CompleteFeedSource then fills the location from the configuration.
    return choice.location.has_value() || !choice.release.empty();
}

#ifdef QUORVEL_HAVE_FEED

std::optional<FeedFirmware> TakeFeedFirmware(const FeedChoice& choice, bool json,
                                             CommandResult& result) {
    FeedSource source{choice.location.value_or(""), choice.key, choice.caFile, choice.channel};
    // required is true, so without --feed the configuration must name a feed.
    if (!CompleteFeedSource(source, true, result)) return std::nullopt;
    // Checked after completion, so a key taken from the configuration satisfies it; --release has
    // no default.
    if (source.key.empty() || choice.release.empty()) {
        Fail(result, ExitBadInput,
             QUORVEL_N("--feed needs --key PUBKEY and --release VERSION|latest"));
        return std::nullopt;
    }
    std::optional<CheckedFeed> checked = OpenCheckedFeed(source, result);
    if (!checked) return std::nullopt;
    feed::FeedError error;
    const std::optional<feed::Release> release =
        feed::ChooseRelease(checked->feed, choice.release, source.channel, error);
    if (!release) {
        FailFeed(result, error);
        return std::nullopt;
    }
    FeedFirmware firmware;
    // A remote feed downloads its firmware; a local one resolves the release's file inside the
    // feed's folder.
    if (checked->remote) {
        if (!FetchCheckedFirmware(*checked, *release, firmware.bytes, firmware.path, result)) {
            return std::nullopt;
        }
        // The lambda holds its own copy of the shared pointer and the version, so RecordInstalled
        // still works after `checked` goes out of scope on return.
        std::shared_ptr<feed::RemoteFeed> remote = checked->remote;
        firmware.installed = [remote, version = release->version] {
            remote->RecordInstalled(version);
        };
    } else {
        const std::optional<std::string> path =
            feed::FirmwarePath(checked->location, release->firmware, error);
        if (!path) {
            FailFeed(result, error);
            return std::nullopt;
        }
        firmware.path = *path;
        if (!ReadCheckedFirmware(*release, firmware.path, firmware.bytes, result)) {
            return std::nullopt;
        }
    }
    firmware.invert = release->invert;
    firmware.restoreBoot = release->restoreBoot;
    // Under --json the human summary goes to standard error, leaving standard output to JSON lines
    // only.
    std::FILE* human = json ? stderr : stdout;
    std::fprintf(human, "%s\n",
                 TrArgs("feed %1 (sequence %2, key %3): release %4 %5 (%6, %7), checked",
                        {checked->feed.product, std::to_string(checked->feed.sequence),
                         feed::KeyIdText(checked->key.id), release->name, release->version,
                         release->channel, release->date})
                     .c_str());
    // Flushed before the JSON event is written, so both appear in that order on a terminal.
    std::fflush(human);
    if (json) WriteJsonLine(ReleaseEvent(checked->feed, *release, "release"));
    return firmware;
}

#else

std::optional<FeedFirmware> TakeFeedFirmware(const FeedChoice&, bool, CommandResult& result) {
    FailFeedAbsent(result);
    return std::nullopt;
}

#endif

}  // namespace quorvel::cli
