// Entry point of QuorvelLoader.exe, the Windows window.
// The common controls' header needs windows.h before it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <exception>
#include <memory>

#include "i18n/translate.h"
#include "platform/command_line.h"
#include "ui/upload_sequence.h"
#include "ui/window_facts.h"
#include "ui/windows_window/dialogs.h"
#include "ui/windows_window/main_window.h"

int main(int argc, char** argv) {
    using namespace quorvel;
    // The language first: every text the window makes comes after it.
    ChooseLanguageFromSystem();
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    try {
        const WindowOptions options =
            ParseWindowArguments(platform::CommandLineArguments(argc, argv));
        win::MainWindow window(GetModuleHandleW(nullptr), options.backend);
        if (!window.DriverLoaded()) return 0;
        ShowWindow(window.Handle(), SW_SHOWNORMAL);
        UpdateWindow(window.Handle());

        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Tab and the arrow keys move between the controls, Alt and a letter presses one.
            if (IsWindow(window.Handle()) &&
                (window.TakeListEnter(message) || IsDialogMessageW(window.Handle(), &message))) {
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    } catch (const std::exception& e) {
        win::ShowMessage(nullptr, e.what());
    } catch (...) {
        win::ShowMessage(nullptr, {});
    }
    // However the loop ended, a running upload stops before the program does.
    try {
        if (UploadBusy()) AbortUpload();
    } catch (...) {
        // The program is ending; there is nothing left to tell.
    }
    return 0;
}
