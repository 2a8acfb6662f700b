#include "feed/remote_feed.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "image/sha256.h"

namespace quorvel::feed {

namespace {

FeedError Refusal(FeedCheck check, std::string reason, std::string remedy) {
    FeedError error;
    error.check = check;
    error.reason = std::move(reason);
    error.remedy = std::move(remedy);
    return error;
}

bool ReadCached(const std::string& path, std::size_t maxBytes, std::vector<std::uint8_t>& bytes) {
    std::error_code code;
    const auto size = std::filesystem::file_size(path, code);
    if (code || size > maxBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// Writes `bytes` beside `path` and renames it into place, so a reader finds the old file or the
// new one, never half of one.
bool WriteReplacing(const std::string& path, const std::uint8_t* data, std::size_t size,
                    std::string& reason) {
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), code);
    if (code) {
        reason = code.message();
        return false;
    }
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.flush();
        if (!out) {
            reason = "cannot write " + temporary;
            return false;
        }
    }
    std::filesystem::rename(temporary, path, code);
    if (code) {
        reason = code.message();
        std::filesystem::remove(temporary, code);
        return false;
    }
    return true;
}

}  // namespace

std::string FeedCacheFolder(const std::string& cacheRoot, const std::string& feedUrl) {
    if (cacheRoot.empty()) return {};
    const std::string url = UrlForMessages(feedUrl);
    const std::string digest =
        Sha256Hex(reinterpret_cast<const std::uint8_t*>(url.data()), url.size());
    return (std::filesystem::path(cacheRoot) / "feeds" / digest.substr(0, 32)).string();
}

RemoteFeed::RemoteFeed(std::string url, Fetcher& fetcher, std::string caFile, std::string cacheRoot)
    : url_(std::move(url)), fetcher_(fetcher), caFile_(std::move(caFile)) {
    if (!url_.empty() && url_.back() == '/') url_ += "feed.json";
    cacheFolder_ = FeedCacheFolder(cacheRoot, url_);
}

FetchResult RemoteFeed::Get(const std::string& url, std::size_t maxBytes) {
    FetchRequest request;
    request.url = url;
    request.maxBytes = maxBytes;
    request.caFile = caFile_;
    if (progress_) {
        const std::string shown = UrlForMessages(url);
        request.progress = [this, shown](std::uint64_t received, std::uint64_t total) {
            progress_(shown, received, total);
        };
    }
    request.stop = stop_;
    FetchResult result = fetcher_.Fetch(request);
    if (result.failure == FetchFailure::Stopped) stopped_ = true;
    return result;
}

FeedError RemoteFeed::FetchError(const FetchResult& fetched, const std::string& what) const {
    switch (fetched.failure) {
        case FetchFailure::TooLarge:
            return Refusal(FeedCheck::Size, what + ": " + fetched.reason,
                           "a feed lists releases and is small: check the feed's URL");
        case FetchFailure::Tls:
            return Refusal(FeedCheck::Read, what + ": " + fetched.reason,
                           "the server's certificate was not accepted: check the URL, or name "
                           "the certificate authority that signed it (ca_file)");
        case FetchFailure::Redirect:
            return Refusal(FeedCheck::Read, what + ": " + fetched.reason,
                           "give the URL where the feed lies now");
        case FetchFailure::HttpStatus:
            return Refusal(FeedCheck::Read, what + ": " + fetched.reason,
                           "check the feed's URL; report it to the feed's maker if it is right");
        case FetchFailure::Stopped:
            return Refusal(FeedCheck::Read, what + ": " + fetched.reason, "");
        case FetchFailure::Usage:
            return Refusal(FeedCheck::Read, what + ": " + fetched.reason,
                           "write the feed's URL as https://host/folder/feed.json");
        case FetchFailure::Network:
        case FetchFailure::None:
            break;
    }
    return Refusal(FeedCheck::Read, what + ": " + fetched.reason,
                   "check the connection to the server; once a feed was read, its cached copy "
                   "is used while the server cannot be reached");
}

bool RemoteFeed::FetchFeed(std::vector<std::uint8_t>& bytes, std::string& signature,
                           FeedError& error) {
    fromCache_ = false;
    offlineReason_.clear();
    FetchResult feed = Get(url_, MaxFeedBytes);
    if (feed.Ok()) {
        const FetchResult signed_ = Get(url_ + ".minisig", MaxSignatureBytes);
        if (!signed_.Ok()) {
            if (signed_.failure == FetchFailure::HttpStatus && signed_.status == 404) {
                error = Refusal(FeedCheck::Signature, "the signature: " + signed_.reason,
                                "the feed is not signed: ask its maker for FEED.minisig beside it");
                error.signature = SignatureFailure::Missing;
            } else {
                error = FetchError(signed_, "the signature");
                if (signed_.failure == FetchFailure::TooLarge) error.remedy.clear();
            }
            return false;
        }
        bytes = std::move(feed.body);
        signature.assign(signed_.body.begin(), signed_.body.end());
        return true;
    }
    if (feed.failure != FetchFailure::Network || cacheFolder_.empty()) {
        error = FetchError(feed, "the feed");
        return false;
    }
    // The server cannot be reached: the last feed that passed every check, checked again.
    std::vector<std::uint8_t> cachedSignature;
    const std::filesystem::path folder(cacheFolder_);
    if (!ReadCached((folder / "feed.json").string(), MaxFeedBytes, bytes) ||
        !ReadCached((folder / "feed.json.minisig").string(), MaxSignatureBytes, cachedSignature)) {
        error = FetchError(feed, "the feed");
        error.remedy = "check the connection to the server (no copy of this feed is cached)";
        return false;
    }
    signature.assign(cachedSignature.begin(), cachedSignature.end());
    fromCache_ = true;
    offlineReason_ = feed.reason;
    return true;
}

bool RemoteFeed::KeepFeed(const std::vector<std::uint8_t>& bytes, const std::string& signature,
                          FeedError& error) const {
    if (cacheFolder_.empty() || fromCache_) return true;
    const std::filesystem::path folder(cacheFolder_);
    std::string reason;
    // The signature first: a feed and a signature that do not belong together fail the check.
    if (!WriteReplacing((folder / "feed.json.minisig").string(),
                        reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size(),
                        reason) ||
        !WriteReplacing((folder / "feed.json").string(), bytes.data(), bytes.size(), reason)) {
        error = Refusal(FeedCheck::State, cacheFolder_ + ": cannot keep the feed (" + reason + ")",
                        "check that the cache folder can be written (XDG_CACHE_HOME)");
        return false;
    }
    const std::string url = UrlForMessages(url_) + "\n";
    WriteReplacing((folder / "url").string(), reinterpret_cast<const std::uint8_t*>(url.data()),
                   url.size(), reason);
    return true;
}

bool RemoteFeed::Firmware(const Release& release, std::vector<std::uint8_t>& bytes,
                          std::string& path, bool& fetched, FeedError& error) {
    fetched = false;
    path.clear();
    FeedLocation nowhere;
    if (!FirmwarePath(nowhere, release.firmware, error)) return false;
    if (!cacheFolder_.empty()) {
        path =
            (std::filesystem::path(cacheFolder_) / "firmware" / (release.sha256 + ".hex")).string();
        FeedError ignored;
        if (ReadCached(path, MaxFetchedFirmwareBytes, bytes) &&
            CheckFirmware(release, bytes, ignored)) {
            return true;
        }
    }
    if (release.size > MaxFetchedFirmwareBytes) {
        error = Refusal(FeedCheck::Firmware,
                        "release " + release.version + " names a firmware of " +
                            std::to_string(release.size) + " bytes, more than the " +
                            std::to_string(MaxFetchedFirmwareBytes) +
                            " a HEX file of this flash can hold",
                        "report it to the feed's maker");
        return false;
    }
    const std::string url = ResolveUrl(url_, release.firmware);
    // One byte beyond the release's size is enough to tell a longer file.
    FetchResult got = Get(url, static_cast<std::size_t>(release.size) + 1);
    if (!got.Ok()) {
        error = FetchError(got, "the firmware of release " + release.version);
        if (got.failure == FetchFailure::TooLarge) {
            error.check = FeedCheck::Firmware;
            error.reason = "the firmware of release " + release.version + " at " + got.url +
                           " holds more than the " + std::to_string(release.size) +
                           " bytes its release names";
            error.remedy =
                "the firmware on the server is not the one signed: report it to the "
                "feed's maker";
        }
        return false;
    }
    bytes = std::move(got.body);
    fetched = true;
    if (!CheckFirmware(release, bytes, error)) {
        error.reason += " (" + got.url + ")";
        return false;
    }
    if (!path.empty()) {
        std::string reason;
        if (!WriteReplacing(path, bytes.data(), bytes.size(), reason)) path.clear();
    }
    return true;
}

std::string RemoteFeed::InstalledVersion() const {
    if (cacheFolder_.empty()) return {};
    std::vector<std::uint8_t> bytes;
    if (!ReadCached((std::filesystem::path(cacheFolder_) / "installed").string(), 256, bytes)) {
        return {};
    }
    std::string version(bytes.begin(), bytes.end());
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
        version.pop_back();
    }
    return version;
}

void RemoteFeed::RecordInstalled(const std::string& version) const {
    if (cacheFolder_.empty()) return;
    const std::string text = version + "\n";
    std::string reason;
    WriteReplacing((std::filesystem::path(cacheFolder_) / "installed").string(),
                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), reason);
}

}  // namespace quorvel::feed
