// Fetching a feed, its signature and its firmware over HTTPS. The feed code sees only Fetcher;
// MakeHttpsFetcher gives this build's (libcurl on Linux), so a Windows build can give its own.
//
// Every fetch verifies the server's certificate and name against the system's certificate
// authorities (or the file a maker names), is bounded in size and time, reports its progress, and
// stops when asked to. Redirects are followed only within the same scheme, host and port (a feed
// moved on its own server); one to another host is refused, because the feed's firmware URLs are
// resolved against where the feed was found.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::feed {

// Longest wait for the connection, the TLS handshake included.
inline constexpr std::chrono::seconds FetchConnectTimeout{15};
// Longest a whole fetch (a feed or a firmware, its redirects included) may take.
inline constexpr std::chrono::seconds FetchTotalTimeout{120};
// Slowest transfer taken: below this many bytes a second ...
inline constexpr long FetchLowSpeedBytes = 16;
// ... for this long, the server is taken as gone.
inline constexpr std::chrono::seconds FetchLowSpeedTime{30};
// Most redirects followed within one server.
inline constexpr int MaxFetchRedirects = 5;

enum class FetchFailure {
    None,
    Usage,       // not an https:// URL, or a URL that cannot be parsed
    Network,     // no connection: the name, the route, the server or the time-out
    Tls,         // the certificate or the TLS handshake was refused
    HttpStatus,  // the server answered with an error status
    Redirect,    // a redirect to another host, or too many
    TooLarge,    // more bytes than the bound
    Stopped,     // stopped by the caller (Ctrl-C)
};

struct FetchRequest {
    std::string url;
    std::size_t maxBytes = 0;  // the body's bound: more is refused (TooLarge)
    std::string caFile;  // certificate authorities to trust instead of the system's ("": system)
    // Bytes received and the total the server announced (0 when unknown); may be called often.
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    // Polled during the fetch: true stops it (Stopped).
    std::function<bool()> stop;
};

struct FetchResult {
    FetchFailure failure = FetchFailure::None;
    long status = 0;     // the HTTP status of the last answer, 0 before one came
    std::string url;     // where the body came from (after redirects), without userinfo
    std::string reason;  // for a failure: "GET URL: what happened (the library's reason)"
    std::vector<std::uint8_t> body;
    bool Ok() const { return failure == FetchFailure::None; }
};

class Fetcher {
  public:
    virtual ~Fetcher() = default;
    virtual FetchResult Fetch(const FetchRequest& request) = 0;
};

// This build's HTTPS fetcher, or nullptr when it has none.
std::unique_ptr<Fetcher> MakeHttpsFetcher();

// `url` without its userinfo ("https://user:secret@host/x" gives "https://host/x"), for messages.
std::string UrlForMessages(const std::string& url);

// True for an http:// or https:// URL (any case).
bool IsWebUrl(const std::string& location);

// `relative` (a path below the feed's folder) resolved against the feed's URL; "" when either
// cannot be parsed.
std::string ResolveUrl(const std::string& feedUrl, const std::string& relative);

}  // namespace quorvel::feed
