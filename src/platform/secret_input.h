// Reading a secret (a key's password) from the operator: from the terminal without echo, or from
// standard input when that is not a terminal (a pipe from a password manager or a script).
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::platform {

// Longest secret taken: one more byte is refused rather than cut, so no password is silently
// shortened.
inline constexpr std::size_t MaxSecretLength = 1024;

// Reads one line as a secret. On a terminal `prompt` is shown on the terminal (standard error)
// and echo is off while the line is typed, then restored; otherwise the next line of standard
// input is read (its line end, "\n" or "\r\n", dropped) and nothing is shown. The secret never
// goes to an argument, a file or the environment. False with `error` at the end of input, on a
// line longer than MaxSecretLength bytes, or when the terminal cannot be read.
bool ReadSecretLine(const std::string& prompt, std::string& secret, std::string& error);

// Overwrites the secret's bytes before it is dropped, in a way the compiler keeps.
void WipeSecret(std::string& secret);

}  // namespace quorvel::platform
