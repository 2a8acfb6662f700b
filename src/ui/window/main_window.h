// The program's one window: the adapter list, the Upload command, the two reset options, the
// progress bar and the About command, with the two timers that run an upload. The list follows
// the adapters while no upload runs; a HEX file dropped on the window is uploaded as if chosen
// in Upload's file dialog.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapter/backend_choice.h"
#include "ui/adapter_list.h"
#include "ui/upload_sequence.h"
#include "ui/window/feed_dialog.h"
#include "ui/window/message_boxes.h"
#include "ui/window/open_dialog.h"
#include "ui/window_facts.h"

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace quorvel {

// Where the window takes the texts it shows: the English text in, the text shown out.
using WindowTextSource = std::function<std::string(const char* english)>;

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
    // The adapter list's label (its buddy is the list) and the status line, which says each step
    // of an upload and its result, for the eye and for screen readers.
    QLabel* Label1;
    QLabel* StatusLabel1;
    // "Check for firmware…": made only when the maker's feed configuration exists (null
    // otherwise), and the dialog it opens while that is open.
    QPushButton* Button3 = nullptr;
    QPointer<QDialog> FeedDialog1;

    // Shows every text of the window from `texts` (Tr, the catalog of the chosen language, when
    // the window is made) and fits the window's font to the captions again.
    void ShowTexts(WindowTextSource texts);
    // The text shown for `english`, from the window's text source.
    QString Text(const char* english) const;

    // The Upload command.
    void Button2Click();
    // The Upload command once its file is known (from the dialog or a drop): the same checks
    // and results. Does nothing while an upload runs.
    void UploadFile(const QString& name);
    // One step of the reset sequence.
    void Timer1Timer();
    // The status tick while a transfer runs.
    void Timer2Timer();
    // The About command.
    void Button1Click();
    // "Check for firmware…": opens the feed's dialog, which checks the feed at once.
    void Button3Click();
    // Install from the feed's dialog: the checked firmware goes through the same Upload as a
    // chosen file, with the release's Invert and Restore boot. True when the upload started.
    bool UploadRelease(const CheckedFirmware& firmware);

    // The adapter the list names: the selected entry's index, or -1 when no entry is selected
    // or the field's text no longer is the selected entry's text.
    int SelectedAdapterIndex() const;

    // False when the driver library could not be loaded.
    bool DriverLoaded() const { return driverLoaded_; }

    // Where the window's messages go.
    MessageBoxes& Messages() { return *messages_; }

    // Lists the adapters again now and shows them, when no upload runs (the idle tick does this
    // every AdapterRelistInterval); during an upload it waits for the upload's end.
    void FollowAdapterList();

  protected:
    // Closing during an upload stops it first and leaves the lines as a finished transfer does.
    void closeEvent(QCloseEvent* event) override;
    // Enter in the adapter list's field starts Upload while Upload is enabled.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // One local file dragged over the window is taken while Upload is enabled; refused otherwise.
    void dragEnterEvent(QDragEnterEvent* event) override;
    // The dropped file goes to UploadFile, after the drop has ended; refused during an upload.
    void dropEvent(QDropEvent* event) override;

  private:
    void CreateControls();
    // Makes Button3 when the maker's feed configuration exists.
    void CreateFeedButton(double scale);
    // Upload once the adapter to open is known: `begin` reads the firmware and opens it.
    bool StartUpload(const std::function<UploadCommandResult(std::int32_t index)>& begin);
    void FillAdapterList();
    void ShowAdapterList();
    void ListAdaptersAgain();
    // True while a drop may start an upload: the driver loaded and Upload enabled.
    bool DropAllowed() const;
    void ArmTimer1(std::chrono::milliseconds interval);
    void EnableUploadWhenIdle();
    void AbandonUpload();
    // Puts `text` on the status line; `result` also alerts screen readers, as a message box does.
    void SetStatus(const char* english, bool result = false);
    // The font that lets every caption fit, for the texts shown now.
    void FitFont();
    // Controls whose captions still lack room at the smallest font grow to the right, with the
    // rest of their row and the window; with room enough the layout stays as drawn.
    void WidenToCaptions();
    template <class Body>
    void Guarded(Body&& body);

    std::shared_ptr<MessageBoxes> messages_;
    // Polls until the receive thread has ended after a result, then enables Upload again.
    QTimer* idleWatch_;
    // Lists the adapters again while idle.
    QTimer* relistTimer_;
    // What the adapter list shows, and when to list again.
    AdapterListView adapters_;
    AdapterListFollower follower_;
    // When Timer1's current interval ends; an early tick re-arms for the rest.
    std::chrono::steady_clock::time_point timer1Due_;
    bool driverLoaded_ = false;
    WindowTextSource texts_;
    // The English text the status line shows now.
    std::string status_;
#ifdef QUORVEL_HAVE_FEED
    // The maker's feed configuration, when it exists; its unusable file's reason otherwise.
    std::optional<feed::FeedConfig> feedConfig_;
    std::string feedConfigError_;
#endif
};

// The one window, set while it exists.
extern TForm1* Form1;

}  // namespace quorvel
