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
//   message-reason TEXT REASON  a message box with TEXT, then on the next line words holding
//                        REASON; closed with OK
//   no-message SECONDS   no message box opens within SECONDS
//   choose PATH          chooses PATH in the file dialog that opens
//   about                About-Help opens the About text with the program's icon; closed with OK
//   about-box            the About box opens (after a key), checked and closed as above
//   exits                the program ends by itself, exit code 0 (a window that could not start)
//   wait-count N SECONDS the list reaches N entries within SECONDS
//   steady-count N SECS  the list keeps N entries for SECS while Upload stays disabled
//   select I             selects entry I, as the operator does
//   touch PATH           creates the file PATH; remove PATH removes it
//   drop PATH            drops the file PATH on the window
//   enter                presses Enter in the list's field
//   key LETTER           presses Alt and LETTER
//   keyboard             tab order and mnemonics of the controls
//   named                Tab, pressed as keys, visits every control in order, each named by its
//                        caption or by the label just before it; Alt+D reaches the list; prints
//                        what Wine's oleacc reads for each
//   keyboard-upload PATH an upload with keys alone: Alt+U, PATH typed in the file dialog, Enter;
//                        the status line says the result, Enter closes the box
//   drop-down            opens the adapter list's drop-down part
//   caption-room N       as drawn, at least N pixels (at 96 dpi, scaled to the window's) lie
//                        between the end of the Invert caption and the Restore boot box
//   hold SECONDS         waits, leaving the window as it is (for a picture)
// Prints one line per step; on a failure says why on stderr and exits 1.
// The common controls' header needs windows.h before it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>
#include <oleacc.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/utf8_text.h"
#include "ui/desk_facts.h"
#include "ui/messages.h"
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
// The program's main window, found at the first step that needs it.
HWND Window = nullptr;
// The program ended (step exits): nothing left to close.
bool Ended = false;

HWND MainWindow();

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
    HWND control = GetDlgItem(MainWindow(), id);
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

void StartProgram(const std::vector<std::wstring>& command) {
    std::wstring line;
    for (const std::wstring& argument : command) {
        if (!line.empty()) line.push_back(L' ');
        line += platform::QuoteWindowsArgument(argument);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &Program)) {
        Fail("cannot start " + Utf8(line) + " (error " + std::to_string(GetLastError()) + ")");
    }
}

HWND MainWindow() {
    if (Window != nullptr) return Window;
    Window = WaitFor(
        [] {
            const std::vector<HWND> found = ProgramWindows(win::MainWindowClass);
            return found.empty() ? nullptr : found.front();
        },
        WindowAppearTimeout);
    if (Window == nullptr) Fail("the window did not appear");
    if (Text(Window) != Title()) Fail("window title: " + Utf8(Text(Window)));
    return Window;
}

void WaitForEnd() {
    if (WaitForSingleObject(Program.hProcess,
                            static_cast<DWORD>(std::chrono::milliseconds(ExitTimeout).count())) !=
        WAIT_OBJECT_0) {
        Fail("the program did not end after its window was closed");
    }
    DWORD code = 0;
    GetExitCodeProcess(Program.hProcess, &code);
    if (code != 0) Fail("exit code " + std::to_string(code));
    Ended = true;
}

void CloseProgram() {
    if (Ended) return;
    PostMessageW(MainWindow(), WM_CLOSE, 0, 0);
    WaitForEnd();
}

// Hands the window a drop of the file `path`, as the shell does: a DROPFILES block with the
// wide path, in the window's own process, where WM_DROPFILES' handle must point.
void DropFile(const std::wstring& path) {
    std::vector<char> block(sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t), '\0');
    auto* header = reinterpret_cast<DROPFILES*>(block.data());
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    std::copy(path.begin(), path.end(),
              reinterpret_cast<wchar_t*>(block.data() + sizeof(DROPFILES)));
    void* remote = VirtualAllocEx(Program.hProcess, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE,
                                  PAGE_READWRITE);
    if (remote == nullptr ||
        !WriteProcessMemory(Program.hProcess, remote, block.data(), block.size(), nullptr)) {
        Fail("cannot hand the drop to the window");
    }
    PostMessageW(MainWindow(), WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0);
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

// A control's place in its parent's client area.
RECT PlaceOf(HWND control) {
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Pixels whose red, green and blue differ from the background's by more than this in sum are ink.
constexpr int InkDifference = 150;

// The pixels between the end of the "Invert DTR RTS" caption and the "Restore boot" check box's
// box, as drawn: the main window's client area is read back and searched for ink.
int CaptionRoomPixels() {
    HWND window = MainWindow();
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    std::this_thread::sleep_for(1s);  // the other process paints
    RECT client{};
    GetClientRect(window, &client);
    const int width = client.right, height = client.bottom;
    HDC screen = GetDC(window);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ before = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    auto pixel = [&](int x, int y) { return pixels[y * width + x]; };
    auto channelSum = [](std::uint32_t a, std::uint32_t b) {
        int sum = 0;
        for (int shift : {0, 8, 16})
            sum += std::abs(int((a >> shift) & 255) - int((b >> shift) & 255));
        return sum;
    };
    const RECT invert = PlaceOf(Control(win::IdCheckBox1));
    const RECT restore = PlaceOf(Control(win::IdCheckBox2));
    // The background: the window's own, just below the check boxes' row.
    const std::uint32_t background =
        pixel(restore.left, std::min<int>(restore.bottom + 1, height - 1));
    auto ink = [&](int x, int top, int bottom) {
        for (int y = std::max<int>(top, 0); y < std::min<int>(bottom, height); ++y)
            if (channelSum(pixel(x, y), background) > InkDifference) return true;
        return false;
    };
    int captionEnd = invert.left;
    for (int x = std::min<int>(restore.left, width) - 1; x > invert.left; --x) {
        if (ink(x, invert.top, invert.bottom)) {
            captionEnd = x;
            break;
        }
    }
    int boxStart = restore.right;
    for (int x = restore.left; x < std::min<int>(restore.right, width); ++x) {
        if (ink(x, restore.top, restore.bottom)) {
            boxStart = x;
            break;
        }
    }
    SelectObject(memory, before);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, screen);
    return boxStart - captionEnd - 1;
}

// The control that has the program's keyboard focus, or null.
HWND FocusedControl() {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(MainWindow(), nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

// The main window's control the focus is in: the focused window, or the combo box whose field
// has it.
HWND FocusedStop() {
    HWND focus = FocusedControl();
    while (focus != nullptr && GetParent(focus) != MainWindow()) focus = GetParent(focus);
    return focus;
}

// Waits until the keyboard is in `control` of the main window.
void ExpectFocusIn(HWND control, const std::string& after) {
    const HWND seen =
        WaitFor([control] { return FocusedStop() == control ? control : nullptr; }, DialogTimeout);
    Expect(seen != nullptr, "after " + after + " the keyboard is in control " +
                                std::to_string(GetDlgCtrlID(FocusedStop())) + ", not " +
                                std::to_string(GetDlgCtrlID(control)));
}

// A key pressed and released where the keyboard is, as the system posts it to the program's loop.
void PressKey(WPARAM key) {
    HWND focus = FocusedControl();
    Expect(focus != nullptr, "no control has the keyboard");
    PostMessageW(focus, WM_KEYDOWN, key, 1);
    PostMessageW(focus, WM_KEYUP, key, LPARAM{1} | (LPARAM{3} << 30));
}

// Alt and a letter, where the keyboard is.
void PressAlt(wchar_t letter) {
    HWND focus = FocusedControl();
    PostMessageW(focus != nullptr ? focus : MainWindow(), WM_SYSCHAR, letter, LPARAM{1} << 29);
}

// A caption as read: without the '&' that marks its mnemonic.
std::wstring Visible(const std::wstring& caption) {
    std::wstring shown;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        if (caption[i] == L'&' && ++i >= caption.size()) break;
        shown.push_back(caption[i]);
    }
    return shown;
}

// A control's name as Windows' accessibility reads it from the window: a button's or check
// box's own caption, otherwise the text of the static label just before it in Z-order.
std::wstring NameOf(HWND control) {
    if (_wcsicmp(ClassOf(control).c_str(), WC_BUTTONW) == 0) return Visible(Text(control));
    HWND before = GetWindow(control, GW_HWNDPREV);
    if (before != nullptr && _wcsicmp(ClassOf(before).c_str(), WC_STATICW) == 0)
        return Visible(Text(before));
    return {};
}

// What Wine's oleacc gives as the control's accessible name and role, for the record.
std::string OleaccReads(HWND control) {
    static const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return "no COM (" + std::to_string(com) + ")";
    IAccessible* object = nullptr;
    const HRESULT found =
        AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                   reinterpret_cast<void**>(&object));
    if (FAILED(found) || object == nullptr) {
        char code[16];
        std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(found));
        return std::string("no accessible object (") + code + ")";
    }
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    const HRESULT named = object->get_accName(self, &name);
    VARIANT role;
    VariantInit(&role);
    const HRESULT roled = object->get_accRole(self, &role);
    std::string read = "name " + (SUCCEEDED(named) && name != nullptr
                                      ? "\"" + Utf8(name) + "\""
                                      : std::string("none (") + std::to_string(named) + ")");
    read += ", role " + (SUCCEEDED(roled) && role.vt == VT_I4 ? std::to_string(role.lVal)
                                                              : std::string("none"));
    if (name != nullptr) SysFreeString(name);
    object->Release();
    return read;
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
    if (step == L"message-reason") {
        const std::string first = Utf8(argument(1)) + "\r\n";
        const std::string reason = Utf8(argument(2));
        const std::string text = TakeMessage();
        Expect(text.rfind(first, 0) == 0 && text.find(reason, first.size()) != std::string::npos,
               "message box says: " + text);
        return i + 3;
    }
    if (step == L"choose") {
        ChooseFile(argument(1));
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
    if (step == L"about" || step == L"about-box") {
        if (step == L"about") PostMessageW(Control(win::IdButton1), BM_CLICK, 0, 0);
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
    if (step == L"exits") {
        WaitForEnd();
        return i + 1;
    }
    if (step == L"wait-count") {
        const LRESULT wanted = number(1);
        const auto start = Clock::now();
        HWND list = Control(win::IdComboBox1);
        const HWND seen = WaitFor(
            [list, wanted]() -> HWND {
                return SendMessageW(list, CB_GETCOUNT, 0, 0) == wanted ? list : nullptr;
            },
            std::chrono::seconds(number(2)));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        Expect(seen != nullptr, "the list did not reach " + std::to_string(wanted) + " entries");
        std::printf("list at %ld entries after %lld ms\n", static_cast<long>(wanted),
                    static_cast<long long>(took.count()));
        return i + 3;
    }
    if (step == L"steady-count") {
        // While the upload runs the list stays as it is.
        const LRESULT wanted = number(1);
        const auto end = Clock::now() + std::chrono::seconds(number(2));
        while (Clock::now() < end) {
            const LRESULT count = Send(win::IdComboBox1, CB_GETCOUNT);
            Expect(count == wanted, "the list changed to " + std::to_string(count) + " entries");
            Expect(!IsWindowEnabled(Control(win::IdButton2)), "the upload ended too early to tell");
            std::this_thread::sleep_for(PollInterval);
        }
        return i + 3;
    }
    if (step == L"select") {
        Send(win::IdComboBox1, CB_SETCURSEL, static_cast<WPARAM>(number(1)));
        return i + 2;
    }
    if (step == L"touch" || step == L"remove") {
        if (step == L"touch") {
            HANDLE file = CreateFileW(argument(1).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            Expect(file != INVALID_HANDLE_VALUE, "cannot create " + Utf8(argument(1)));
            CloseHandle(file);
        } else {
            Expect(DeleteFileW(argument(1).c_str()) != 0, "cannot remove " + Utf8(argument(1)));
        }
        return i + 2;
    }
    if (step == L"drop") {
        DropFile(argument(1));
        return i + 2;
    }
    if (step == L"enter") {
        // Enter in the list's field, as typed: through the window's own message loop.
        HWND field = FindWindowExW(Control(win::IdComboBox1), nullptr, WC_EDITW, nullptr);
        Expect(field != nullptr, "the list has no field");
        PostMessageW(field, WM_KEYDOWN, VK_RETURN, 1);
        return i + 1;
    }
    if (step == L"key") {
        // Alt and a letter, as the keyboard sends it to the focused window's loop.
        const wchar_t letter = argument(1).front();
        PostMessageW(Control(win::IdButton2), WM_SYSCHAR, letter, LPARAM{1} << 29);
        return i + 2;
    }
    if (step == L"keyboard") {
        // Every control but the progress bar is a tab stop, in the layout's order, with its
        // mnemonic.
        const int order[] = {win::IdButton2, win::IdComboBox1, win::IdButton1, win::IdCheckBox1,
                             win::IdCheckBox2};
        HWND at = Control(order[0]);
        for (std::size_t k = 1; k <= std::size(order); ++k) {
            at = GetNextDlgTabItem(MainWindow(), at, FALSE);
            Expect(at == Control(order[k % std::size(order)]),
                   "tab order: control " + std::to_string(GetDlgCtrlID(at)) + " after " +
                       std::to_string(order[k - 1]));
        }
        Expect((GetWindowLongW(Control(win::IdProgressBar1), GWL_STYLE) & WS_TABSTOP) == 0,
               "the progress bar is a tab stop");
        const std::pair<int, const char*> captions[] = {{win::IdButton2, UploadCaption},
                                                        {win::IdButton1, AboutCaption},
                                                        {win::IdCheckBox1, InvertCaption},
                                                        {win::IdCheckBox2, RestoreBootCaption}};
        for (const auto& [id, caption] : captions) {
            Expect(Utf8(Text(Control(id))) == MnemonicCaption(caption),
                   "caption " + Utf8(Text(Control(id))));
        }
        return i + 1;
    }
    if (step == L"named") {
        // Tab from Upload, pressed as keys, through every control and back.
        const int order[] = {win::IdButton2, win::IdComboBox1, win::IdButton1, win::IdCheckBox1,
                             win::IdCheckBox2};
        const std::pair<int, const char*> names[] = {{win::IdButton2, UploadCaption},
                                                     {win::IdComboBox1, "Adapter:"},
                                                     {win::IdButton1, AboutCaption},
                                                     {win::IdCheckBox1, InvertCaption},
                                                     {win::IdCheckBox2, RestoreBootCaption}};
        ExpectFocusIn(Control(order[0]), "the window's start");
        int unnamed = 0;
        for (std::size_t k = 0; k < std::size(order); ++k) {
            HWND at = Control(order[k]);
            const std::string name = Utf8(NameOf(at));
            std::printf("tab stop %d: \"%s\"; oleacc: %s\n", order[k], name.c_str(),
                        OleaccReads(at).c_str());
            if (name.empty()) ++unnamed;
            Expect(name == names[k].second,
                   "control " + std::to_string(order[k]) + " is named \"" + name + "\"");
            PressKey(VK_TAB);
            ExpectFocusIn(Control(order[(k + 1) % std::size(order)]),
                          "Tab from control " + std::to_string(order[k]));
        }
        std::printf("tab stops: %zu, unnamed: %d\n", std::size(order), unnamed);
        // The progress bar is named by the status line before it, which is no tab stop.
        HWND bar = Control(win::IdProgressBar1);
        std::printf("progress bar: \"%s\"; oleacc: %s\n", Utf8(NameOf(bar)).c_str(),
                    OleaccReads(bar).c_str());
        Expect(!NameOf(bar).empty(), "the progress bar has no name");
        Expect((GetWindowLongW(Control(win::IdStatusLabel1), GWL_STYLE) & WS_TABSTOP) == 0,
               "the status line is a tab stop");
        PressAlt(L'd');
        ExpectFocusIn(Control(win::IdComboBox1), "Alt+D");
        return i + 1;
    }
    if (step == L"keyboard-upload") {
        const std::wstring& path = argument(1);
        PressAlt(L'u');
        HWND dialog = WaitFor(FileDialogNow, DialogTimeout);
        if (dialog == nullptr) Fail("Alt+U did not open the file dialog");
        HWND name = FileNameField(dialog);
        const HWND typing =
            WaitFor([name] { return FocusedControl() == name ? name : nullptr; }, DialogTimeout);
        Expect(typing != nullptr, "the file dialog's name field does not have the keyboard");
        for (const wchar_t c : path) PostMessageW(name, WM_CHAR, c, 1);
        const HWND typed =
            WaitFor([&] { return Text(name) == path ? name : nullptr; }, DialogTimeout);
        Expect(typed != nullptr, "the name field reads " + Utf8(Text(name)));
        PressKey(VK_RETURN);
        HWND box = WaitFor(MessageBoxNow, MessageTimeout);
        if (box == nullptr) Fail("no message box appeared");
        const std::string text = Utf8(MessageText(box));
        Expect(text == UploadFinishedText, "message box says: " + text);
        const std::string status = Utf8(Text(Control(win::IdStatusLabel1)));
        Expect(status == UploadFinishedText, "the status line says: " + status);
        const HWND onBox = WaitFor(
            [box] {
                HWND focus = FocusedControl();
                return focus != nullptr && GetParent(focus) == box ? focus : nullptr;
            },
            DialogTimeout);
        Expect(onBox != nullptr, "the message box does not have the keyboard");
        PressKey(VK_RETURN);
        Expect(
            WaitFor([box] { return IsWindow(box) ? nullptr : HWND(1); }, DialogTimeout) != nullptr,
            "Enter did not close the message box");
        return i + 2;
    }
    if (step == L"drop-down") {
        Send(win::IdComboBox1, CB_SHOWDROPDOWN, TRUE);
        Expect(Send(win::IdComboBox1, CB_GETDROPPEDSTATE) != 0, "the list did not drop down");
        return i + 1;
    }
    if (step == L"caption-room") {
        const int room = CaptionRoomPixels();
        const UINT dpi = GetDpiForWindow(MainWindow());
        const int wanted = MulDiv(static_cast<int>(number(1)), static_cast<int>(dpi), 96);
        std::printf("caption-room: %d pixels at %u dpi\n", room, dpi);
        Expect(room >= wanted, "the Invert caption ends " + std::to_string(room) +
                                   " pixels before the Restore boot box, wanted " +
                                   std::to_string(wanted));
        return i + 2;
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
