// UTF-8, the one encoding of every text and path the program passes around, and its conversions
// at the edges: std::filesystem paths, and on Windows the wide strings of the system's calls.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::platform {

// A path from UTF-8 text (std::filesystem::path(std::string) reads the ANSI code page on Windows).
std::filesystem::path PathFromUtf8(const std::string& text);

// A path as UTF-8 text (path::string() gives the ANSI code page on Windows: never used for paths).
std::string Utf8FromPath(const std::filesystem::path& path);

#if defined(_WIN32)
// UTF-8 text as the wide text Windows' W calls take.
std::wstring WideFromUtf8(const std::string& text);

// Wide text from a Windows call as UTF-8.
std::string Utf8FromWide(const std::wstring& text);
#endif

}  // namespace quorvel::platform
