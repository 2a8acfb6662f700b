/*
 * Turns the feed options into a checked feed and checked firmware for the feed commands, printing
 * a refusal and setting an exit code whenever a step fails. CompleteFeedSource fills what the user
 * left out from the maker's configuration. OpenCheckedFeed then reads the pinned key, gets the
 * feed and its signature over HTTPS (FetchFeed) or from local files (ReadLocalFeed), and verifies
 * them. The resulting CheckedFeed holds either the remote handle that FetchCheckedFirmware needs
 * later or a local feed's FeedLocation. Without QUORVEL_HAVE_FEED only FailFeedAbsent is built.
 */
#include "cli/feed_access.h"

#include <ctime>
#include <filesystem>

#ifdef QUORVEL_HAVE_FEED
#include "feed/feed_config.h"
#endif
#include "i18n/translate.h"
#include "platform/file_access.h"
#include "platform/interrupt.h"
#include "platform/settings_folder.h"

namespace quorvel::cli {

// Defined outside the QUORVEL_HAVE_FEED block, so callers can report the missing feature in either
// build.
void FailFeedAbsent(CommandResult& result) {
    Fail(result, ExitBadInput,
         QUORVEL_N("signed firmware feeds are not in this build (it has no libsodium); build "
                   "with libsodium-dev installed"));
}

#ifdef QUORVEL_HAVE_FEED

namespace {

// Reads a small file whole; false with the reason.
bool ReadText(const std::string& path, std::string& text, std::string& reason) {
    std::vector<std::uint8_t> bytes;
    const platform::ReadFileResult read = platform::ReadWholeFile(path, bytes, reason);
    // A TooLarge result gets the fixed reason "too large" in place of whatever ReadWholeFile set;
    // any other result that is not Read returns false with ReadWholeFile's own reason.
    if (read == platform::ReadFileResult::TooLarge) reason = QUORVEL_N("too large");
    if (read != platform::ReadFileResult::Read) return false;
    // The bytes become the text unchanged, with no encoding check.
    text.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

void FailFeed(CommandResult& result, const feed::FeedError& error) {
    Fail(result, ExitFeedRefused, Compose("feed refused, nothing sent: %1", {error.Text()}));
}

std::optional<feed::PublicKey> ReadPinnedKey(const std::string& given, CommandResult& result) {
    std::string text = given;
    std::error_code code;
    // The error_code overload keeps a filesystem error from throwing; such an argument is treated
    // as not a file and parsed as key text.
    const bool isFile = std::filesystem::exists(given, code);
    if (isFile) {
        std::string reason;
        if (!ReadText(given, text, reason)) {
            Fail(result, ExitBadInput,
                 Compose("%1: cannot read the public key (%2)", {given, reason}));
            return std::nullopt;
        }
    }
    std::string reason;
    std::optional<feed::PublicKey> key = feed::ParsePublicKey(text, reason);
    // rfind("RW", 0) is a prefix test, and it picks the message: a misspelled "keys/prod.pub" gets
    // the no-such-file text, while "RWxyz" that fails to parse gets the parser's reason.
    if (!key && !isFile && given.rfind("RW", 0) != 0) {
        // Neither a file nor a key's text: most likely a mistyped path.
        Fail(result, ExitBadInput,
             Compose("--key %1: no such file (and not a public key's text \"RW...\" either)",
                     {given}));
    } else if (!key) {
        Fail(result, ExitBadInput, Compose("--key %1: %2", {given, reason}));
    }
    // Returns the nullopt itself on failure, after one of the two Fail calls above.
    return key;
}

bool CompleteFeedSource(FeedSource& source, bool required, CommandResult& result) {
    std::string error;
    const std::string path = feed::FeedConfigPath();
    const std::optional<feed::FeedConfig> config = feed::ReadFeedConfig(path, error);
    // A non-empty error means the configuration exists but cannot be used; a nullopt config with
    // an empty error means there is none.
    if (!error.empty()) {
        Fail(result, ExitBadInput, Compose("the maker's feed configuration %1", {error}));
        return false;
    }
    // The configuration is consulted only when no --feed was given, so an explicit --feed takes
    // none of its key, CA file or channel.
    if (config && source.location.empty()) {
        source.location = config->url;
        if (source.key.empty()) source.key = config->key;
        if (source.caFile.empty()) source.caFile = config->caFile;
        if (source.channel.empty()) source.channel = config->channel;
    }
    // Applies whether or not a configuration was found.
    if (source.channel.empty()) source.channel = "stable";
    if (required && source.location.empty()) {
        Fail(result, ExitBadInput,
             Compose("--feed is required: no maker's feed configuration at %1 names one", {path}));
        return false;
    }
    // With no location and `required` false this passes, so a command can run without any feed.
    if (!source.location.empty() && source.key.empty()) {
        Fail(result, ExitBadInput, QUORVEL_N("--key PUBKEY is required with --feed"));
        return false;
    }
    return true;
}

namespace {

// Fails for a fetch stopped by Ctrl-C; false when it was not stopped.
bool FailStopped(const feed::RemoteFeed& remote, CommandResult& result) {
    // Keeps a Ctrl-C stop apart from a real fetch failure, so it ends with ExitInterrupted rather
    // than ExitFeedRefused.
    if (!remote.Stopped()) return false;
    Fail(result, ExitInterrupted,
         Compose("stopped while fetching %1: nothing sent", {feed::UrlForMessages(remote.Url())}));
    return true;
}

// Fetches an https:// feed and its signature (or reads them from the cache when the server cannot
// be reached). On failure prints the refusal.
bool FetchFeed(CheckedFeed& checked, const FeedSource& source, std::vector<std::uint8_t>& bytes,
               std::string& signature, CommandResult& result) {
    feed::FeedError error;
    std::shared_ptr<feed::Fetcher> fetcher = feed::MakeHttpsFetcher();
    // A null fetcher means this build cannot fetch HTTPS; the refusal points to copying the feed
    // locally instead.
    if (!fetcher) {
        error.check = feed::FeedCheck::Read;
        error.reason = Compose("'%1': this build reads no feeds over HTTPS (it has no libcurl)",
                               {feed::UrlForMessages(source.location)});
        error.remedy = QUORVEL_N("copy the feed's folder to this machine and give its path");
        FailFeed(result, error);
        return false;
    }
    // The fetcher is stored beside the RemoteFeed, which is constructed from *fetcher rather than
    // from the shared pointer.
    checked.fetcher = fetcher;
    checked.remote = std::make_shared<feed::RemoteFeed>(source.location, *fetcher, source.caFile,
                                                        platform::UserCacheFolder());
    // Ctrl-C from here on stops the fetch instead of ending the process.
    const platform::InterruptWatch interrupt;
    checked.remote->SetStop([] { return platform::InterruptPending(); });
    if (!checked.remote->FetchFeed(bytes, signature, error)) {
        // The stop check comes first, so an interrupted fetch is not reported as a refused feed.
        if (!FailStopped(*checked.remote, result)) FailFeed(result, error);
        return false;
    }
    // A success served from the cache still prints a note, so the operator knows the feed was not
    // fetched live.
    if (checked.remote->FromCache()) {
        PrintNote(
            Compose("the feed's server cannot be reached (%1): the copy cached in %2 is "
                    "checked and used",
                    {checked.remote->OfflineReason(), checked.remote->CacheFolder()}));
    }
    return true;
}

// Reads a local feed and its signature. On failure prints the refusal.
bool ReadLocalFeed(CheckedFeed& checked, const std::string& location,
                   std::vector<std::uint8_t>& bytes, std::string& signature,
                   CommandResult& result) {
    feed::FeedError error;
    const std::optional<feed::FeedLocation> where = feed::LocalFeedLocation(location, error);
    if (!where) {
        FailFeed(result, error);
        return false;
    }
    checked.location = *where;
    std::string reason;
    const platform::ReadFileResult read =
        platform::ReadWholeFile(checked.location.feedPath, bytes, reason);
    // The size check must come before the generic read check below, or an oversized file would be
    // reported as unreadable rather than as a Size failure.
    if (read == platform::ReadFileResult::TooLarge || bytes.size() > feed::MaxFeedBytes) {
        error.check = feed::FeedCheck::Size;
        error.reason = Compose("%1 holds more than %2 bytes",
                               {checked.location.feedPath, std::to_string(feed::MaxFeedBytes)});
        error.remedy = QUORVEL_N("a feed lists releases, never firmware: check the feed's path");
        FailFeed(result, error);
        return false;
    }
    if (read != platform::ReadFileResult::Read) {
        error.check = feed::FeedCheck::Read;
        error.reason =
            Compose("%1: cannot read the feed (%2)", {checked.location.feedPath, reason});
        error.remedy = QUORVEL_N("give the feed's path, its folder or a file:// URL");
        FailFeed(result, error);
        return false;
    }
    // Any failure to read the signature is classed as a missing signature.
    if (!ReadText(checked.location.signaturePath, signature, reason)) {
        error.check = feed::FeedCheck::Signature;
        error.signature = feed::SignatureFailure::Missing;
        error.reason =
            Compose("%1: cannot read the signature (%2)", {checked.location.signaturePath, reason});
        error.remedy =
            QUORVEL_N("the feed is not signed: ask its maker for FEED.minisig beside it");
        FailFeed(result, error);
        return false;
    }
    return true;
}

}  // namespace

std::optional<CheckedFeed> OpenCheckedFeed(const FeedSource& source, CommandResult& result) {
    CheckedFeed checked;
    // The key is read first, so a bad --key fails before any file or network access.
    const std::optional<feed::PublicKey> pinned = ReadPinnedKey(source.key, result);
    if (!pinned) return std::nullopt;
    checked.key = *pinned;
    std::vector<std::uint8_t> bytes;
    std::string signature;
    const bool web = feed::IsWebUrl(source.location);
    if (web ? !FetchFeed(checked, source, bytes, signature, result)
            : !ReadLocalFeed(checked, source.location, bytes, signature, result)) {
        return std::nullopt;
    }
    feed::FeedError error;
    const std::string recordPath = feed::DefaultSequenceRecordPath();
    // An empty record path means no settings folder could be found; the feed is refused rather
    // than checked without its sequence record.
    if (recordPath.empty()) {
        error.check = feed::FeedCheck::State;
        error.reason = QUORVEL_N(
            "no settings folder for the record of feed sequence numbers (neither "
            "XDG_CONFIG_HOME nor HOME is set)");
        error.remedy = QUORVEL_N("set HOME");
        FailFeed(result, error);
        return std::nullopt;
    }
    // VerifyFeed receives the bytes, signature, pinned key, the current wall-clock time and the
    // sequence record; a nullopt means some check failed and `error` names it.
    std::optional<feed::Feed> taken = feed::VerifyFeed(
        bytes, signature, checked.key, std::time(nullptr), feed::SequenceRecord(recordPath), error);
    if (!taken) {
        FailFeed(result, error);
        return std::nullopt;
    }
    // KeepFeed runs only for a remote feed and only after VerifyFeed accepted it; if keeping
    // fails, the feed is still refused.
    if (checked.remote && !checked.remote->KeepFeed(bytes, signature, error)) {
        FailFeed(result, error);
        return std::nullopt;
    }
    // The feed is moved in last, so a CheckedFeed is returned only once every step held.
    checked.feed = std::move(*taken);
    return checked;
}

bool FetchCheckedFirmware(CheckedFeed& checked, const feed::Release& release,
                          std::vector<std::uint8_t>& bytes, std::string& path,
                          CommandResult& result) {
    // FetchFeed's interrupt watch ended with that function, so a new one covers the firmware
    // download; checked.remote must be non-null here.
    const platform::InterruptWatch interrupt;
    checked.remote->SetStop([] { return platform::InterruptPending(); });
    feed::FeedError error;
    bool fetched = false;
    if (!checked.remote->Firmware(release, bytes, path, fetched, error)) {
        if (!FailStopped(*checked.remote, result)) FailFeed(result, error);
        return false;
    }
    // When the firmware was not placed at a local path, its URL resolved against the feed's URL
    // stands in for messages and records.
    if (path.empty()) path = feed::ResolveUrl(checked.remote->Url(), release.firmware);
    return true;
}

bool ReadCheckedFirmware(const feed::Release& release, const std::string& path,
                         std::vector<std::uint8_t>& bytes, CommandResult& result) {
    std::string reason;
    const platform::ReadFileResult read = platform::ReadWholeFile(path, bytes, reason);
    feed::FeedError error;
    // Every non-Read result, TooLarge included, is reported as a Firmware check failure.
    if (read != platform::ReadFileResult::Read) {
        error.check = feed::FeedCheck::Firmware;
        error.reason =
            Compose("%1: cannot read the firmware of release %2 (%3)",
                    {path, release.version,
                     read == platform::ReadFileResult::TooLarge ? QUORVEL_N("too large") : reason});
        error.remedy = QUORVEL_N(
            "the feed's folder lacks the file its release names; report it to the feed's maker");
        FailFeed(result, error);
        return false;
    }
    // CheckFirmware compares the bytes against the release's entry.
    if (!feed::CheckFirmware(release, bytes, error)) {
        FailFeed(result, error);
        return false;
    }
    return true;
}

nlohmann::ordered_json ReleaseEvent(const feed::Feed& feed, const feed::Release& release,
                                    const char* event) {
    // ordered_json keeps this key order in the output, with "event" first.
    return {{"event", event},
            {"product", feed.product},
            {"name", release.name},
            {"version", release.version},
            {"date", release.date},
            {"channel", release.channel},
            {"firmware", release.firmware},
            {"sha256", release.sha256},
            {"size", release.size},
            {"notes", release.notes},
            {"invert", release.invert},
            {"restore_boot", release.restoreBoot}};
}

#endif

}  // namespace quorvel::cli
