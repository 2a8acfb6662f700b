// The Windows window: the adapter list, the Upload command, the two reset options, the progress
// bar and the About command, with the two window timers that drive the window-free upload
// sequence. Plain Win32 and common controls.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "adapter/backend_choice.h"
#include "ui/adapter_list.h"

namespace quorvel::win {

class MainWindow {
  public:
    // Registers the window class, creates the window and its controls (not yet shown), loads
    // the way to the adapters that `backend` chooses and lists the adapters. Without the driver
    // it says so in a message box and DriverLoaded() is false.
    MainWindow(HINSTANCE instance, const BackendChoice& backend);
    ~MainWindow();

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    HWND Handle() const { return window_; }
    // Enter on the adapter list starts Upload; true when `message` was that key and is done.
    bool TakeListEnter(const MSG& message);
    // False when the driver library (or the chosen way to the adapters) could not be loaded.
    bool DriverLoaded() const { return driverLoaded_; }

  private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    void LayOut(UINT dpi);
    void FillAdapterList();
    // Shows `view` in the adapter list: its entries, and its selection or, without one,
    // NoAdapterText when it is empty.
    void ShowAdapterList(const AdapterListView& view);
    // Adapters may have come or gone: lists them again now, or after the running upload.
    void AdaptersMayHaveChanged();
    void RelistAdapters();
    // The selected entry's index, or -1 when none is selected or the field's text is not the
    // selected entry's text.
    int SelectedAdapterIndex() const;

    // The Upload command.
    void Button2Click();
    // Upload with the file `path` (UTF-8), chosen in the dialog or dropped on the window.
    void UploadFile(const std::string& path);
    // Files dropped on the window: the first is uploaded as if chosen; refused during an upload.
    void FilesDropped(HDROP drop);
    // One step of the reset sequence.
    void Timer1Timer();
    // The status ticks that are due: one per ReplyTick of steady time since the last.
    void Timer2Timer();
    // The About command.
    void Button1Click();

    void ArmTimer1(std::chrono::milliseconds interval);
    void StopTimer(UINT_PTR id);
    void EnableUploadWhenIdle();
    void UploadEnded();
    void AbandonUpload();
    void Show(const std::string& text);
    // Puts `english` (in the chosen language) on the status line and tells screen readers; a
    // result is also an alert, as a message box is.
    void SetStatus(const char* english, bool result = false);
    template <class Body>
    void Guarded(Body&& body);

    HWND window_ = nullptr;
    HWND button2_ = nullptr;
    HWND comboBox1_ = nullptr;
    HWND progressBar1_ = nullptr;
    HWND button1_ = nullptr;
    HWND checkBox1_ = nullptr;
    HWND checkBox2_ = nullptr;
    HWND label1_ = nullptr;
    HWND statusLabel1_ = nullptr;
    // The control that had the keyboard when the window was last left, given it back on return.
    HWND lastFocus_ = nullptr;
    HFONT font_ = nullptr;
    HICON iconLarge_ = nullptr;
    HICON iconSmall_ = nullptr;
    HDEVNOTIFY deviceNotice_ = nullptr;
    bool driverLoaded_ = false;
    // What the adapter list shows, and when to list the adapters again.
    AdapterListView shown_;
    AdapterListFollower follower_;
    bool timer2Running_ = false;
    // When Timer1's current interval ends; an early tick re-arms for the rest.
    std::chrono::steady_clock::time_point timer1Due_;
    // The steady time up to which status ticks have been counted.
    std::chrono::steady_clock::time_point ticksCounted_;
    // The folder of the last file chosen, where the next file dialog starts (UTF-8).
    std::string lastFolder_;
};

}  // namespace quorvel::win
