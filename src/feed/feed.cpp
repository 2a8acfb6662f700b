/*
 * Checks and reads a signed firmware feed and the files it names. VerifyFeed caps the sizes and
 * verifies the signature against the pinned key. It then parses the JSON through ParseFeed and
 * ParseRelease, refuses an expired feed or one whose sequence number is below the one a
 * SequenceRecord holds for that product and key, and then raises that record. ChooseRelease picks
 * a release by version and channel, LocalFeedLocation and FirmwarePath turn locations into local
 * paths, and CheckFirmware matches fetched bytes against the release's size and digest. Each
 * failure comes back as a FeedError that names the check, a reason and a remedy.
 */
#include "feed/feed.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/file_access.h"
#include "platform/settings_folder.h"

namespace quorvel::feed {

namespace {

using Json = nlohmann::json;

// The sequence record's file name in the user's settings folder.
constexpr const char* SequenceRecordName = "feed-sequences.json";

// Every FeedError is built here; the FeedCheck decides the name FeedError::Text puts in front.
FeedError Error(FeedCheck check, std::string reason, std::string remedy) {
    FeedError error;
    error.check = check;
    error.reason = std::move(reason);
    error.remedy = std::move(remedy);
    return error;
}

// Used for malformed content inside a feed whose signature already passed, so the remedy points at
// the feed's maker; `where` names the part, e.g. "release 2".
FeedError FormatError(const std::string& where, const std::string& what) {
    return Error(FeedCheck::Format, where + ": " + what,
                 "the feed was signed but is not a firmware feed of format version " +
                     std::to_string(FeedFormatVersion) +
                     " (docs/firmware-feed.md); ask its maker for a corrected feed");
}

// False when the span runs past the end, so callers can test fixed positions without checking the
// length first.
bool IsDigits(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                       text.begin() + static_cast<std::ptrdiff_t>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Only called on spans IsDigits accepted, so std::stoi always sees digits; with at most 4 digits
// the value stays well inside int.
int Number(const std::string& text, std::size_t from, std::size_t count) {
    return std::stoi(text.substr(from, count));
}

// year_month_day::ok rejects month 0 or 13 and a day past the month's end, leap years included.
bool ValidDay(int year, int month, int day) {
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    return date.ok();
}

// Only the exact form YYYY-MM-DD with a real calendar day passes; a one-digit month or a trailing
// character fails the length or digit tests.
bool IsDate(const std::string& text) {
    if (text.size() != 10 || !IsDigits(text, 0, 4) || text[4] != '-' || !IsDigits(text, 5, 2) ||
        text[7] != '-' || !IsDigits(text, 8, 2))
        return false;
    return ValidDay(Number(text, 0, 4), Number(text, 5, 2), Number(text, 8, 2));
}

// Lower-case only, so the text can compare equal to the digest CheckFirmware writes with
// sodium_bin2hex.
bool IsSha256Hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Only the part before the first '-' is checked: digits and single dots, with no dot at either
// end. So "1.3.0-rc1" passes, while "1..3", ".1" and "v1" fail; the suffix is not checked.
bool IsVersion(const std::string& text) {
    // Without a dash, find returns npos and substr(0, npos) keeps the whole text.
    const std::string numbers = text.substr(0, text.find('-'));
    if (numbers.empty() || numbers.front() == '.' || numbers.back() == '.') return false;
    if (numbers.find("..") != std::string::npos) return false;
    return std::all_of(numbers.begin(), numbers.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// A required string field of `object`; false with `error` naming it.
bool StringField(const Json& object, const std::string& where, const char* name, std::string& out,
                 FeedError& error, bool mayBeEmpty = false) {
    // A field of the wrong type is reported the same way as a missing one.
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        error = FormatError(where, std::string("\"") + name + "\" is missing or not a string");
        return false;
    }
    out = found->get<std::string>();
    if (out.empty() && !mayBeEmpty) {
        error = FormatError(where, std::string("\"") + name + "\" is empty");
        return false;
    }
    return true;
}

bool UnsignedField(const Json& object, const std::string& where, const char* name,
                   std::uint64_t& out, FeedError& error) {
    const auto found = object.find(name);
    // is_number_unsigned is false for negative and fractional numbers, so -1 or 1.5 are refused
    // here rather than converted.
    if (found == object.end() || !found->is_number_unsigned()) {
        error = FormatError(where,
                            std::string("\"") + name + "\" is missing or not a whole number >= 0");
        return false;
    }
    out = found->get<std::uint64_t>();
    return true;
}

// Fields are read in order and the first failure stops the parse, so `error` names just one
// problem; only "notes" may be empty.
bool ParseRelease(const Json& item, const std::string& where, Release& release, FeedError& error) {
    if (!item.is_object()) {
        error = FormatError(where, "not an object");
        return false;
    }
    if (!StringField(item, where, "name", release.name, error) ||
        !StringField(item, where, "version", release.version, error) ||
        !StringField(item, where, "date", release.date, error) ||
        !StringField(item, where, "channel", release.channel, error) ||
        !StringField(item, where, "firmware", release.firmware, error) ||
        !StringField(item, where, "sha256", release.sha256, error) ||
        !UnsignedField(item, where, "size", release.size, error) ||
        !StringField(item, where, "notes", release.notes, error, true))
        return false;
    // These shape checks run only after every field has been read.
    if (!IsVersion(release.version)) {
        error = FormatError(where, "\"version\" '" + release.version +
                                       "' is not numbers separated by dots (\"1.2.0\", "
                                       "\"1.3.0-rc1\")");
        return false;
    }
    if (!IsDate(release.date)) {
        error = FormatError(where, "\"date\" '" + release.date + "' is not a day YYYY-MM-DD");
        return false;
    }
    if (release.channel != "stable" && release.channel != "beta") {
        error = FormatError(
            where, "\"channel\" '" + release.channel + "' is neither \"stable\" nor \"beta\"");
        return false;
    }
    if (!IsSha256Hex(release.sha256)) {
        error = FormatError(where, "\"sha256\" is not 64 lower-case hexadecimal digits");
        return false;
    }
    // Both 0 and anything above MaxFirmwareBytes fail, so an accepted size is one CheckFirmware
    // can match a real file against.
    if (release.size == 0 || release.size > MaxFirmwareBytes) {
        error = FormatError(where, "\"size\" " + std::to_string(release.size) +
                                       " is not between 1 and " + std::to_string(MaxFirmwareBytes) +
                                       " bytes");
        return false;
    }
    // "options" and each flag in it are optional: an absent flag keeps the Release's default, and
    // a non-boolean one fails the whole release.
    const auto options = item.find("options");
    if (options != item.end()) {
        if (!options->is_object()) {
            error = FormatError(where, "\"options\" is not an object");
            return false;
        }
        for (const auto& [name, flag] : {std::pair<const char*, bool*>{"invert", &release.invert},
                                         {"restore_boot", &release.restoreBoot}}) {
            const auto found = options->find(name);
            if (found == options->end()) continue;
            if (!found->is_boolean()) {
                error = FormatError(
                    where, std::string("\"options\".\"") + name + "\" is not true or false");
                return false;
            }
            *flag = found->get<bool>();
        }
    }
    return true;
}

// The version's parts: its numbers and its pre-release suffix ("" for none).
void SplitVersion(const std::string& version, std::vector<std::uint64_t>& numbers,
                  std::string& suffix) {
    // A version without '-' gets an empty suffix; "1.3.0-rc1" gives numbers 1, 3, 0 and suffix
    // "rc1".
    const std::size_t dash = version.find('-');
    suffix = dash == std::string::npos ? "" : version.substr(dash + 1);
    std::istringstream parts(version.substr(0, dash));
    std::string part;
    while (std::getline(parts, part, '.')) {
        std::uint64_t value = 0;
        for (char c : part) {
            // Characters other than digits are skipped; for parsed feeds, IsVersion has already
            // kept them out of the numbers.
            if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        numbers.push_back(value);
    }
}

// A stable release is on every channel; a beta release only when channel "beta" is asked for.
bool OnChannel(const Release& release, const std::string& channel) {
    return release.channel == "stable" || channel == "beta";
}

// Keys the record by key id and product, so a new key or another product starts its own count at
// 0.
std::string SequenceKey(const std::string& product, const KeyId& key) {
    return KeyIdText(key) + " " + product;
}

FeedError StateError(const std::string& path, const std::string& what) {
    return Error(FeedCheck::State, "the record of feed sequence numbers " + path + " " + what,
                 "repair or remove that file (removing it forgets which feeds were seen, so an "
                 "older feed would be taken once more)");
}

// An absent file reads as an empty record, so on a first run every product's last sequence is 0.
bool ReadRecord(const std::string& path, Json& record, FeedError& error) {
    std::error_code code;
    if (!std::filesystem::exists(path, code)) {
        record = Json::object();
        return true;
    }
    std::vector<std::uint8_t> bytes;
    std::string reason;
    if (platform::ReadWholeFile(path, bytes, reason) != platform::ReadFileResult::Read) {
        // An empty reason is reported as too large.
        error =
            StateError(path, "cannot be read (" + (reason.empty() ? "too large" : reason) + ")");
        return false;
    }
    record = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // Unparsable JSON, a non-object, or a "feeds" that is not an object is reported as damage
    // instead of being overwritten.
    if (record.is_discarded() || !record.is_object() ||
        (record.contains("feeds") && !record["feeds"].is_object())) {
        error = StateError(path, "is damaged (not the JSON this program writes)");
        return false;
    }
    return true;
}

}  // namespace

// Gives e.g. "signature check failed: <reason>; <remedy>"; an empty remedy leaves off the "; "
// part.
std::string FeedError::Text() const {
    std::string text = std::string(FeedCheckName(check)) + " check failed: " + reason;
    if (!remedy.empty()) text += "; " + remedy;
    return text;
}

const char* FeedCheckName(FeedCheck check) {
    switch (check) {
        case FeedCheck::None:
            return "no";
        case FeedCheck::Read:
            return "read";
        case FeedCheck::Size:
            return "size";
        case FeedCheck::Signature:
            return "signature";
        case FeedCheck::Format:
            return "format";
        case FeedCheck::Expiry:
            return "expiry";
        case FeedCheck::Sequence:
            return "sequence";
        case FeedCheck::State:
            return "state";
        case FeedCheck::Release:
            return "release";
        case FeedCheck::Firmware:
            return "firmware";
    }
    // Reached only for a value outside the enum's listed members.
    return "unknown";
}

// Accepts only YYYY-MM-DDTHH:MM:SSZ, exactly 20 characters, read as UTC; IsDate has already
// checked the day, so the chrono conversion below works on a real date.
std::optional<std::time_t> ParseUtcTime(const std::string& text) {
    if (text.size() != 20 || !IsDate(text.substr(0, 10)) || text[10] != 'T' ||
        !IsDigits(text, 11, 2) || text[13] != ':' || !IsDigits(text, 14, 2) || text[16] != ':' ||
        !IsDigits(text, 17, 2) || text[19] != 'Z')
        return std::nullopt;
    const int hour = Number(text, 11, 2);
    const int minute = Number(text, 14, 2);
    const int second = Number(text, 17, 2);
    // Hour 24 and second 60 are refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::chrono::sys_days day{
        std::chrono::year_month_day{std::chrono::year{Number(text, 0, 4)},
                                    std::chrono::month{static_cast<unsigned>(Number(text, 5, 2))},
                                    std::chrono::day{static_cast<unsigned>(Number(text, 8, 2))}}};
    // Counts seconds since the Unix epoch: the day's sys_days plus the time of day, so 01:02:03
    // adds 3723 seconds to the start of its day.
    const auto at = day + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                    std::chrono::seconds(second);
    return static_cast<std::time_t>(at.time_since_epoch().count());
}

std::optional<Feed> ParseFeed(const std::string& json, FeedError& error) {
    // This parse does not throw; bad JSON gives a discarded value, which the next check catches.
    const Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        error = FormatError("the feed", "not a JSON object");
        return std::nullopt;
    }
    const auto format = root.find("format_version");
    // Only the exact format version is read; a missing, non-integer or different version fails
    // before any other field is looked at.
    if (format == root.end() || !format->is_number_integer() ||
        format->get<long long>() != FeedFormatVersion) {
        error = FormatError("the feed", "\"format_version\" is not " +
                                            std::to_string(FeedFormatVersion) +
                                            " (a newer program may read it)");
        return std::nullopt;
    }
    Feed feed;
    if (!StringField(root, "the feed", "product", feed.product, error) ||
        !UnsignedField(root, "the feed", "sequence", feed.sequence, error) ||
        !StringField(root, "the feed", "expires", feed.expires, error))
        return std::nullopt;
    const auto expires = ParseUtcTime(feed.expires);
    if (!expires) {
        error = FormatError("the feed", "\"expires\" '" + feed.expires +
                                            "' is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
        return std::nullopt;
    }
    feed.expiresAt = *expires;
    const auto next = root.find("next_key");
    // A null next_key counts as absent; a present one must parse as a public key.
    if (next != root.end() && !next->is_null()) {
        std::string reason;
        if (!next->is_string() ||
            !(feed.nextKey = ParsePublicKey(next->get<std::string>(), reason))) {
            error =
                FormatError("the feed", "\"next_key\" is not a minisign public key (\"RW...\")");
            return std::nullopt;
        }
    }
    const auto releases = root.find("releases");
    if (releases == root.end() || !releases->is_array()) {
        error = FormatError("the feed", "\"releases\" is missing or not a list");
        return std::nullopt;
    }
    // Positions in messages count from 1.
    for (std::size_t i = 0; i < releases->size(); ++i) {
        Release release;
        if (!ParseRelease((*releases)[i], "release " + std::to_string(i + 1), release, error))
            return std::nullopt;
        // CompareVersions treats "1.2" and "1.2.0" as equal, so those two count as one version
        // listed twice; every release is compared with all earlier ones.
        for (const Release& earlier : feed.releases) {
            if (CompareVersions(earlier.version, release.version) == 0) {
                error = FormatError("release " + std::to_string(i + 1),
                                    "version " + release.version + " is listed twice");
                return std::nullopt;
            }
        }
        feed.releases.push_back(std::move(release));
    }
    return feed;
}

// Returns -1, 0 or 1. The shorter list of numbers is padded with zeros. When the numbers are
// equal, a version without a suffix is the higher one, so "1.3.0-rc1" < "1.3.0". Two suffixes
// compare as plain strings, byte by byte.
int CompareVersions(const std::string& a, const std::string& b) {
    std::vector<std::uint64_t> numbersA, numbersB;
    std::string suffixA, suffixB;
    SplitVersion(a, numbersA, suffixA);
    SplitVersion(b, numbersB, suffixB);
    const std::size_t count = std::max(numbersA.size(), numbersB.size());
    numbersA.resize(count, 0);
    numbersB.resize(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (numbersA[i] != numbersB[i]) return numbersA[i] < numbersB[i] ? -1 : 1;
    }
    if (suffixA == suffixB) return 0;
    if (suffixA.empty()) return 1;
    if (suffixB.empty()) return -1;
    return suffixA < suffixB ? -1 : 1;
}

bool SequenceRecord::Seen(const std::string& product, const KeyId& key, std::uint64_t& sequence,
                          FeedError& error) const {
    Json record;
    if (!ReadRecord(path_, record, error)) return false;
    // A product and key never recorded read as 0.
    sequence = 0;
    const std::string name = SequenceKey(product, key);
    if (record.contains("feeds") && record["feeds"].contains(name)) {
        const Json& seen = record["feeds"][name];
        // An entry of the wrong type stops the check instead of being read as 0, which would let
        // any older feed pass.
        if (!seen.is_number_unsigned()) {
            error = StateError(path_, "is damaged (the entry '" + name + "' is not a number)");
            return false;
        }
        sequence = seen.get<std::uint64_t>();
    }
    return true;
}

// Only raises the number: if the stored one is already at least `sequence`, nothing is written and
// true returns, so taking the same feed again leaves the file untouched.
bool SequenceRecord::Record(const std::string& product, const KeyId& key, std::uint64_t sequence,
                            FeedError& error) const {
    Json record;
    if (!ReadRecord(path_, record, error)) return false;
    const std::string name = SequenceKey(product, key);
    Json& feeds = record["feeds"];
    // operator[] inserts null for a missing key, so a record without "feeds" gets an empty object
    // here.
    if (feeds.is_null()) feeds = Json::object();
    if (feeds.contains(name) && feeds[name].is_number_unsigned() &&
        feeds[name].get<std::uint64_t>() >= sequence)
        return true;
    feeds[name] = sequence;
    record["format"] = "quorvel-feed-sequences";
    const std::filesystem::path path(path_);
    std::error_code code;
    // A failure to create the folder is not reported here; the write below reports it.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), code);
    const std::string text = record.dump(2) + "\n";
    // Writes the whole record to a sibling ".new" file and renames it over the old one, so a
    // failed write leaves the previous record as it was.
    const std::string temporary = path_ + ".new";
    std::string reason;
    if (!platform::WriteWholeFile(temporary, reinterpret_cast<const std::uint8_t*>(text.data()),
                                  text.size(), reason)) {
        error = StateError(path_, "cannot be written (" + temporary + ": " + reason + ")");
        return false;
    }
    std::filesystem::rename(temporary, path, code);
    if (code) {
        error = StateError(path_, "cannot be replaced (" + code.message() + ")");
        return false;
    }
    return true;
}

// Empty when the platform gives no settings folder.
std::string DefaultSequenceRecordPath() {
    const std::string folder = platform::UserSettingsFolder();
    return folder.empty() ? std::string()
                          : (std::filesystem::path(folder) / SequenceRecordName).string();
}

// The order matters: the size caps come before the signature check, and the signature is checked
// before any JSON is parsed, so the parser only ever sees bytes the pinned key signed.
std::optional<Feed> VerifyFeed(const std::vector<std::uint8_t>& feedBytes,
                               const std::string& signatureText, const PublicKey& pinned,
                               std::time_t now, const SequenceRecord& record, FeedError& error) {
    if (feedBytes.size() > MaxFeedBytes) {
        error = Error(FeedCheck::Size,
                      "the feed holds more than " + std::to_string(MaxFeedBytes) + " bytes",
                      "a feed lists releases, never firmware: check the feed's address");
        return std::nullopt;
    }
    if (signatureText.size() > MaxSignatureBytes) {
        error =
            Error(FeedCheck::Size,
                  "the signature holds more than " + std::to_string(MaxSignatureBytes) + " bytes",
                  "check the signature's address (the feed's, with .minisig)");
        return std::nullopt;
    }
    const SignatureCheck signature =
        VerifySignature(pinned, feedBytes.data(), feedBytes.size(), signatureText);
    if (!signature.ok()) {
        std::string remedy;
        switch (signature.failure) {
            case SignatureFailure::OtherKey:
                remedy =
                    "use the public key of the feed's maker (--key), or ask them to sign "
                    "with the key you pinned";
                break;
            case SignatureFailure::Missing:
            case SignatureFailure::Malformed:
                remedy =
                    "the feed is not signed, or its signature file is damaged: nothing was "
                    "sent; ask the feed's maker to sign it again";
                break;
            default:
                remedy =
                    "the feed is not the one its maker signed: nothing was sent; fetch it "
                    "again from its maker, and report a feed that keeps failing";
                break;
        }
        error = Error(FeedCheck::Signature, signature.reason, remedy);
        error.signature = signature.failure;
        return std::nullopt;
    }
    std::optional<Feed> feed = ParseFeed(std::string(feedBytes.begin(), feedBytes.end()), error);
    if (!feed) return std::nullopt;
    // A feed whose expiry equals `now` is already refused.
    if (now >= feed->expiresAt) {
        error = Error(FeedCheck::Expiry,
                      "the feed of " + feed->product + " expired at " + feed->expires,
                      "the maker must publish a newer feed (a higher sequence number, a later "
                      "expiry); check the computer's clock too");
        return std::nullopt;
    }
    std::uint64_t seen = 0;
    if (!record.Seen(feed->product, pinned.id, seen, error)) return std::nullopt;
    // A number equal to the recorded one passes, so the same feed can be read again; only a lower
    // one is refused.
    if (feed->sequence < seen) {
        error =
            Error(FeedCheck::Sequence,
                  "the feed's sequence number is " + std::to_string(feed->sequence) +
                      ", lower than " + std::to_string(seen) + ", the last one taken here for " +
                      feed->product + " and key " + KeyIdText(pinned.id),
                  "an older feed is being served again (a replay, or a stale mirror): "
                  "fetch the current feed from its maker");
        return std::nullopt;
    }
    // The record is raised before the feed is returned; if that write fails, the feed is not
    // returned either.
    if (!record.Record(feed->product, pinned.id, feed->sequence, error)) return std::nullopt;
    return feed;
}

// Only a strictly greater version replaces the current pick; nullopt when no release is on the
// channel.
std::optional<Release> NewestRelease(const Feed& feed, const std::string& channel) {
    std::optional<Release> newest;
    for (const Release& release : feed.releases) {
        if (!OnChannel(release, channel)) continue;
        if (!newest || CompareVersions(release.version, newest->version) > 0) newest = release;
    }
    return newest;
}

std::optional<Release> ChooseRelease(const Feed& feed, const std::string& wanted,
                                     const std::string& channel, FeedError& error) {
    // The channel is checked here because it comes from the caller, not from the feed.
    if (channel != "stable" && channel != "beta") {
        error = Error(FeedCheck::Release, "unknown channel '" + channel + "'",
                      "choose --channel stable or --channel beta");
        return std::nullopt;
    }
    if (wanted == "latest") {
        std::optional<Release> newest = NewestRelease(feed, channel);
        // For channel beta the remedy is empty, so Text shows only the reason.
        if (!newest)
            error = Error(FeedCheck::Release,
                          "the feed of " + feed.product + " has no release on channel " + channel,
                          channel == "stable" ? "try --channel beta" : "");
        return newest;
    }
    for (const Release& release : feed.releases) {
        // Matches the version text exactly, so asking for "1.2" does not find a release listed as
        // "1.2.0".
        if (release.version != wanted) continue;
        if (!OnChannel(release, channel)) {
            error =
                Error(FeedCheck::Release, "release " + wanted + " is on channel " + release.channel,
                      "add --channel " + release.channel + " to take it");
            return std::nullopt;
        }
        return release;
    }
    // The error lists every version in feed order, e.g. "(it lists 1.0.0, 1.1.0)".
    std::string listed;
    for (const Release& release : feed.releases)
        listed += (listed.empty() ? "" : ", ") + release.version;
    error = Error(FeedCheck::Release,
                  "the feed of " + feed.product + " has no release " + wanted +
                      (listed.empty() ? " (it lists none)" : " (it lists " + listed + ")"),
                  "name one it lists, or latest");
    return std::nullopt;
}

bool CheckFirmware(const Release& release, const std::vector<std::uint8_t>& bytes,
                   FeedError& error) {
    const std::string remedy =
        "the firmware on the server is not the one the feed's maker "
        "signed: nothing was sent; report it to the feed's maker";
    // The size is checked first, so a file of the wrong length is refused without hashing it.
    if (bytes.size() != release.size) {
        error = Error(FeedCheck::Firmware,
                      release.firmware + " holds " + std::to_string(bytes.size()) +
                          " bytes, its release " + release.version + " names " +
                          std::to_string(release.size),
                      remedy);
        return false;
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    // sodium_bin2hex writes lower-case hex plus a terminating zero, hence the extra byte; the
    // comparison with the release's digest is exact.
    sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
    if (release.sha256 != hex) {
        error = Error(FeedCheck::Firmware,
                      release.firmware + " has SHA-256 " + hex + ", its release " +
                          release.version + " names " + release.sha256,
                      remedy);
        return false;
    }
    return true;
}

std::optional<FeedLocation> LocalFeedLocation(const std::string& location, FeedError& error) {
    std::string path = location;
    if (path.rfind("file://", 0) == 0) {
        path = path.substr(7);
        if (path.rfind("localhost/", 0) == 0) path = path.substr(9);
        if (path.empty() || path.front() != '/') {
            error =
                Error(FeedCheck::Read, "'" + location + "' is not a file:// URL of this machine",
                      "write it as file:///folder/feed.json");
            return std::nullopt;
        }
    } else if (location.find("://") != std::string::npos) {
        // Any other scheme is refused; text without "://" is taken as a plain path.
        error = Error(FeedCheck::Read,
                      "'" + location + "' is not on this machine; only a local feed is read",
                      "give the feed's path, its folder, or a file:// URL");
        return std::nullopt;
    }
    FeedLocation found;
    std::error_code code;
    // A folder means feed.json inside it. A file path keeps its own name and uses its parent as
    // the folder, or "." for a bare file name; if is_directory fails, the path counts as a file.
    if (std::filesystem::is_directory(path, code)) {
        found.folder = path;
        found.feedPath = (std::filesystem::path(path) / "feed.json").string();
    } else {
        found.feedPath = path;
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        found.folder = parent.empty() ? "." : parent.string();
    }
    // The signature is always expected next to the feed, with ".minisig" appended.
    found.signaturePath = found.feedPath + ".minisig";
    return found;
}

std::optional<std::string> FirmwarePath(const FeedLocation& location, const std::string& relative,
                                        FeedError& error) {
    // Refuses empty and absolute names and any with a backslash or colon, so drive letters and
    // URLs cannot name a place outside the folder.
    const bool bad = relative.empty() || relative.front() == '/' ||
                     relative.find('\\') != std::string::npos ||
                     relative.find(':') != std::string::npos;
    bool climbs = false;
    std::istringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) climbs = climbs || part == "..";
    // Any ".." segment fails, e.g. "fw/../x.bin"; a plain "fw/a.bin" is joined to the feed's
    // folder.
    if (bad || climbs) {
        error = FormatError(
            "the feed", "the firmware '" + relative + "' is not a path inside the feed's folder");
        return std::nullopt;
    }
    return (std::filesystem::path(location.folder) / relative).string();
}

// Newlines, carriage returns and tabs in the name become spaces, keeping the comment on one line
// and its tab-separated fields apart; now 42 and "a\tb.bin" give "timestamp:42\tfile:a
// b.bin\thashed".
std::string TrustedComment(std::time_t now, const std::string& fileName) {
    std::string name;
    for (char c : fileName) name += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    return "timestamp:" + std::to_string(static_cast<long long>(now)) + "\tfile:" + name +
           "\thashed";
}

}  // namespace quorvel::feed
