// A feed published on an HTTPS server, and this user's cache of it.
//
// The cache (CacheFolder(), one folder a feed URL) holds the last feed and signature that passed
// every check and the firmware files checked against their releases, named by their SHA-256. When
// the server cannot be reached at all (no route, no name, no answer), the cached feed is read
// instead and held to the same checks (its signature, its expiry, the sequence record); a cached
// firmware is checked again against its release's size and SHA-256 before it is used. An answer
// that is wrong (an HTTP error, a refused certificate, a redirect to another host, too many bytes)
// is never replaced by the cache: it is a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "feed/https_fetch.h"

namespace quorvel::feed {

// Largest firmware fetched from a server: the HEX file of the whole 32 KiB flash takes about
// 90 KiB at 16 bytes a record and about 460 KiB even at one byte a record.
inline constexpr std::size_t MaxFetchedFirmwareBytes = std::size_t{1} << 20;

// Where a web feed's files are kept between runs: FOLDER/feeds/<digest of the feed's URL>.
// FOLDER is platform::UserCacheFolder(); "" when that is not known.
std::string FeedCacheFolder(const std::string& cacheRoot, const std::string& feedUrl);

class RemoteFeed {
  public:
    // `url`: the feed's https:// URL, or its folder's (ending in '/': then feed.json in it).
    // `caFile`: certificate authorities to trust instead of the system's ("": the system's).
    // `cacheRoot`: the user's cache folder ("": nothing cached).
    RemoteFeed(std::string url, Fetcher& fetcher, std::string caFile, std::string cacheRoot);

    const std::string& Url() const { return url_; }
    // The feed's cache folder, "" without one.
    const std::string& CacheFolder() const { return cacheFolder_; }

    // Called with the file's URL, the bytes received and the total (0 when not known).
    void SetProgress(
        std::function<void(const std::string&, std::uint64_t, std::uint64_t)> progress) {
        progress_ = std::move(progress);
    }
    // Polled during every fetch; true stops it (Stopped() then tells).
    void SetStop(std::function<bool()> stop) { stop_ = std::move(stop); }
    bool Stopped() const { return stopped_; }

    // Fetches the feed and its signature, or reads the cached ones when the server cannot be
    // reached (FromCache() then tells, with the reason in OfflineReason()). False with a Read,
    // Size or Signature error otherwise.
    bool FetchFeed(std::vector<std::uint8_t>& bytes, std::string& signature, FeedError& error);
    bool FromCache() const { return fromCache_; }
    const std::string& OfflineReason() const { return offlineReason_; }

    // Keeps a feed that passed every check (with its signature) in the cache. False with a State
    // error when the cache cannot be written; nothing is kept then.
    bool KeepFeed(const std::vector<std::uint8_t>& bytes, const std::string& signature,
                  FeedError& error) const;

    // The release's firmware, checked: from the cache when a file there passes the check, else
    // fetched (its URL relative to the feed's), checked and kept. `path` is where it lies in the
    // cache ("" without a cache); `fetched` tells whether it came from the server.
    bool Firmware(const Release& release, std::vector<std::uint8_t>& bytes, std::string& path,
                  bool& fetched, FeedError& error);

    // The version last installed from this feed by this user ("" when none is recorded), and
    // recording one.
    std::string InstalledVersion() const;
    void RecordInstalled(const std::string& version) const;

  private:
    FetchResult Get(const std::string& url, std::size_t maxBytes);
    // The refusal for a failed fetch of `what` ("the feed", "the signature", "the firmware").
    FeedError FetchError(const FetchResult& fetched, const std::string& what) const;

    std::string url_;
    Fetcher& fetcher_;
    std::string caFile_;
    std::string cacheFolder_;
    std::function<void(const std::string&, std::uint64_t, std::uint64_t)> progress_;
    std::function<bool()> stop_;
    bool stopped_ = false;
    bool fromCache_ = false;
    std::string offlineReason_;
};

}  // namespace quorvel::feed
