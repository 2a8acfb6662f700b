/*
 * Builds and runs the Windows main window: the controls at layout places scaled to the window's
 * DPI, a font chosen for their captions, an adapter list kept current, and an upload driven by
 * timers. WindowProcedure finds the MainWindow through the pointer stored at WM_NCCREATE and hands
 * each message to OnMessage. Upload (the button, Enter in the list, or a dropped file) calls
 * BeginUpload. Timer1 then runs the reset sequence one SequencerStep at a time, and Timer2 polls
 * StatusTick and moves the progress bar. At the result, EnableUploadWhenIdle waits for UploadBusy
 * to clear before enabling Upload and re-listing.
 */
#include "ui/windows_window/main_window.h"

#include <commctrl.h>
#include <dbt.h>
#include <shellapi.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/device_list.h"
#include "i18n/translate.h"
#include "image/flash_image.h"
#include "platform/utf8_text.h"
#include "transfer/bootloader_protocol.h"
#include "ui/desk_facts.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"
#include "ui/upload_sequence.h"
#include "ui/window_facts.h"
#include "ui/windows_window/control_ids.h"
#include "ui/windows_window/dialogs.h"
#include "ui/windows_window/settings.h"
#include "ui/windows_window/window_font.h"
#include "ui/windows_window/window_texts.h"

namespace quorvel::win {

namespace {

using platform::WideFromUtf8;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The window's timers.
constexpr UINT_PTR Timer1Id = 1;  // the reset sequence's steps
constexpr UINT_PTR Timer2Id = 2;  // the status tick
// Polls until the receive thread has ended after a result, then enables Upload again.
constexpr UINT_PTR IdleWatchId = 3;
// Lists the adapters again every AdapterRelistInterval while no upload runs.
constexpr UINT_PTR RelistId = 4;

// Fixed border, system menu and minimise button; no maximise button, no resizing.
constexpr DWORD WindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Layout pixels at `dpi` pixels per inch.
int Scaled(int value, UINT dpi) {
    // MulDiv rounds to the nearest pixel: 97 layout pixels become 121 at 120 dpi (121.25) and 146
    // at 144 dpi (145.5).
    return MulDiv(value, static_cast<int>(dpi), LayoutDotsPerInch);
}

// SWP_NOZORDER keeps the creation order, which sets the tab order and lets each label name the
// control after it.
void Place(HWND control, const LayoutRect& rect, UINT dpi) {
    SetWindowPos(control, nullptr, Scaled(rect.left, dpi), Scaled(rect.top, dpi),
                 Scaled(rect.width, dpi), Scaled(rect.height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND MakeControl(HWND parent, const wchar_t* windowClass, const std::string& text, DWORD style,
                 int id) {
    // Created with zero size, and LayOut places it later. The id goes in as the menu handle, which
    // is how WM_COMMAND and GetDlgItem find the control.
    return CreateWindowExW(0, windowClass, WideFromUtf8(text).c_str(),
                           WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
}

UINT TimerMilliseconds(milliseconds interval) {
    // Intervals below USER_TIMER_MINIMUM are raised to it, so a 0 or 5 ms interval becomes 10.
    return static_cast<UINT>(interval.count() < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM
                                                                   : interval.count());
}

bool Checked(HWND box) {
    // Returns false, without sending, once `box` is no longer a window.
    return IsWindow(box) && SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// A child window's place in its parent's client area.
RECT ChildPlace(HWND control) {
    RECT rect{};
    GetWindowRect(control, &rect);
    // The RECT's two corners are converted as two POINTs from screen to the parent's client
    // coordinates.
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

std::wstring WindowText(HWND window) {
    // One extra character leaves room for the terminator GetWindowTextW writes; the string is then
    // cut to the count it copied.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace

// The order matters: the window must exist before its controls, the controls before LayOut sizes
// them, and the driver loads only once the window can show its failure. With no driver the
// constructor returns before listing adapters or registering notices. DriverLoaded is then false
// and main ends without showing the window.
MainWindow::MainWindow(HINSTANCE instance, const BackendChoice& backend) {
    // The icon is loaded in two sizes, large and small, for the window class; both are destroyed
    // in the destructor.
    iconLarge_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IdProgramIcon),
                                               IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                               GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    iconSmall_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IdProgramIcon),
                                               IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &MainWindow::WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = iconLarge_;
    windowClass.hIconSm = iconSmall_;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // A system colour index plus one is read as that colour's brush, as window classes require.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = MainWindowClass;
    RegisterClassExW(&windowClass);

    // `this` goes through lpCreateParams so WindowProcedure can bind the window to this object
    // before CreateWindowExW returns.
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, MainWindowClass,
                              WideFromUtf8(Tr(ProgramTitle)).c_str(), WindowStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              instance, this);
    if (window_ == nullptr) throw std::runtime_error(Tr("Can't create the window"));
    CreateControls();
    LayOut(GetDpiForWindow(window_));
    lastFolder_ = LoadLastFolder();

    const BackendLoad load = LoadBackend(backend);
    driverLoaded_ = load.ok;
    if (!driverLoaded_) {
        Show(FailureShown(DriverLoadFailure(backend, load)));
        return;
    }
    FillAdapterList();

    // Adapters plugged in or out: the system's notices, and a re-listing tick for adapters that
    // send none.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // With DEVICE_NOTIFY_ALL_INTERFACE_CLASSES the filter's class is ignored, so arrivals and
    // removals of any device interface come as WM_DEVICECHANGE.
    deviceNotice_ = RegisterDeviceNotificationW(
        window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    SetTimer(window_, RelistId, TimerMilliseconds(AdapterRelistInterval), nullptr);
    // Dropped files arrive as WM_DROPFILES and go to FilesDropped.
    DragAcceptFiles(window_, TRUE);
}

MainWindow::~MainWindow() {
    // A running upload stops before the window and its controls go.
    if (UploadBusy()) AbortUpload();
    if (deviceNotice_ != nullptr) UnregisterDeviceNotification(deviceNotice_);
    // WM_CLOSE may already have destroyed the window, in which case WM_NCDESTROY set window_ to
    // null.
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    // The font is deleted only after the controls that use it are destroyed.
    if (font_ != nullptr) DeleteObject(font_);
    if (iconLarge_ != nullptr) DestroyIcon(iconLarge_);
    if (iconSmall_ != nullptr) DestroyIcon(iconSmall_);
}

void MainWindow::CreateControls() {
    // Created in tab order; each label just before the control it names.
    button2_ = MakeControl(window_, WC_BUTTONW, MnemonicCaption(Tr(UploadCaption)),
                           WS_TABSTOP | BS_PUSHBUTTON, IdButton2);
    label1_ = MakeControl(window_, WC_STATICW, Tr(AdapterLabelCaption), SS_LEFT, IdLabel1);
    comboBox1_ = MakeControl(window_, WC_COMBOBOXW, "",
                             WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, IdComboBox1);
    // SS_NOPREFIX shows any '&' in status texts as typed, and SS_ENDELLIPSIS cuts a text too long
    // for the line with an ellipsis.
    statusLabel1_ = MakeControl(window_, WC_STATICW, Tr(StatusIdleText),
                                SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, IdStatusLabel1);
    progressBar1_ = MakeControl(window_, PROGRESS_CLASSW, "", 0, IdProgressBar1);
    button1_ = MakeControl(window_, WC_BUTTONW, MnemonicCaption(Tr(AboutCaption)),
                           WS_TABSTOP | BS_PUSHBUTTON, IdButton1);
    checkBox1_ = MakeControl(window_, WC_BUTTONW, MnemonicCaption(Tr(InvertCaption)),
                             WS_TABSTOP | BS_AUTOCHECKBOX, IdCheckBox1);
    checkBox2_ = MakeControl(window_, WC_BUTTONW, MnemonicCaption(Tr(RestoreBootCaption)),
                             WS_TABSTOP | BS_AUTOCHECKBOX, IdCheckBox2);

    // The dropped-down list shows AdapterListVisibleEntries entries before it scrolls.
    SendMessageW(comboBox1_, CB_SETMINVISIBLE, AdapterListVisibleEntries, 0);
    SetWindowTextW(comboBox1_, WideFromUtf8(Tr(NoAdapterText)).c_str());
    // This range holds until a transfer starts and Timer1Timer sets it to UploadSize.
    SendMessageW(progressBar1_, PBM_SETRANGE32, 0, ProgressBarStartMaximum);
    SendMessageW(progressBar1_, PBM_SETPOS, 0, 0);
}

// Runs at creation and on each WM_DPICHANGED. Every control is first put back at its scaled layout
// place, so widening from an earlier call never adds up.
void MainWindow::LayOut(UINT dpi) {
    Place(button2_, LayoutButton2, dpi);
    Place(comboBox1_, LayoutComboBox1, dpi);
    Place(progressBar1_, LayoutProgressBar1, dpi);
    Place(button1_, LayoutButton1, dpi);
    Place(checkBox1_, LayoutCheckBox1, dpi);
    Place(checkBox2_, LayoutCheckBox2, dpi);
    Place(label1_, LayoutAdapterLabel, dpi);
    Place(statusLabel1_, LayoutStatusLabel, dpi);

    // The list's field is measured with the text it shows while empty.
    using Kind = CaptionedControl::Kind;
    // The status line with the longest text an upload that goes well puts there.
    const char* longestStatus = "";
    // Picks the translation with the most UTF-8 bytes, not the one with the greatest drawn width.
    for (const char* english : StatusStepTexts) {
        if (std::string_view(Tr(english)).size() > std::string_view(longestStatus).size())
            longestStatus = Tr(english);
    }
    const CaptionedControl upload{button2_, Kind::Button, Tr(UploadCaption)};
    const CaptionedControl list{comboBox1_, Kind::ComboBox, Tr(NoAdapterText)};
    const CaptionedControl about{button1_, Kind::Button, Tr(AboutCaption)};
    const CaptionedControl invert{checkBox1_, Kind::CheckBox, Tr(InvertCaption)};
    const CaptionedControl restore{checkBox2_, Kind::CheckBox, Tr(RestoreBootCaption)};
    const CaptionedControl label{label1_, Kind::Label, Tr(AdapterLabelCaption)};
    const CaptionedControl status{statusLabel1_, Kind::Label, longestStatus};
    const HFONT font = MakeWindowFont(dpi, {upload, list, about, invert, restore, label, status});
    for (HWND control : {button2_, label1_, comboBox1_, statusLabel1_, progressBar1_, button1_,
                         checkBox1_, checkBox2_}) {
        // Sent to each control, the progress bar included; TRUE makes each one redraw at once.
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    // The old font is deleted only after every control has taken the new one.
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;

    // Captions that still lack room at the font chosen widen their control, which pushes the
    // rest of its row to the right (the list's label goes with the list); the window takes the
    // widest row. With room enough the layout stays as drawn.
    struct Item {
        const CaptionedControl& control;
        // The control drawn above this one (the list's label), which shifts and widens along with
        // it; null where there is none.
        const CaptionedControl* above;
    };
    const std::vector<std::vector<Item>> rows = {
        {{upload, nullptr}, {list, &label}},
        {{invert, nullptr}, {restore, nullptr}, {about, nullptr}},
        {{status, nullptr}},
    };
    int widest = 0;
    for (const std::vector<Item>& row : rows) {
        int shift = 0;
        for (const Item& item : row) {
            // Both controls take the larger lack. For example, Upload lacks 6 pixels, the list
            // none and its label 4: Upload widens by 6, the list and label move right 6 and widen
            // by 4, the row's shift is 10, and the window grows by 10.
            int grow = CaptionLack(font, dpi, item.control);
            if (item.above != nullptr) grow = std::max(grow, CaptionLack(font, dpi, *item.above));
            for (const CaptionedControl* c : {&item.control, item.above}) {
                // Controls that neither move nor grow keep their layout place untouched.
                if (c == nullptr || (shift == 0 && grow == 0)) continue;
                // The place is read back from the window, so the shift is added to the place Place
                // just gave it.
                RECT place = ChildPlace(c->control);
                SetWindowPos(c->control, nullptr, place.left + shift, place.top,
                             place.right - place.left + grow, place.bottom - place.top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            }
            shift += grow;
        }
        widest = std::max(widest, shift);
    }

    // The client size is the scaled layout's plus the widest row's growth;
    // AdjustWindowRectExForDpi turns it into the outer size for this style and DPI.
    RECT frame{0, 0, Scaled(LayoutWindowPlace.width, dpi) + widest,
               Scaled(LayoutWindowPlace.height, dpi)};
    AdjustWindowRectExForDpi(&frame, WindowStyle, FALSE, WS_EX_CONTROLPARENT, dpi);
    SetWindowPos(window_, nullptr, Scaled(LayoutWindowPlace.left, dpi),
                 Scaled(LayoutWindowPlace.top, dpi), frame.right - frame.left,
                 frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::FillAdapterList() {
    // This is the first listing; shown_ keeps the list as last shown, and later listings compare
    // against it.
    shown_ = FirstAdapterList(ListAdapters());
    ShowAdapterList(shown_);
}

void MainWindow::ShowAdapterList(const AdapterListView& view) {
    SendMessageW(comboBox1_, CB_RESETCONTENT, 0, 0);
    for (const ListedAdapter& adapter : view.entries) {
        const std::wstring description = WideFromUtf8(adapter.description);
        SendMessageW(comboBox1_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(description.c_str()));
    }
    // With no selection, the field reads NoAdapterText when the list is empty and stays blank when
    // it has entries.
    if (view.selected >= 0) {
        SendMessageW(comboBox1_, CB_SETCURSEL, static_cast<WPARAM>(view.selected), 0);
    } else {
        SetWindowTextW(comboBox1_,
                       view.entries.empty() ? WideFromUtf8(Tr(NoAdapterText)).c_str() : L"");
    }
}

void MainWindow::AdaptersMayHaveChanged() {
    // follower_ decides whether to list now from whether an upload runs; UploadEnded asks it again
    // once the upload ends.
    if (follower_.Notice(UploadBusy())) RelistAdapters();
}

void MainWindow::RelistAdapters() {
    // The operator is choosing in the open list: the next notice or tick lists again.
    if (SendMessageW(comboBox1_, CB_GETDROPPEDSTATE, 0, 0) != 0) return;
    AdapterListView current = shown_;
    current.selected = SelectedAdapterIndex();
    const AdapterListView next = FollowAdapters(current, ListAdapters());
    // The list is redrawn only on change, so an unchanged list keeps the field's text and
    // selection; shown_ takes `next` either way.
    if (next != current) ShowAdapterList(next);
    shown_ = next;
}

// The list is editable (CBS_DROPDOWN), so an entry counts as selected only while the field still
// shows its exact text. If "Adapter A" is selected but the field has been edited to "Adapter", the
// result is -1.
int MainWindow::SelectedAdapterIndex() const {
    const LRESULT index = SendMessageW(comboBox1_, CB_GETCURSEL, 0, 0);
    if (index < 0) return -1;
    const LRESULT length = SendMessageW(comboBox1_, CB_GETLBTEXTLEN, index, 0);
    if (length < 0) return -1;
    std::wstring entry(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(comboBox1_, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(entry.data()));
    entry.resize(static_cast<std::size_t>(length));
    if (WindowText(comboBox1_) != entry) return -1;
    return static_cast<int>(index);
}

void MainWindow::Show(const std::string& text) {
    ShowMessage(window_, text);
}

// `english` is translated here. `result` marks an upload's outcome, which is also raised as an
// alert for screen readers.
void MainWindow::SetStatus(const char* english, bool result) {
    SetWindowTextW(statusLabel1_, WideFromUtf8(Tr(english)).c_str());
    // The label's text is its name and the progress bar's, which it names.
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, statusLabel1_, OBJID_CLIENT, CHILDID_SELF);
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, progressBar1_, OBJID_CLIENT, CHILDID_SELF);
    if (result) NotifyWinEvent(EVENT_SYSTEM_ALERT, statusLabel1_, OBJID_CLIENT, CHILDID_SELF);
}

template <class Body>
void MainWindow::Guarded(Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        Show(e.what());
    } catch (...) {
        Show({});
    }
}

void MainWindow::Button2Click() {
    Guarded([this] {
        // Nothing happens during an upload, and a cancelled dialog changes nothing either.
        if (UploadBusy()) return;
        const std::optional<std::string> name = AskHexFileName(window_, lastFolder_);
        if (!name) return;
        // The folder is remembered and saved as soon as a file is chosen, whether or not the
        // upload then starts.
        lastFolder_ = FolderOf(*name);
        SaveLastFolder(lastFolder_);
        UploadFile(*name);
    });
}

void MainWindow::FilesDropped(HDROP drop) {
    std::wstring first;
    // 0xFFFFFFFF asks for the number of files; only the first one is used.
    if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) > 0) {
        first.resize(DragQueryFileW(drop, 0, nullptr, 0) + 1);
        first.resize(DragQueryFileW(drop, 0, first.data(), static_cast<UINT>(first.size())));
    }
    // DragFinish runs before any return, so the drop's memory is freed even when the drop is
    // ignored.
    DragFinish(drop);
    // While an upload runs (Upload disabled) a drop has no effect at all.
    if (first.empty() || UploadBusy() || !IsWindowEnabled(button2_)) return;
    Guarded([this, &first] { UploadFile(platform::Utf8FromWide(first)); });
}

void MainWindow::UploadFile(const std::string& path) {
    // The list may be up to one interval old: the adapter opened is the selected one as the
    // driver lists it now, by its serial number.
    AdapterListView current = shown_;
    // The field may have been edited since the last listing, in which case SelectedAdapterIndex
    // gives -1.
    current.selected = SelectedAdapterIndex();
    const AdapterToOpen chosen = ChooseAdapterToOpen(current);
    if (chosen.view != current) ShowAdapterList(chosen.view);
    shown_ = chosen.view;
    const HWND invertBox = checkBox1_;
    // Restore boot is read once, here. The invert callback reads Invert DTR RTS whenever the
    // sequence calls it, with the box's state at that moment.
    const UploadCommandResult result = BeginUpload(path, chosen.index, Checked(checkBox2_),
                                                   [invertBox] { return Checked(invertBox); });
    switch (result.outcome) {
        case UploadOutcome::Started:
            // Upload stays disabled until EnableUploadWhenIdle finds the upload over.
            EnableWindow(button2_, FALSE);
            SetStatus(StatusResettingText);
            ArmTimer1(result.firstStep);
            break;
        case UploadOutcome::OpenFailed:
            Show(FailureShown(OpenFailure()));
            break;
        case UploadOutcome::SelectDevice:
        case UploadOutcome::HexError:
            // These outcomes carry an English message, which is translated for the box.
            Show(Tr(result.message.c_str()));
            break;
        case UploadOutcome::Busy:
            break;
    }
}

void MainWindow::ArmTimer1(milliseconds interval) {
    // The due time lets Timer1Timer recognise a tick that comes early; SetTimer with the same id
    // replaces a running timer.
    timer1Due_ = steady_clock::now() + interval;
    SetTimer(window_, Timer1Id, TimerMilliseconds(interval), nullptr);
}

void MainWindow::StopTimer(UINT_PTR id) {
    KillTimer(window_, id);
    if (id == Timer2Id) timer2Running_ = false;
}

void MainWindow::Timer1Timer() {
    // `failed` stays true only if an exception leaves the body before SequencerStep returns: its
    // box shows, then AbandonUpload stops the run. An exception thrown later, in SetStatus for
    // instance, shows its box without abandoning the upload.
    bool failed = true;
    Guarded([this, &failed] {
        const steady_clock::time_point now = steady_clock::now();
        if (now < timer1Due_) {
            // A tick ahead of its time: wait out the rest of the interval.
            SetTimer(window_, Timer1Id,
                     TimerMilliseconds(std::chrono::ceil<milliseconds>(timer1Due_ - now)), nullptr);
            failed = false;
            return;
        }
        // Timer1 works as one-shot: it is stopped before each step and armed again only when the
        // step asks for another.
        StopTimer(Timer1Id);
        const SequenceStepResult step = SequencerStep();
        failed = false;
        if (step.again) ArmTimer1(step.next);
        if (step.transferStarted) {
            // From here the bar counts in UploadSize units instead of ProgressBarStartMaximum.
            SendMessageW(progressBar1_, PBM_SETRANGE32, 0, static_cast<LPARAM>(UploadSize));
            SendMessageW(progressBar1_, PBM_SETPOS, 0, 0);
            SetStatus(StatusSendingText);
            // Reply ticks are counted from this moment on the steady clock.
            ticksCounted_ = steady_clock::now();
            timer2Running_ = true;
            SetTimer(window_, Timer2Id, TimerMilliseconds(ReplyTick), nullptr);
        }
        if (step.startFailed) {
            SetStatus(step.message.c_str(), true);
            Show(Tr(step.message.c_str()));
            // Upload comes back only once UploadBusy clears.
            EnableUploadWhenIdle();
        }
    });
    if (failed) AbandonUpload();
}

void MainWindow::Timer2Timer() {
    // A window timer fires no more often than every 10 ms, on many systems every 15.6 ms: the
    // reply waits count ReplyTick of steady time each, however often the timer comes.
    if (!timer2Running_) return;
    bool failed = true;
    Guarded([this, &failed] {
        const steady_clock::time_point now = steady_clock::now();
        // This counts whole ReplyTicks since the last counted one; the remainder carries over,
        // because ticksCounted_ advances by whole ticks. If ReplyTick were 10 ms and 31 ms had
        // passed, StatusTick would run three times and 1 ms would wait for the next tick.
        const auto due = (now - ticksCounted_) / ReplyTick;
        failed = false;
        for (auto i = decltype(due){0}; i < due; ++i) {
            ticksCounted_ += ReplyTick;
            // Only an exception from StatusTick abandons the upload; one thrown by the box or the
            // status line only shows.
            failed = true;
            const StatusTickResult tick = StatusTick();
            failed = false;
            SendMessageW(progressBar1_, PBM_SETPOS, static_cast<WPARAM>(tick.progress), 0);
            if (tick.status == UploadStatus::Running) continue;
            // At a result the timer stops, and any further due ticks are dropped.
            StopTimer(Timer2Id);
            SetStatus(tick.message.c_str(), true);
            Show(InMessageBox({Tr(tick.message.c_str()), tick.reason}));
            EnableUploadWhenIdle();
            return;
        }
    });
    if (failed) AbandonUpload();
}

void MainWindow::Button1Click() {
    Guarded([this] { ShowAbout(window_); });
}

void MainWindow::EnableUploadWhenIdle() {
    // While the upload is still busy, IdleWatch calls back here every ReplyTick; SetTimer with the
    // same id just restarts it.
    if (UploadBusy()) {
        SetTimer(window_, IdleWatchId, TimerMilliseconds(ReplyTick), nullptr);
        return;
    }
    KillTimer(window_, IdleWatchId);
    EnableWindow(button2_, TRUE);
    UploadEnded();
}

void MainWindow::UploadEnded() {
    // What changed among the adapters while the upload ran shows now.
    if (follower_.UploadEnded()) Guarded([this] { RelistAdapters(); });
}

bool MainWindow::TakeListEnter(const MSG& message) {
    if (message.message != WM_KEYDOWN || message.wParam != VK_RETURN) return false;
    // The list's edit field is a child of the combo box, so Enter pressed there counts too.
    if (message.hwnd != comboBox1_ && !IsChild(comboBox1_, message.hwnd)) return false;
    // Enter in the open list picks the entry; in the closed list it is Upload's.
    if (SendMessageW(comboBox1_, CB_GETDROPPEDSTATE, 0, 0) != 0) return false;
    // Returns true even with Upload disabled, so Enter during an upload is swallowed rather than
    // passed to the dialog manager.
    if (IsWindowEnabled(button2_)) Button2Click();
    return true;
}

// Both timers stop first so no tick re-enters the sequence while it aborts; EnableUploadWhenIdle
// then waits for it to finish.
void MainWindow::AbandonUpload() {
    // A step of the run failed in a way the sequence cannot report: stop it and free the window.
    StopTimer(Timer1Id);
    StopTimer(Timer2Id);
    Guarded([] { AbortUpload(); });
    EnableUploadWhenIdle();
}

LRESULT CALLBACK MainWindow::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    // WM_NCCREATE is the first message that carries lpCreateParams, and messages before it go to
    // DefWindowProcW below. window_ is set here because handlers may run before CreateWindowExW
    // returns.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* self = static_cast<MainWindow*>(create->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return self->OnMessage(message, wParam, lParam);
}

LRESULT MainWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            // Only clicks are handled; other notifications from the list or the check boxes are
            // ignored.
            if (HIWORD(wParam) == BN_CLICKED) {
                if (LOWORD(wParam) == IdButton2) Button2Click();
                if (LOWORD(wParam) == IdButton1) Button1Click();
            }
            return 0;
        case WM_TIMER:
            if (wParam == Timer1Id) Timer1Timer();
            if (wParam == Timer2Id) Timer2Timer();
            if (wParam == IdleWatchId) EnableUploadWhenIdle();
            if (wParam == RelistId) Guarded([this] { AdaptersMayHaveChanged(); });
            return 0;
        case WM_DEVICECHANGE:
            if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE ||
                wParam == DBT_DEVNODES_CHANGED) {
                Guarded([this] { AdaptersMayHaveChanged(); });
            }
            // Returning TRUE grants any device-change request the system asks about.
            return TRUE;
        case WM_ACTIVATE:
            // The keyboard stays with the control that had it; at first it starts on Upload.
            if (LOWORD(wParam) == WA_INACTIVE) {
                const HWND focus = GetFocus();
                if (focus != nullptr && IsChild(window_, focus)) lastFocus_ = focus;
            } else {
                // A saved control that no longer exists falls back to Upload.
                SetFocus(lastFocus_ != nullptr && IsWindow(lastFocus_) ? lastFocus_ : button2_);
            }
            return 0;
        // If LOWORD(lParam) is nonzero, wParam is the control to focus; otherwise a nonzero wParam
        // means the previous tab item and zero the next.
        case WM_NEXTDLGCTL: {
            // The dialog manager's move of the keyboard, as a dialog does it: a label's mnemonic
            // (Alt+D) sets the focus on the label, then on the control after it.
            const HWND target = LOWORD(lParam) != 0
                                    ? reinterpret_cast<HWND>(wParam)
                                    : GetNextDlgTabItem(window_, GetFocus(), wParam != 0);
            if (target != nullptr) SetFocus(target);
            return 0;
        }
        case WM_CTLCOLORSTATIC:
            // The labels in the system's colours, high contrast included, never colours of ours.
            SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNTEXT));
            SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
            // The returned brush paints the label's background; system colour brushes need no
            // deleting.
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        case WM_SYSCOLORCHANGE:
            // The common controls take the new colours (high contrast on or off) from their parent.
            for (HWND control : {progressBar1_, comboBox1_}) {
                SendMessageW(control, WM_SYSCOLORCHANGE, wParam, lParam);
            }
            InvalidateRect(window_, nullptr, TRUE);
            return 0;
        case WM_DROPFILES:
            FilesDropped(reinterpret_cast<HDROP>(wParam));
            return 0;
        case WM_DPICHANGED: {
            // The new DPI is in HIWORD(wParam). LayOut has already set the size for it, so only
            // the suggested position is taken.
            LayOut(HIWORD(wParam));
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0,
                         SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
            return 0;
        }
        case WM_CLOSE:
            // Closing during an upload stops it first and leaves the lines as a finished
            // transfer does.
            if (UploadBusy()) {
                StopTimer(Timer1Id);
                StopTimer(Timer2Id);
                Guarded([] { AbortUpload(); });
            }
            DestroyWindow(window_);
            return 0;
        case WM_DESTROY:
            // Ends the GetMessageW loop in main.
            PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY: {
            const HWND window = window_;
            // WM_NCDESTROY is the last message. Clearing the pointer sends any later message
            // straight to DefWindowProcW, and a null window_ tells the destructor the window is
            // gone.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            window_ = nullptr;
            return DefWindowProcW(window, message, wParam, lParam);
        }
        default:
            break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace quorvel::win
