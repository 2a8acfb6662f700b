// Test helper for the installed window: finds the running window by its title, prints its adapter
// list and closes it.
//
//   window_probe.exe TITLE
//
// Prints "count N", then one "item TEXT" line per entry of the window's combobox (UTF-8), posts
// WM_CLOSE to the window and exits 0; exits 1 when no such window appears in time or it has no
// combobox.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// How long the window may take to appear: Wine starts a program slowly on a loaded machine.
constexpr DWORD WindowWaitMs = 60000;
// How often FindWindowW is asked again while waiting.
constexpr DWORD PollMs = 100;

std::string Utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), result.data(),
                        size, nullptr, nullptr);
    return result;
}

BOOL CALLBACK FindCombo(HWND child, LPARAM found) {
    wchar_t name[32] = {};
    GetClassNameW(child, name, 32);
    if (lstrcmpiW(name, L"ComboBox") != 0) return TRUE;
    *reinterpret_cast<HWND*>(found) = child;
    return FALSE;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2) {
        std::fprintf(stderr, "usage: window_probe TITLE\n");
        return 2;
    }
    HWND window = nullptr;
    for (DWORD waited = 0; window == nullptr && waited < WindowWaitMs; waited += PollMs) {
        window = FindWindowW(nullptr, argv[1]);
        if (window == nullptr) Sleep(PollMs);
    }
    if (window == nullptr) {
        std::fprintf(stderr, "window_probe: no window titled \"%s\" within %lu ms\n",
                     Utf8(argv[1]).c_str(), static_cast<unsigned long>(WindowWaitMs));
        return 1;
    }
    HWND combo = nullptr;
    EnumChildWindows(window, FindCombo, reinterpret_cast<LPARAM>(&combo));
    if (combo == nullptr) {
        std::fprintf(stderr, "window_probe: the window has no combobox\n");
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 1;
    }
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    std::printf("count %ld\n", static_cast<long>(count));
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
        std::printf("item %s\n", Utf8(text).c_str());
    }
    std::fflush(stdout);
    PostMessageW(window, WM_CLOSE, 0, 0);
    LocalFree(argv);
    return 0;
}
