// "Check for firmware…": the releases of the maker's signed feed (its configuration beside the
// program, feed::FeedConfigPath()), the newest marked, and Install, which downloads the chosen
// release's firmware, checks it and hands it to the window's own Upload. The feed and the firmware
// are fetched and checked on a thread of their own; the dialog only shows what came back. Nothing
// reaches the window, and so the adapter, unless every check of the feed and of the firmware held.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef QUORVEL_HAVE_FEED
#include "feed/feed.h"
#include "feed/feed_config.h"
#endif

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace quorvel {

class MessageBoxes;

// A release's firmware once its size and SHA-256 held, with the options the release needs.
struct CheckedFirmware {
    std::string name;  // stands for the firmware in messages: its cached file or its URL
    std::vector<std::uint8_t> bytes;
    bool invert = false;
    bool restoreBoot = false;
};

#ifdef QUORVEL_HAVE_FEED

class FeedDialog : public QDialog {
  public:
    // Hands a checked firmware to the window's Upload; true when the upload started.
    using Installer = std::function<bool(const CheckedFirmware&)>;

    FeedDialog(feed::FeedConfig config, MessageBoxes& messages, Installer install, QWidget* parent);
    ~FeedDialog() override;

    FeedDialog(const FeedDialog&) = delete;
    FeedDialog& operator=(const FeedDialog&) = delete;

    // The list's label (its buddy is the list), the releases (name, version, date, channel,
    // notes), Install, Close, the download's progress and the status line.
    QLabel* ReleasesLabel;
    QTreeWidget* ReleaseList;
    QPushButton* InstallButton;
    QPushButton* CloseButton;
    QProgressBar* DownloadBar;
    QLabel* StatusLabel;

    // Fetches the feed and runs every check on it off the UI thread, then lists its releases.
    void Check();
    // Downloads and checks the selected release's firmware off the UI thread, then installs it.
    void InstallClick();
    // True while a fetch runs.
    bool Busy() const { return worker_.joinable() && !done_; }

  private:
    struct Session;
    // Runs `work` on the worker thread; `then` afterwards on the UI thread.
    void RunOffThread(std::function<void()> work, std::function<void()> then);
    void ShowReleases();
    void Refuse(const std::string& reason);
    void SetStatus(const QString& text);

    feed::FeedConfig config_;
    MessageBoxes& messages_;
    Installer install_;
    std::shared_ptr<Session> session_;
    std::thread worker_;
    std::atomic<bool> done_{true};
};

#endif

}  // namespace quorvel
