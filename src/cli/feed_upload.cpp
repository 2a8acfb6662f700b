#include "cli/feed_upload.h"

#include "cli/feed_access.h"
#include "cli/json_lines.h"
#include "i18n/translate.h"

namespace quorvel::cli {

void AddFeedUploadOptions(CLI::App* command, FeedChoice& choice) {
    CLI::Option* feed = command->add_option(
        "--feed", choice.location,
        "Take the firmware from this signed feed (its path, its folder or a file:// URL) "
        "instead of FILE");
    command->add_option("--key", choice.key, "With --feed: the feed's public key (file or RW...)")
        ->needs(feed);
    command
        ->add_option("--release", choice.release,
                     "With --feed: the release's version (a production line pins one), or latest")
        ->needs(feed);
    command
        ->add_option("--channel", choice.channel,
                     "With --feed: stable (default) or beta (beta and stable releases)")
        ->needs(feed)
        ->check(CLI::IsMember({"stable", "beta"}));
}

#ifdef QUORVEL_HAVE_FEED

std::optional<FeedFirmware> TakeFeedFirmware(const FeedChoice& choice, bool json,
                                             CommandResult& result) {
    if (choice.key.empty() || choice.release.empty()) {
        Fail(result, ExitBadInput,
             QUORVEL_N("--feed needs --key PUBKEY and --release VERSION|latest"));
        return std::nullopt;
    }
    std::optional<CheckedFeed> checked = OpenCheckedFeed(*choice.location, choice.key, result);
    if (!checked) return std::nullopt;
    feed::FeedError error;
    const std::optional<feed::Release> release =
        feed::ChooseRelease(checked->feed, choice.release, choice.channel, error);
    if (!release) {
        FailFeed(result, error);
        return std::nullopt;
    }
    FeedFirmware firmware;
    const std::optional<std::string> path =
        feed::FirmwarePath(checked->location, release->firmware, error);
    if (!path) {
        FailFeed(result, error);
        return std::nullopt;
    }
    firmware.path = *path;
    if (!ReadCheckedFirmware(*release, firmware.path, firmware.bytes, result)) return std::nullopt;
    firmware.invert = release->invert;
    firmware.restoreBoot = release->restoreBoot;
    std::FILE* human = json ? stderr : stdout;
    std::fprintf(human, "%s\n",
                 TrArgs("feed %1 (sequence %2, key %3): release %4 %5 (%6, %7), checked",
                        {checked->feed.product, std::to_string(checked->feed.sequence),
                         feed::KeyIdText(checked->key.id), release->name, release->version,
                         release->channel, release->date})
                     .c_str());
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
