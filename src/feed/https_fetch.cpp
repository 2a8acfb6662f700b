/*
 * Fetches a feed or firmware over HTTPS with libcurl and shapes URLs for messages and for firmware
 * beside a feed. CurlFetcher::Fetch checks the scheme, then loops over FetchOnce itself, following
 * a redirect only to the same origin and within a shared deadline. Receive and Progress share one
 * Transfer per request, and FetchOnce reads its flags afterwards to pick the failure. Without
 * QUORVEL_HAVE_HTTPS there is no fetcher, and URLs are handled by their text alone.
 */
#include "feed/https_fetch.h"

#include <algorithm>
#include <cctype>

#ifdef QUORVEL_HAVE_HTTPS
#include <curl/curl.h>

#include <mutex>
#endif

namespace quorvel::feed {

namespace {

// Drops "user:password@" after the scheme by the text alone, for a URL that cannot be parsed.
std::string StripUserInfo(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t at = url.find('@', scheme + 3);
    const std::size_t slash = url.find('/', scheme + 3);
    if (at == std::string::npos || at > slash) return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

}  // namespace

bool IsWebUrl(const std::string& location) {
    std::string scheme = location.substr(0, std::min<std::size_t>(location.size(), 8));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme.rfind("https://", 0) == 0 || scheme.rfind("http://", 0) == 0;
}

#ifdef QUORVEL_HAVE_HTTPS

namespace {

void InitialiseOnce() {
    static std::once_flag once;
    // std::call_once runs libcurl's global set-up a single time, even when several threads fetch
    // at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A parsed URL, freed at the end of its scope.
class Url {
  public:
    // Copying is deleted so that each CURLU handle is freed exactly once, by its own destructor.
    Url() : handle_(curl_url()) {}
    ~Url() { curl_url_cleanup(handle_); }
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;

    bool Set(const std::string& url, unsigned flags = 0) {
        return handle_ && curl_url_set(handle_, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
    }
    std::string Part(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        // A part that cannot be read comes back as "", the same as an empty part.
        if (!handle_ || curl_url_get(handle_, part, &text, flags) != CURLUE_OK) return {};
        std::string value = text;
        curl_free(text);
        return value;
    }
    void Clear(CURLUPart part) { curl_url_set(handle_, part, nullptr, 0); }

  private:
    CURLU* handle_;
};

// The scheme, host and port: a redirect is followed only when they stay the same.
std::string Origin(const std::string& url) {
    Url parsed;
    if (!parsed.Set(url)) return {};
    std::string host = parsed.Part(CURLUPART_HOST);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return parsed.Part(CURLUPART_SCHEME) + "://" + host + ":" +
           parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// One transfer's shared state: Receive and Progress get it through libcurl's user pointer, and
// FetchOnce reads the two flags after curl_easy_perform.
struct Transfer {
    const FetchRequest* request = nullptr;
    std::vector<std::uint8_t>* body = nullptr;
    bool tooLarge = false;
    bool stopped = false;
};

std::size_t Receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // The limit is checked before appending, so the body never exceeds maxBytes. Example: with
    // maxBytes 1000, a body of 900 and a chunk of 200, the chunk is refused and nothing is kept
    // from it. This also covers a server that announced no size, which CURLOPT_MAXFILESIZE_LARGE
    // cannot refuse ahead of time.
    if (transfer->body->size() + bytes > transfer->request->maxBytes) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body->insert(transfer->body->end(), data, data + bytes);
    return bytes;
}

int Progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->request->stop && transfer->request->stop()) {
        transfer->stopped = true;
        return 1;  // aborts the transfer
    }
    // libcurl reports a total of 0 while the size is unknown. The clamp keeps a negative total
    // from wrapping to a huge unsigned value.
    if (transfer->request->progress && received > 0) {
        transfer->request->progress(static_cast<std::uint64_t>(received),
                                    static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
    }
    return 0;
}

// Certificate, handshake and pinning errors become Tls, a bad scheme or URL becomes Usage, and
// every other code becomes Network.
FetchFailure FailureOf(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return FetchFailure::Tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return FetchFailure::Usage;
        default:
            return FetchFailure::Network;
    }
}

class CurlFetcher final : public Fetcher {
  public:
    FetchResult Fetch(const FetchRequest& request) override {
        FetchResult result;
        result.url = UrlForMessages(request.url);
        Url first;
        if (!first.Set(request.url) || first.Part(CURLUPART_SCHEME) != "https") {
            result.failure = FetchFailure::Usage;
            result.reason = result.url + ": not an https:// URL (a feed is fetched only over TLS)";
            return result;
        }
        const std::string origin = Origin(request.url);
        std::string url = request.url;
        // One deadline covers every hop, so redirects cannot extend the total time. The remaining
        // time is clamped to at least 1 ms because libcurl treats a timeout of 0 as no timeout at
        // all.
        const auto deadline = std::chrono::steady_clock::now() + FetchTotalTimeout;
        for (int redirects = 0;; ++redirects) {
            result.body.clear();
            result.url = UrlForMessages(url);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::string location;
            if (!FetchOnce(request, url, std::max<long long>(left.count(), 1), result, location)) {
                return result;
            }
            // A 3xx answer without a Location falls through to the status check below and is
            // refused as HttpStatus.
            if (result.status >= 300 && result.status < 400 && !location.empty()) {
                if (Origin(location) != origin) {
                    result.failure = FetchFailure::Redirect;
                    result.reason = "GET " + result.url + ": HTTP " +
                                    std::to_string(result.status) + " redirects to " +
                                    UrlForMessages(location) +
                                    ", another host: refused (a feed is read only where it was "
                                    "published)";
                    result.body.clear();
                    return result;
                }
                // `redirects` counts the redirects already followed, so MaxFetchRedirects of them
                // are followed and the next redirect after that is refused.
                if (redirects == MaxFetchRedirects) {
                    result.failure = FetchFailure::Redirect;
                    result.reason = "GET " + result.url + ": more than " +
                                    std::to_string(MaxFetchRedirects) + " redirects";
                    result.body.clear();
                    return result;
                }
                url = location;
                continue;
            }
            if (result.status < 200 || result.status >= 300) {
                result.failure = FetchFailure::HttpStatus;
                result.reason = "GET " + result.url + ": HTTP status " +
                                std::to_string(result.status) + " (expected 200)";
                // The body is cleared on every refusal, so a caller never receives an error page
                // as a feed.
                result.body.clear();
            }
            return result;
        }
    }

  private:
    // One request without following redirects; false with the failure set when no answer came.
    static bool FetchOnce(const FetchRequest& request, const std::string& url, long long timeoutMs,
                          FetchResult& result, std::string& location) {
        InitialiseOnce();
        // Each request gets a fresh handle, so no option or connection carries over from the
        // previous hop.
        CURL* curl = curl_easy_init();
        if (!curl) {
            result.failure = FetchFailure::Network;
            result.reason = "GET " + result.url + ": the HTTPS library could not start";
            return false;
        }
        char errorText[CURL_ERROR_SIZE] = {};
        Transfer transfer{&request, &result.body};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Limiting libcurl to https keeps a non-TLS transfer from happening even if a URL gets
        // past the check in Fetch. Automatic redirects are off so that the loop in Fetch can apply
        // its origin check first.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
        // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when fetching
        // off the main thread.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::chrono::milliseconds(FetchConnectTimeout).count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, FetchLowSpeedBytes);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(FetchLowSpeedTime.count()));
        // This refuses early when the server announces a size above maxBytes; Receive enforces the
        // limit on the bytes that actually arrive.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.maxBytes));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Receive);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvel-loader");
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        result.status = status;
        char* redirect = nullptr;
        // The redirect string belongs to the handle, so it is copied before curl_easy_cleanup
        // frees it.
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
            location = redirect;
        }
        curl_easy_cleanup(curl);
        if (code == CURLE_OK) return true;
        result.body.clear();
        const std::string why = errorText[0] ? errorText : curl_easy_strerror(code);
        // Stopped is tested first because aborting from Progress also makes curl_easy_perform
        // fail, and a stop should be reported as a stop.
        if (transfer.stopped) {
            result.failure = FetchFailure::Stopped;
            result.reason = "GET " + result.url + ": stopped";
        } else if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            result.failure = FetchFailure::TooLarge;
            result.reason =
                "GET " + result.url + ": more than " + std::to_string(request.maxBytes) + " bytes";
        } else {
            result.failure = FailureOf(code);
            result.reason = "GET " + result.url + ": " + why;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<Fetcher> MakeHttpsFetcher() {
    return std::make_unique<CurlFetcher>();
}

std::string UrlForMessages(const std::string& url) {
    Url parsed;
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse. The user name, password and login options
    // are then cleared, so credentials never reach a message. Text that still cannot be parsed
    // falls back to StripUserInfo.
    if (!parsed.Set(url, CURLU_NON_SUPPORT_SCHEME)) return StripUserInfo(url);
    parsed.Clear(CURLUPART_USER);
    parsed.Clear(CURLUPART_PASSWORD);
    parsed.Clear(CURLUPART_OPTIONS);
    return parsed.Part(CURLUPART_URL);
}

std::string ResolveUrl(const std::string& feedUrl, const std::string& relative) {
    Url parsed;
    // Setting `relative` on a handle that already holds the feed's URL makes libcurl resolve it
    // against that URL. CURLU_URLENCODE encodes characters such as spaces. Either step failing
    // gives "".
    if (!parsed.Set(feedUrl) || !parsed.Set(relative, CURLU_URLENCODE)) return {};
    return parsed.Part(CURLUPART_URL);
}

#else

// Without HTTPS support this returns nullptr, so callers must check it before use.
std::unique_ptr<Fetcher> MakeHttpsFetcher() {
    return nullptr;
}

std::string UrlForMessages(const std::string& url) {
    return StripUserInfo(url);
}

std::string ResolveUrl(const std::string& feedUrl, const std::string& relative) {
    const std::size_t slash = feedUrl.rfind('/');
    return slash == std::string::npos ? std::string() : feedUrl.substr(0, slash + 1) + relative;
}

#endif

}  // namespace quorvel::feed
