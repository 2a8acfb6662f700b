/*
 * Keeps the last chosen folder as a REG_SZ value under the per-user key
 * Software\<organisation>\<program>, converting UTF-8 to UTF-16 on the way in and back on the way
 * out. LoadLastFolder asks the registry for the value's size first, then reads it into a buffer
 * sized from that answer. SaveLastFolder writes the value in one call.
 */
#include "ui/windows_window/settings.h"

#include <windows.h>

#include <vector>

#include "platform/utf8_text.h"
#include "ui/desk_facts.h"

namespace quorvel::win {

namespace {

// The window's key under HKEY_CURRENT_USER: Software\<organisation>\<program>.
std::wstring SettingsKey() {
    return L"Software\\" + platform::WideFromUtf8(SettingsOrganization) + L"\\" +
           platform::WideFromUtf8(SettingsProgram);
}

}  // namespace

std::string LoadLastFolder() {
    const std::wstring key = SettingsKey();
    const std::wstring value = platform::WideFromUtf8(LastFolderSetting);
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS) {
        // A missing key or value, or a value that is not REG_SZ, reads as "", meaning no folder
        // was kept.
        return {};
    }
    // One character more than the reported size, so text.data() always ends in a NUL before it
    // reaches Utf8FromWide.
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr,
                     text.data(), &bytes) != ERROR_SUCCESS) {
        // If the value grew between the two calls, this read fails too and the folder again reads
        // as "".
        return {};
    }
    return platform::Utf8FromWide(text.data());
}

void SaveLastFolder(const std::string& folder) {
    const std::wstring text = platform::WideFromUtf8(folder);
    const std::wstring value = platform::WideFromUtf8(LastFolderSetting);
    // The byte count includes the terminating NUL, as REG_SZ data carries it; the call's result is
    // not checked.
    RegSetKeyValueW(HKEY_CURRENT_USER, SettingsKey().c_str(), value.c_str(), REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace quorvel::win
