// A signed firmware feed: one JSON file (the releases of one product) and its minisign signature
// beside it, FILE.minisig. docs/firmware-feed.md describes every field.
//
// A feed is taken only when every check holds, in this order: its size (at most MaxFeedBytes),
// the signature against the pinned key, the JSON's form, its expiry, and its sequence number (not
// lower than the last one this installation took for the same product and key). A firmware is
// taken only when its size and SHA-256 are those its release names. Each refusal names the check
// that failed and what to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "feed/signature.h"

namespace quorvel::feed {

// Largest feed file taken: far beyond the releases of any product, small enough that a feed
// without end cannot exhaust memory.
inline constexpr std::size_t MaxFeedBytes = std::size_t{1} << 20;
// Largest signature file taken: four lines, the trusted comment at most 8 KiB.
inline constexpr std::size_t MaxSignatureBytes = 16 * 1024;
// Largest firmware a release may name: the HEX reader's own limit.
inline constexpr std::uint64_t MaxFirmwareBytes = std::uint64_t{64} * 1024 * 1024;
// The one feed format this program reads ("format_version").
inline constexpr int FeedFormatVersion = 1;

struct Release {
    std::string name;          // what people call it: "Blink"
    std::string version;       // "1.1.0": numbers separated by dots, "-suffix" for a pre-release
    std::string date;          // release day, YYYY-MM-DD
    std::string channel;       // "stable" or "beta"
    std::string firmware;      // the HEX file, relative to the feed's folder
    std::string sha256;        // of the HEX file, 64 lower-case hexadecimal digits
    std::uint64_t size = 0;    // of the HEX file, in bytes
    std::string notes;         // release notes, plain text
    bool invert = false;       // needs Invert DTR RTS
    bool restoreBoot = false;  // needs Restore boot
};

struct Feed {
    std::string product;
    std::uint64_t sequence = 0;
    std::string expires;               // RFC 3339 in UTC, "2027-12-31T00:00:00Z"
    std::time_t expiresAt = 0;         // the same, as a time
    std::optional<PublicKey> nextKey;  // the key that is to sign this feed after a rotation
    std::vector<Release> releases;
};

// Which check refused a feed or a firmware.
enum class FeedCheck {
    None,
    Read,       // the feed, its signature or the firmware could not be read
    Size,       // the feed or its signature beyond its bound
    Signature,  // missing, damaged, another key's, or not holding for the bytes
    Format,     // not a feed of this format (the JSON or a field)
    Expiry,     // the feed's expiry date has passed
    Sequence,   // older than a feed this installation already took: a replay
    State,      // the record of sequence numbers seen cannot be read or written
    Release,    // no release matches what was asked for
    Firmware,   // the firmware's size or SHA-256 differs from its release's
};

// A refusal: the check, what it found (expected and found) and what to do.
struct FeedError {
    FeedCheck check = FeedCheck::None;
    SignatureFailure signature = SignatureFailure::None;  // for FeedCheck::Signature
    std::string reason;
    std::string remedy;
    // "<check> check failed: <reason>; <remedy>", one line.
    std::string Text() const;
};

// The short name of each check, as messages and JSON show it ("signature", "expiry", ...).
const char* FeedCheckName(FeedCheck check);

// Parses the feed's JSON (after its signature held): nullopt with a Format error naming the field.
std::optional<Feed> ParseFeed(const std::string& json, FeedError& error);

// Parses "YYYY-MM-DDTHH:MM:SSZ"; nullopt for anything else.
std::optional<std::time_t> ParseUtcTime(const std::string& text);

// Orders two versions: negative, 0 or positive as `a` is older, the same or newer than `b`.
// Numbers separated by dots compare as numbers; a "-suffix" (a pre-release) comes before the
// version without one.
int CompareVersions(const std::string& a, const std::string& b);

// The sequence numbers this installation took, per product and key, in a small JSON file.
class SequenceRecord {
  public:
    explicit SequenceRecord(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }
    // The highest sequence number taken for `product` signed by `key`; 0 and true when none was.
    // False with a State error when the file exists but cannot be read or is damaged.
    bool Seen(const std::string& product, const KeyId& key, std::uint64_t& sequence,
              FeedError& error) const;
    // Records `sequence` when it is higher than the one seen: the file is replaced as a whole
    // (written beside it, then renamed), its folder made when missing.
    bool Record(const std::string& product, const KeyId& key, std::uint64_t sequence,
                FeedError& error) const;

  private:
    std::string path_;
};

// The record's file in the user's settings folder (platform::UserSettingsFolder()), or "" when
// that is not known.
std::string DefaultSequenceRecordPath();

// Every check of a feed's bytes and signature, in order, against `pinned` at time `now`, with
// the sequence numbers in `record`. On success the feed's sequence number is recorded and the
// parsed feed returned.
std::optional<Feed> VerifyFeed(const std::vector<std::uint8_t>& feedBytes,
                               const std::string& signatureText, const PublicKey& pinned,
                               std::time_t now, const SequenceRecord& record, FeedError& error);

// The release `wanted` names ("latest", or a version) on `channel` ("stable": stable releases
// only; "beta": beta and stable). A pinned version is taken only as itself, whatever came after
// it. nullopt with a Release error when none matches.
std::optional<Release> ChooseRelease(const Feed& feed, const std::string& wanted,
                                     const std::string& channel, FeedError& error);

// The newest release on `channel`, or nullopt when the channel has none.
std::optional<Release> NewestRelease(const Feed& feed, const std::string& channel);

// True when `bytes` are the release's firmware: its size first, then its SHA-256; a Firmware
// error naming both otherwise.
bool CheckFirmware(const Release& release, const std::vector<std::uint8_t>& bytes,
                   FeedError& error);

// Where a feed lies on this machine: a local path, a folder (its feed.json) or a file:// URL.
struct FeedLocation {
    std::string feedPath;       // the feed's JSON
    std::string signaturePath;  // feedPath + ".minisig"
    std::string folder;         // where its releases' firmware lies
};
// nullopt with a Read error for a location that is not local (http:// and https:// included).
std::optional<FeedLocation> LocalFeedLocation(const std::string& location, FeedError& error);

// The firmware's local path: `relative` inside the feed's folder. Refuses (a Format error) an
// absolute path, a URL, a backslash and any ".." part, so a feed names only files below it.
std::optional<std::string> FirmwarePath(const FeedLocation& location, const std::string& relative,
                                        FeedError& error);

// The signed comment `sign` writes: minisign's own layout, "timestamp:N\tfile:NAME\thashed".
std::string TrustedComment(std::time_t now, const std::string& fileName);

}  // namespace quorvel::feed
