// Network serial ports named on the command line: rfc2217://HOST:PORT, with HOST a name, an IPv4
// address or an IPv6 address in brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The scheme that names a network serial port.
inline constexpr const char* Rfc2217Scheme = "rfc2217://";

// Where a network serial port is.
struct NetworkPortAddress {
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
};

// True when `port` is meant as a network port (it starts with "rfc2217:"), well formed or not.
bool IsNetworkPort(const std::string& port);

// The address `url` names; nullopt with `error` saying what is wrong for a malformed one.
std::optional<NetworkPortAddress> ParseNetworkPort(const std::string& url, std::string& error);

// For a `port` that is not rfc2217: but has the shape of a network address (SCHEME://..., or a
// bare HOST:PORT), what to say about it and what to write instead; "" for anything else (a
// device's path or name). Whether such a name is a device after all is the caller's to check.
std::string MisnamedNetworkPort(const std::string& port);

}  // namespace quorvel
