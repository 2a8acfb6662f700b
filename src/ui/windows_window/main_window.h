// The Windows window: the adapter list, the Upload command, the two reset options, the progress
// bar and the About command, with the two window timers that drive the window-free upload
// sequence. Plain Win32 and common controls.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "adapter/backend_choice.h"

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
    // False when the driver library (or the chosen way to the adapters) could not be loaded.
    bool DriverLoaded() const { return driverLoaded_; }

  private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    void LayOut(UINT dpi);
    void FillAdapterList();
    // The selected entry's index, or -1 when none is selected or the field's text is not the
    // selected entry's text.
    int SelectedAdapterIndex() const;

    // The Upload command.
    void Button2Click();
    // One step of the reset sequence.
    void Timer1Timer();
    // The status ticks that are due: one per ReplyTick of steady time since the last.
    void Timer2Timer();
    // The About command.
    void Button1Click();

    void ArmTimer1(std::chrono::milliseconds interval);
    void StopTimer(UINT_PTR id);
    void EnableUploadWhenIdle();
    void AbandonUpload();
    void Show(const std::string& text);
    template <class Body>
    void Guarded(Body&& body);

    HWND window_ = nullptr;
    HWND button2_ = nullptr;
    HWND comboBox1_ = nullptr;
    HWND progressBar1_ = nullptr;
    HWND button1_ = nullptr;
    HWND checkBox1_ = nullptr;
    HWND checkBox2_ = nullptr;
    HFONT font_ = nullptr;
    HICON iconLarge_ = nullptr;
    HICON iconSmall_ = nullptr;
    bool driverLoaded_ = false;
    bool timer2Running_ = false;
    // When Timer1's current interval ends; an early tick re-arms for the rest.
    std::chrono::steady_clock::time_point timer1Due_;
    // The steady time up to which status ticks have been counted.
    std::chrono::steady_clock::time_point ticksCounted_;
    // The folder of the last file chosen, where the next file dialog starts (UTF-8).
    std::string lastFolder_;
};

}  // namespace quorvel::win
