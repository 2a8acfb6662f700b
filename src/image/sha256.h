// SHA-256 (FIPS 180-4) of a byte string: the digest an operator compares with `sha256sum`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel {

// The 32-byte digest of `size` bytes at `data`.
std::array<std::uint8_t, 32> Sha256(const std::uint8_t* data, std::size_t size);

// The digest as 64 lower-case hexadecimal digits, as `sha256sum` prints it.
std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

}  // namespace quorvel
