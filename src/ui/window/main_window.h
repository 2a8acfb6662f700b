// The program's one window: the adapter list, the Upload command, the two reset options, the
// progress bar and the About command, with the two timers that run an upload.
#pragma once

#include <QWidget>
#include <chrono>
#include <memory>
#include <string>

#include "adapter/backend_choice.h"
#include "ui/window/message_boxes.h"
#include "ui/window/open_dialog.h"
#include "ui/window_facts.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QProgressBar;
class QPushButton;
class QTimer;

namespace quorvel {

class TForm1 : public QWidget {
  public:
    // Builds the window, loads the driver library (`driverPath`, or the platform's driver by its
    // bare name when empty) and lists the attached adapters. Messages go to `messages`, or to
    // modal message boxes when null. Without the driver it says so and leaves the list empty;
    // DriverLoaded() then tells the caller to end the program.
    explicit TForm1(const std::string& driverPath = {},
                    std::shared_ptr<MessageBoxes> messages = nullptr, QWidget* owner = nullptr);
    // The same, reaching the adapters the way `backend` chooses (FTDI's library or the serial
    // ports). Without the chosen way it says why and DriverLoaded() is false.
    TForm1(const BackendChoice& backend, std::shared_ptr<MessageBoxes> messages,
           QWidget* owner = nullptr);
    ~TForm1() override;

    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    QPushButton* Button2;
    QTimer* Timer1;
    QTimer* Timer2;
    QComboBox* ComboBox1;
    QProgressBar* ProgressBar1;
    std::unique_ptr<FileNameSource> OpenDialog1;
    QPushButton* Button1;
    QCheckBox* CheckBox1;
    QCheckBox* CheckBox2;

    // The Upload command.
    void Button2Click();
    // One step of the reset sequence.
    void Timer1Timer();
    // The status tick while a transfer runs.
    void Timer2Timer();
    // The About command.
    void Button1Click();

    // The adapter the list names: the selected entry's index, or -1 when no entry is selected
    // or the field's text no longer is the selected entry's text.
    int SelectedAdapterIndex() const;

    // False when the driver library could not be loaded.
    bool DriverLoaded() const { return driverLoaded_; }

    // Where the window's messages go.
    MessageBoxes& Messages() { return *messages_; }

  protected:
    // Closing during an upload stops it first and leaves the lines as a finished transfer does.
    void closeEvent(QCloseEvent* event) override;

  private:
    void CreateControls();
    void FillAdapterList();
    void ArmTimer1(std::chrono::milliseconds interval);
    void EnableUploadWhenIdle();
    void AbandonUpload();
    template <class Body>
    void Guarded(Body&& body);

    std::shared_ptr<MessageBoxes> messages_;
    // Polls until the receive thread has ended after a result, then enables Upload again.
    QTimer* idleWatch_;
    // When Timer1's current interval ends; an early tick re-arms for the rest.
    std::chrono::steady_clock::time_point timer1Due_;
    bool driverLoaded_ = false;
};

// The one window, set while it exists.
extern TForm1* Form1;

}  // namespace quorvel
