/*
 * Recognises and parses network port names and explains near-misses. IsNetworkPort is only a
 * case-insensitive prefix test, used to choose the port kind. ParseNetworkPort checks the whole
 * name against Rfc2217Scheme and returns the host and port, or fills error with a reason followed
 * by the expected form. MisnamedNetworkPort builds a message for a name that looks like a network
 * address but is not one: one with another scheme, or a bare HOST:PORT without any scheme. It
 * returns empty otherwise, including for every name IsNetworkPort accepts.
 */
#include "adapter/rfc2217_url.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorvel {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        // Only the text is lowercased, so "RFC2217:" matches a lowercase prefix.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

bool HostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// True for HOST:PORT (HOST a name, an IPv4 address or a bracketed IPv6 address; PORT digits).
bool HostAndPort(const std::string& text) {
    // The split is at the last colon. The text before it must be non-empty, and the part after it
    // must be digits of any length.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !AllDigits(text.substr(colon + 1)))
        return false;
    const std::string host = text.substr(0, colon);
    // The host is non-empty here because colon is above 0. A bracketed host is checked only for
    // its brackets and for having something inside them.
    if (host.front() == '[') return host.size() > 2 && host.back() == ']';
    return std::all_of(host.begin(), host.end(), HostCharacter) &&
           std::any_of(host.begin(), host.end(), [](char c) {
               return std::isalpha(static_cast<unsigned char>(c)) || c == '.';
           });
}

}  // namespace

bool IsNetworkPort(const std::string& port) {
    // Only "rfc2217:" is required, so "rfc2217:host" counts as a network port and is then rejected
    // by ParseNetworkPort with a reason.
    return StartsWithNoCase(port, "rfc2217:");
}

std::optional<NetworkPortAddress> ParseNetworkPort(const std::string& url, std::string& error) {
    const std::string expected = " (expected rfc2217://HOST:PORT, e.g. rfc2217://192.0.2.7:4001)";
    if (!StartsWithNoCase(url, Rfc2217Scheme)) {
        error = url + ": not a network port address" + expected;
        return std::nullopt;
    }
    std::string rest = url.substr(std::strlen(Rfc2217Scheme));
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    NetworkPortAddress address;
    std::string portText;
    // "[::1]:4001" gives host "::1" and port text "4001". The ':' must follow ']' directly.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = url + ": an IPv6 address needs brackets and a port" + expected;
            return std::nullopt;
        }
        address.host = rest.substr(1, close - 1);
        portText = rest.substr(close + 2);
        const bool ipv6 =
            !address.host.empty() &&
            std::all_of(address.host.begin(), address.host.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            });
        if (!ipv6) {
            error = url + ": '" + address.host + "' is not an IPv6 address" + expected;
            return std::nullopt;
        }
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            error = url + ": no port number" + expected;
            return std::nullopt;
        }
        address.host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
        if (address.host.find(':') != std::string::npos) {
            error = url + ": an IPv6 address goes in brackets (rfc2217://[" + address.host +
                    "]:" + portText + ")" + expected;
            return std::nullopt;
        }
        if (address.host.empty() ||
            !std::all_of(address.host.begin(), address.host.end(), HostCharacter)) {
            error = url + ": '" + address.host + "' is not a host name or address" + expected;
            return std::nullopt;
        }
    }
    // Allowing at most five digits keeps stol from overflowing. Empty text gives 0, so "0",
    // "70000" and "" all fail the range check.
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        std::all_of(portText.begin(), portText.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                        });
    const long number = digits ? std::stol(portText) : 0;
    if (number < 1 || number > 65535) {
        error = url + ": '" + portText + "' is not a port number (1 to 65535)" + expected;
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(number);
    return address;
}

std::string MisnamedNetworkPort(const std::string& port) {
    if (IsNetworkPort(port)) return {};
    const std::string instead = " (a network serial port is named rfc2217://HOST:PORT";
    const std::size_t scheme = port.find("://");
    if (scheme != std::string::npos && scheme > 0 &&
        std::all_of(port.begin(), port.begin() + static_cast<std::ptrdiff_t>(scheme), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        std::string rest = port.substr(scheme + 3);
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
        const std::string hint =
            HostAndPort(rest) ? ": rfc2217://" + rest + ")" : ", e.g. rfc2217://192.0.2.7:4001)";
        return port + ": not a port this program opens: the scheme '" + port.substr(0, scheme) +
               "' is unknown" + instead + hint;
    }
    // A bare "host:4001" gets the same address with the scheme added.
    if (HostAndPort(port))
        return port + ": no such port, and a network address needs its scheme" + instead +
               ": rfc2217://" + port + ")";
    return {};
}

}  // namespace quorvel
