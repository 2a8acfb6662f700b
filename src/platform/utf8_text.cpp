/*
 * Converts between UTF-8 in std::string and filesystem paths or, on Windows, wide strings. The
 * path conversions copy bytes through char8_t, so no code page is involved; the wide ones call the
 * system's UTF-8 converters.
 */
#include "platform/utf8_text.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quorvel::platform {

std::filesystem::path PathFromUtf8(const std::string& text) {
    // Each char is copied as a char8_t, so the bytes are taken as UTF-8 as they are.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

#if defined(_WIN32)

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // A first call with no buffer returns the length needed; passing the size means no terminator
    // is counted. A failed conversion gives 0 and so an empty result.
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(wide > 0 ? wide : 0), L'\0');
    if (wide > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), wide);
    return out;
}

std::string Utf8FromWide(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

#endif

}  // namespace quorvel::platform
