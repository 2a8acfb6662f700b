#include "ui/windows_window/settings.h"

#include <windows.h>

#include <vector>

#include "platform/utf8_text.h"

namespace quorvel::win {

namespace {

// The window's key under HKEY_CURRENT_USER and its value for the last folder.
constexpr const wchar_t* SettingsKey = L"Software\\Quorvel\\QuorvelLoader";
constexpr const wchar_t* LastFolderValue = L"LastFolder";

}  // namespace

std::string LoadLastFolder() {
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, SettingsKey, LastFolderValue, RRF_RT_REG_SZ, nullptr,
                     nullptr, &bytes) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, SettingsKey, LastFolderValue, RRF_RT_REG_SZ, nullptr,
                     text.data(), &bytes) != ERROR_SUCCESS) {
        return {};
    }
    return platform::Utf8FromWide(text.data());
}

void SaveLastFolder(const std::string& folder) {
    const std::wstring text = platform::WideFromUtf8(folder);
    RegSetKeyValueW(HKEY_CURRENT_USER, SettingsKey, LastFolderValue, REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace quorvel::win
