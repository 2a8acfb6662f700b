#include "ui/windows_window/dialogs.h"

#include <commdlg.h>
#include <shlobj.h>

#include <vector>

#include "platform/utf8_text.h"
#include "ui/window_facts.h"
#include "ui/windows_window/control_ids.h"

namespace quorvel::win {

namespace {

using platform::Utf8FromWide;
using platform::WideFromUtf8;

// Room for the chosen path: the longest path Windows' wide calls take.
constexpr DWORD FileNameCapacity = 32768;

// "Hex files\0*.hex\0All files\0*.*\0\0", the filter string GetOpenFileNameW takes.
std::wstring FilterString() {
    std::wstring filter;
    for (const FileFilter& choice : HexFileFilters) {
        filter += WideFromUtf8(Tr(choice.name));
        filter.push_back(L'\0');
        filter += WideFromUtf8(choice.pattern);
        filter.push_back(L'\0');
    }
    filter.push_back(L'\0');
    return filter;
}

// The user's Documents folder, or "" when the system names none.
std::wstring DocumentsFolder() {
    wchar_t path[MAX_PATH] = L"";
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path)))
        return {};
    return path;
}

}  // namespace

void ShowMessage(HWND owner, const std::string& text) {
    MessageBoxW(owner, WideFromUtf8(text).c_str(), WideFromUtf8(Tr(ProgramTitle)).c_str(), MB_OK);
}

void ShowAbout(HWND owner) {
    const std::wstring text = WideFromUtf8(AboutTextShown());
    const std::wstring caption = WideFromUtf8(Tr(ProgramTitle));
    MSGBOXPARAMSW params{};
    params.cbSize = sizeof params;
    params.hwndOwner = owner;
    params.hInstance = GetModuleHandleW(nullptr);
    params.lpszText = text.c_str();
    params.lpszCaption = caption.c_str();
    params.dwStyle = MB_OK | MB_USERICON;
    params.lpszIcon = MAKEINTRESOURCEW(IdProgramIcon);
    MessageBoxIndirectW(&params);
}

std::optional<std::string> AskHexFileName(HWND owner, const std::string& startFolder) {
    const std::wstring filter = FilterString();
    // No folder remembered yet: Documents, not the folder the program was started in.
    const std::wstring folder = startFolder.empty() ? DocumentsFolder() : WideFromUtf8(startFolder);
    std::vector<wchar_t> name(FileNameCapacity, L'\0');

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = FileNameCapacity;
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&dialog)) return std::nullopt;
    return Utf8FromWide(name.data());
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return {};
    // "C:\file.hex": the folder is the drive's root, "C:\".
    if (slash > 0 && path[slash - 1] == ':') return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

}  // namespace quorvel::win
