// Drives QuorvelLoader.exe the way its user does, by window messages, and checks what it shows.
// Runs under the same Wine server as the window.
//
//   window_driver.exe PROGRAM [ARGUMENTS...] -- STEP...
//
// Starts PROGRAM, waits for its window, runs the steps in order, then closes the window and
// waits for the program to end. Steps:
//   count N              the adapter list holds N entries
//   item I TEXT          entry I reads TEXT
//   selected I           entry I is selected (-1: none)
//   field TEXT           the list's field reads TEXT
//   click invert|restore clicks "Invert DTR RTS" or "Restore boot"
//   upload PATH          clicks Upload and chooses PATH in the file dialog
//   upload-disabled      Upload becomes disabled before any message box opens
//   upload-enabled       Upload is enabled
//   progress N           the progress bar stands at N
//   range N              the progress bar's maximum is N
//   message TEXT         a message box opens with exactly TEXT; it is closed with OK
//   message-has TEXT     the same, for a text that holds TEXT
//   no-message SECONDS   no message box opens within SECONDS
//   about                About-Help opens the About text with the program's icon; closed with OK
//   drop-down            opens the adapter list's drop-down part
//   hold SECONDS         waits, leaving the window as it is (for a picture)
// Prints one line per step; on a failure says why on stderr and exits 1.
// The common controls' header needs windows.h before it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8_text.h"
#include "ui/window_facts.h"
#include "ui/windows_window/control_ids.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wine starts a program slowly on a loaded machine.
constexpr auto WindowAppearTimeout = 120s;
// A whole upload with the simulated adapter, or a silent adapter's probes (about 5 s).
constexpr auto MessageTimeout = 120s;
// A box or dialog opening or closing after a click.
constexpr auto DialogTimeout = 60s;
// The program ending after its window was closed.
constexpr auto ExitTimeout = 60s;
// How often the driver looks again.
constexpr auto PollInterval = 20ms;
// The file dialog's name field: an editable combo box (cmb13) or, in older layouts, an edit (edt1).
constexpr int FileNameCombo = 0x47C;
constexpr int FileNameEdit = 0x480;

PROCESS_INFORMATION Program{};
HWND Window = nullptr;

std::string Utf8(const std::wstring& text) {
    return platform::Utf8FromWide(text);
}

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "FAIL: %s\n", why.c_str());
    if (Program.hProcess != nullptr) TerminateProcess(Program.hProcess, 1);
    std::exit(1);
}

std::wstring Text(HWND window) {
    wchar_t buffer[8192] = {};
    SendMessageW(window, WM_GETTEXT, sizeof buffer / sizeof buffer[0],
                 reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

std::wstring ClassOf(HWND window) {
    wchar_t buffer[256] = {};
    GetClassNameW(window, buffer, 256);
    return buffer;
}

HWND Control(int id) {
    HWND control = GetDlgItem(Window, id);
    if (control == nullptr) Fail("no control " + std::to_string(id));
    return control;
}

// Waits until `found` gives a window or the time is up.
template <class Find>
HWND WaitFor(Find&& found, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    do {
        if (HWND window = found()) return window;
        std::this_thread::sleep_for(PollInterval);
    } while (Clock::now() < end);
    return nullptr;
}

// The program's visible top-level windows of class `className`.
std::vector<HWND> ProgramWindows(const wchar_t* className) {
    struct Search {
        const wchar_t* className;
        std::vector<HWND> found;
    } search{className, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == Program.dwProcessId && IsWindowVisible(window) &&
                _wcsicmp(ClassOf(window).c_str(), s->className) == 0) {
                s->found.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

const std::wstring& Title() {
    static const std::wstring title = platform::WideFromUtf8(ProgramTitle);
    return title;
}

HWND MessageBoxNow() {
    for (HWND box : ProgramWindows(L"#32770")) {
        if (Text(box) == Title()) return box;
    }
    return nullptr;
}

HWND FileDialogNow() {
    for (HWND dialog : ProgramWindows(L"#32770")) {
        if (GetDlgItem(dialog, FileNameCombo) != nullptr ||
            GetDlgItem(dialog, FileNameEdit) != nullptr) {
            return dialog;
        }
    }
    return nullptr;
}

// The box's static controls: its text (SS_ICON clear), or its icon (SS_ICON set).
HWND BoxStatic(HWND box, bool icon) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (_wcsicmp(ClassOf(child).c_str(), L"Static") != 0) continue;
        const bool isIcon = (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
        if (isIcon == icon && (icon || !Text(child).empty())) return child;
    }
    return nullptr;
}

std::wstring MessageText(HWND box) {
    if (HWND text = BoxStatic(box, false)) return Text(text);
    Fail("the message box has no text");
}

void ClickOk(HWND dialog) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    if (WaitFor([dialog] { return IsWindow(dialog) ? nullptr : HWND(1); }, DialogTimeout) ==
        nullptr) {
        Fail("the box did not close on OK");
    }
}

// Waits for a message box, reads its text and closes it.
std::string TakeMessage() {
    HWND box = WaitFor(MessageBoxNow, MessageTimeout);
    if (box == nullptr) Fail("no message box appeared");
    const std::string text = Utf8(MessageText(box));
    ClickOk(box);
    return text;
}

std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

void StartProgram(const std::vector<std::wstring>& command) {
    std::wstring line;
    for (const std::wstring& argument : command) {
        if (!line.empty()) line.push_back(L' ');
        line += QuoteArgument(argument);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &Program)) {
        Fail("cannot start " + Utf8(line) + " (error " + std::to_string(GetLastError()) + ")");
    }
    Window = WaitFor(
        [] {
            const std::vector<HWND> found = ProgramWindows(win::MainWindowClass);
            return found.empty() ? nullptr : found.front();
        },
        WindowAppearTimeout);
    if (Window == nullptr) Fail("the window did not appear");
    if (Text(Window) != Title()) Fail("window title: " + Utf8(Text(Window)));
}

void CloseProgram() {
    PostMessageW(Window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(Program.hProcess,
                            static_cast<DWORD>(std::chrono::milliseconds(ExitTimeout).count())) !=
        WAIT_OBJECT_0) {
        Fail("the program did not end after its window was closed");
    }
    DWORD code = 0;
    GetExitCodeProcess(Program.hProcess, &code);
    if (code != 0) Fail("exit code " + std::to_string(code));
}

LRESULT Send(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessageW(Control(id), message, wParam, lParam);
}

void Expect(bool ok, const std::string& what) {
    if (!ok) Fail(what);
}

// The edit field inside the file dialog's name field (an edit, a combo box or an extended one).
HWND FileNameField(HWND dialog) {
    HWND name = GetDlgItem(dialog, FileNameCombo);
    if (name == nullptr) return GetDlgItem(dialog, FileNameEdit);
    if (_wcsicmp(ClassOf(name).c_str(), WC_COMBOBOXEXW) == 0) {
        return reinterpret_cast<HWND>(SendMessageW(name, CBEM_GETEDITCONTROL, 0, 0));
    }
    if (_wcsicmp(ClassOf(name).c_str(), WC_COMBOBOXW) == 0) {
        return FindWindowExW(name, nullptr, WC_EDITW, nullptr);
    }
    return name;
}

void ChooseFile(const std::wstring& path) {
    HWND dialog = WaitFor(FileDialogNow, DialogTimeout);
    if (dialog == nullptr) Fail("the file dialog did not open");
    HWND name = FileNameField(dialog);
    if (name == nullptr) Fail("the file dialog has no name field");
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    if (Text(name) != path) Fail("the name field reads " + Utf8(Text(name)));
    ClickOk(dialog);
}

// Runs steps[i...]; returns the index after the step.
std::size_t RunStep(const std::vector<std::wstring>& steps, std::size_t i) {
    const std::wstring& step = steps[i];
    auto argument = [&](std::size_t n) -> const std::wstring& {
        if (i + n >= steps.size()) Fail("step " + Utf8(step) + " lacks an argument");
        return steps[i + n];
    };
    auto number = [&](std::size_t n) { return std::stol(argument(n)); };
    const std::string name = Utf8(step);

    if (step == L"count") {
        const LRESULT count = Send(win::IdComboBox1, CB_GETCOUNT);
        Expect(count == number(1), "list has " + std::to_string(count) + " entries");
        return i + 2;
    }
    if (step == L"item") {
        const WPARAM index = static_cast<WPARAM>(number(1));
        wchar_t buffer[512] = {};
        Send(win::IdComboBox1, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(buffer));
        Expect(argument(2) == buffer, "entry " + Utf8(argument(1)) + " reads " + Utf8(buffer));
        return i + 3;
    }
    if (step == L"selected") {
        const LRESULT selected = Send(win::IdComboBox1, CB_GETCURSEL);
        Expect(selected == number(1), "selected entry " + std::to_string(selected));
        return i + 2;
    }
    if (step == L"field") {
        const std::wstring field = Text(Control(win::IdComboBox1));
        Expect(field == argument(1), "the list's field reads " + Utf8(field));
        return i + 2;
    }
    if (step == L"click") {
        const int id = argument(1) == L"invert" ? win::IdCheckBox1 : win::IdCheckBox2;
        Send(id, BM_CLICK);
        Expect(Send(id, BM_GETCHECK) == BST_CHECKED, Utf8(argument(1)) + " is not checked");
        return i + 2;
    }
    if (step == L"upload") {
        // The click opens a modal dialog: posted, so the driver goes on meanwhile.
        PostMessageW(Control(win::IdButton2), BM_CLICK, 0, 0);
        ChooseFile(argument(1));
        return i + 2;
    }
    if (step == L"upload-disabled") {
        HWND button = Control(win::IdButton2);
        const HWND seen = WaitFor(
            [button]() -> HWND {
                if (!IsWindowEnabled(button)) return button;
                if (HWND box = MessageBoxNow()) Fail("message first: " + Utf8(MessageText(box)));
                return nullptr;
            },
            DialogTimeout);
        Expect(seen != nullptr, "Upload stayed enabled");
        return i + 1;
    }
    if (step == L"upload-enabled") {
        Expect(IsWindowEnabled(Control(win::IdButton2)), "Upload is disabled");
        return i + 1;
    }
    if (step == L"progress") {
        const LRESULT position = Send(win::IdProgressBar1, PBM_GETPOS);
        Expect(position == number(1), "progress bar at " + std::to_string(position));
        return i + 2;
    }
    if (step == L"range") {
        const LRESULT maximum = Send(win::IdProgressBar1, PBM_GETRANGE, FALSE);
        Expect(maximum == number(1), "progress bar up to " + std::to_string(maximum));
        return i + 2;
    }
    if (step == L"message" || step == L"message-has") {
        const std::string expected = Utf8(argument(1));
        const std::string text = TakeMessage();
        const bool ok =
            step == L"message" ? text == expected : text.find(expected) != std::string::npos;
        Expect(ok, "message box says: " + text);
        return i + 2;
    }
    if (step == L"no-message") {
        const auto seconds = std::chrono::seconds(number(1));
        HWND box = WaitFor(MessageBoxNow, seconds);
        Expect(box == nullptr, "another message box: " + (box ? Utf8(MessageText(box)) : ""));
        return i + 2;
    }
    if (step == L"about") {
        PostMessageW(Control(win::IdButton1), BM_CLICK, 0, 0);
        HWND box = WaitFor(MessageBoxNow, DialogTimeout);
        if (box == nullptr) Fail("the About box did not open");
        Expect(Utf8(MessageText(box)) == AboutText, "About box says: " + Utf8(MessageText(box)));
        HWND icon = BoxStatic(box, true);
        Expect(icon != nullptr && SendMessageW(icon, STM_GETICON, 0, 0) != 0,
               "the About box shows no icon");
        ClickOk(box);
        Expect(MessageBoxNow() == nullptr, "a box is still open after About");
        return i + 1;
    }
    if (step == L"drop-down") {
        Send(win::IdComboBox1, CB_SHOWDROPDOWN, TRUE);
        Expect(Send(win::IdComboBox1, CB_GETDROPPEDSTATE) != 0, "the list did not drop down");
        return i + 1;
    }
    if (step == L"hold") {
        std::this_thread::sleep_for(std::chrono::seconds(number(1)));
        return i + 2;
    }
    Fail("unknown step " + name);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> command;
    int i = 1;
    for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) command.emplace_back(argv[i]);
    if (command.empty() || i == argc) {
        std::fprintf(stderr, "usage: window_driver PROGRAM [ARGUMENTS...] -- STEP...\n");
        return 2;
    }
    const std::vector<std::wstring> steps(argv + i + 1, argv + argc);

    StartProgram(command);
    for (std::size_t at = 0; at < steps.size();) {
        const std::size_t next = RunStep(steps, at);
        std::printf("ok: %s\n", Utf8(steps[at]).c_str());
        std::fflush(stdout);
        at = next;
    }
    CloseProgram();
    return 0;
}
