/*
 * Lists the releases of a signed firmware feed and hands the checked firmware of the chosen
 * release to an installer callback. Check and InstallClick each run one Session method, OpenFeed
 * or TakeFirmware, on a worker thread through RunOffThread. A continuation on the UI thread,
 * ShowReleases or the install step, then reads what the Session left: the feed or firmware on
 * success, otherwise error and stopped. The Session is shared by pointer with the worker, and its
 * stop flag lets the destructor cut a fetch short before joining. A feed comes either over HTTPS
 * through a RemoteFeed built once per session, or from a local folder with a signature file beside
 * it.
 */
#include "ui/window/feed_dialog.h"

#ifdef QUORVEL_HAVE_FEED

#include <QAccessible>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <ctime>
#include <optional>

#include "feed/https_fetch.h"
#include "feed/remote_feed.h"
#include "i18n/translate.h"
#include "platform/file_access.h"
#include "platform/settings_folder.h"
#include "ui/failure_reasons.h"
#include "ui/window/message_boxes.h"

namespace quorvel {

namespace {

// The list's columns, in order.
constexpr const char* ColumnTexts[] = {QUORVEL_N("Name"), QUORVEL_N("Version"), QUORVEL_N("Date"),
                                       QUORVEL_N("Channel"), QUORVEL_N("Notes")};
// Where each row keeps its release's index in the feed.
constexpr int ReleaseIndexRole = Qt::UserRole + 1;
// The download bar's range while the total is not known yet.
constexpr int DownloadBarStartMaximum = 100;

QString Shown(const std::string& text) {
    return QString::fromStdString(text);
}

// Translates a string marked with QUORVEL_N. The column headers and the refusal sentence are
// marked where they are defined and translated here, when they are shown.
QString TrShown(const char* english) {
    return QString::fromUtf8(Tr(english));
}

// Builds a refusal of check State, for a condition of this machine or configuration rather than of
// the feed's content. OpenFeed uses it for a key that cannot be parsed and for a missing settings
// folder.
feed::FeedError StateError(const std::string& reason, const std::string& remedy) {
    feed::FeedError error;
    error.check = feed::FeedCheck::State;
    error.reason = reason;
    error.remedy = remedy;
    return error;
}

}  // namespace

// What the worker thread reads and writes; the UI thread reads it only after the worker ended.
struct FeedDialog::Session {
    // A copy of the dialog's configuration, made in the constructor, so the worker never reads the
    // dialog's own fields.
    feed::FeedConfig config;
    // Set by the dialog's destructor. RemoteFeed polls it through SetStop to end a fetch early.
    std::atomic<bool> stop{false};
    // Parsed once per session, so a later Check reuses it without reading the key again.
    std::optional<feed::PublicKey> key;
    std::unique_ptr<feed::Fetcher> fetcher;
    // Built on the first HTTPS fetch and kept for the session; the rest of the code tests it to
    // tell a web feed from a local one. It is given *fetcher when built, and because it is
    // declared after fetcher it is destroyed before it.
    std::unique_ptr<feed::RemoteFeed> remote;
    // The local feed's resolved paths, kept so TakeFirmware can find release files beside the
    // feed.
    feed::FeedLocation local;
    std::optional<feed::Feed> feed;
    // Non-empty only when a web feed was served from the cache. ShowReleases then shows this
    // reason instead of the release count.
    std::string offlineReason;
    // The last step's refusal; check None when it went well.
    feed::FeedError error;
    // True when the RemoteFeed reported it was stopped. The continuations then show nothing,
    // neither a list nor a refusal.
    bool stopped = false;
    std::optional<CheckedFirmware> firmware;

    // Reads the pinned key, then the feed and its signature, then runs every check.
    void OpenFeed() {
        // Cleared first, so a failed re-check never leaves the previous feed or error for
        // ShowReleases.
        feed = std::nullopt;
        error = {};
        if (!key) {
            // config.key is first tried as a file path. When that file reads, its bytes are parsed
            // as the key; otherwise the configured string itself is parsed.
            std::string text = config.key;
            std::vector<std::uint8_t> bytes;
            std::string reason;
            if (platform::ReadWholeFile(config.key, bytes, reason) ==
                platform::ReadFileResult::Read) {
                text.assign(bytes.begin(), bytes.end());
            }
            key = feed::ParsePublicKey(text, reason);
            if (!key) {
                error =
                    StateError(Compose("%1: the key \"%2\": %3", {config.path, config.key, reason}),
                               QUORVEL_N("ask the program's maker for a corrected configuration"));
                return;
            }
        }
        std::vector<std::uint8_t> bytes;
        std::string signature;
        // The URL decides the source. Either reader fills bytes and signature, or sets error and
        // returns false.
        if (feed::IsWebUrl(config.url) ? !FetchFeed(bytes, signature)
                                       : !ReadLocalFeed(bytes, signature)) {
            return;
        }
        // VerifyFeed is given a sequence record kept in the settings folder, so without that
        // folder the feed is refused before any check runs.
        const std::string recordPath = feed::DefaultSequenceRecordPath();
        if (recordPath.empty()) {
            error = StateError(
                QUORVEL_N("no settings folder for the record of feed sequence numbers (neither "
                          "XDG_CONFIG_HOME nor HOME is set)"),
                QUORVEL_N("set HOME"));
            return;
        }
        // Verification uses the current time and the stored sequence numbers. On any failed check
        // it returns no feed and fills error.
        feed = feed::VerifyFeed(bytes, signature, *key, std::time(nullptr),
                                feed::SequenceRecord(recordPath), error);
        // A web feed is kept through KeepFeed only after it verified. If keeping fails, the feed
        // is dropped and the refusal is KeepFeed's.
        if (feed && remote && !remote->KeepFeed(bytes, signature, error)) feed = std::nullopt;
    }

    bool FetchFeed(std::vector<std::uint8_t>& bytes, std::string& signature) {
        // This is the first web fetch of the session. When this build has no HTTPS fetcher, the
        // feed is refused with a Read error that points to a local copy.
        if (!remote) {
            fetcher = feed::MakeHttpsFetcher();
            if (!fetcher) {
                error.check = feed::FeedCheck::Read;
                error.reason =
                    Compose("'%1': this build reads no feeds over HTTPS (it has no libcurl)",
                            {feed::UrlForMessages(config.url)});
                error.remedy =
                    QUORVEL_N("copy the feed's folder to this machine and give its path");
                return false;
            }
            remote = std::make_unique<feed::RemoteFeed>(config.url, *fetcher, config.caFile,
                                                        platform::UserCacheFolder());
            remote->SetStop([this] { return stop.load(); });
        }
        // stopped and offlineReason are refreshed on every fetch, so a later live fetch clears an
        // earlier offline note.
        const bool fetched = remote->FetchFeed(bytes, signature, error);
        stopped = remote->Stopped();
        offlineReason = fetched && remote->FromCache() ? remote->OfflineReason() : "";
        return fetched;
    }

    bool ReadLocalFeed(std::vector<std::uint8_t>& bytes, std::string& signature) {
        const std::optional<feed::FeedLocation> where = feed::LocalFeedLocation(config.url, error);
        if (!where) return false;
        local = *where;
        std::string reason;
        const platform::ReadFileResult read =
            platform::ReadWholeFile(local.feedPath, bytes, reason);
        // The size check comes before the read-result check, so a file over MaxFeedBytes is
        // refused as Size whether the reader gave TooLarge or read it whole.
        if (read == platform::ReadFileResult::TooLarge || bytes.size() > feed::MaxFeedBytes) {
            error.check = feed::FeedCheck::Size;
            error.reason = Compose("%1 holds more than %2 bytes",
                                   {local.feedPath, std::to_string(feed::MaxFeedBytes)});
            error.remedy =
                QUORVEL_N("a feed lists releases, never firmware: check the feed's path");
            return false;
        }
        if (read != platform::ReadFileResult::Read) {
            error.check = feed::FeedCheck::Read;
            error.reason = Compose("%1: cannot read the feed (%2)", {local.feedPath, reason});
            error.remedy = Compose("check the feed's path in %1", {config.path});
            return false;
        }
        std::vector<std::uint8_t> text;
        // The signature file is read with the same reader, and any failure to read it counts as an
        // unsigned feed.
        if (platform::ReadWholeFile(local.signaturePath, text, reason) !=
            platform::ReadFileResult::Read) {
            error.check = feed::FeedCheck::Signature;
            error.signature = feed::SignatureFailure::Missing;
            error.reason =
                Compose("%1: cannot read the signature (%2)", {local.signaturePath, reason});
            error.remedy =
                QUORVEL_N("the feed is not signed: ask its maker for FEED.minisig beside it");
            return false;
        }
        signature.assign(text.begin(), text.end());
        return true;
    }

    // The release's firmware, checked against its size and SHA-256.
    void TakeFirmware(const feed::Release& release) {
        // Cleared first, as in OpenFeed, so a failed download never leaves an earlier release's
        // firmware to be installed.
        firmware = std::nullopt;
        error = {};
        CheckedFirmware taken;
        // Web feed: RemoteFeed fetches the firmware and reports its name and whether it was
        // stopped. When it gives no name, the firmware's URL resolved against the feed's URL
        // stands for it in messages.
        if (remote) {
            bool fetched = false;
            const bool ok = remote->Firmware(release, taken.bytes, taken.name, fetched, error);
            stopped = remote->Stopped();
            if (!ok) return;
            if (taken.name.empty()) taken.name = feed::ResolveUrl(remote->Url(), release.firmware);
        } else {
            // Local feed: the firmware path is resolved from the feed location, then the file is
            // read and checked here with CheckFirmware.
            const std::optional<std::string> path =
                feed::FirmwarePath(local, release.firmware, error);
            if (!path) return;
            taken.name = *path;
            std::string reason;
            const platform::ReadFileResult read =
                platform::ReadWholeFile(taken.name, taken.bytes, reason);
            if (read != platform::ReadFileResult::Read) {
                error.check = feed::FeedCheck::Firmware;
                error.reason = Compose(
                    "%1: cannot read the firmware of release %2 (%3)",
                    {taken.name, release.version,
                     read == platform::ReadFileResult::TooLarge ? QUORVEL_N("too large") : reason});
                error.remedy = QUORVEL_N(
                    "the feed's folder lacks the file its release names; report it to the feed's "
                    "maker");
                return;
            }
            if (!feed::CheckFirmware(release, taken.bytes, error)) return;
        }
        // The release's Invert and Restore boot options travel with the bytes, so the window can
        // set them before its Upload.
        taken.invert = release.invert;
        taken.restoreBoot = release.restoreBoot;
        firmware = std::move(taken);
    }
};

FeedDialog::FeedDialog(feed::FeedConfig config, MessageBoxes& messages, Installer install,
                       QWidget* parent)
    : QDialog(parent),
      config_(std::move(config)),
      messages_(messages),
      install_(std::move(install)),
      session_(std::make_shared<Session>()) {
    session_->config = config_;
    setWindowTitle(QString::fromUtf8(Tr("Check for firmware")));

    ReleasesLabel = new QLabel(this);
    ReleasesLabel->setTextFormat(Qt::PlainText);
    ReleasesLabel->setText(QString::fromUtf8(Tr("&Releases:")));
    ReleaseList = new QTreeWidget(this);
    ReleasesLabel->setBuddy(ReleaseList);
    ReleaseList->setAccessibleName(QString::fromUtf8(Tr("Releases")));
    ReleaseList->setRootIsDecorated(false);
    ReleaseList->setSelectionMode(QAbstractItemView::SingleSelection);
    ReleaseList->setAllColumnsShowFocus(true);
    QStringList headers;
    for (const char* english : ColumnTexts) headers.append(TrShown(english));
    ReleaseList->setHeaderLabels(headers);
    ReleaseList->setMinimumSize(560, 160);

    StatusLabel = new QLabel(this);
    StatusLabel->setTextFormat(Qt::PlainText);
    StatusLabel->setWordWrap(true);
    StatusLabel->setAccessibleDescription(QString::fromUtf8(Tr("Status")));
    DownloadBar = new QProgressBar(this);
    DownloadBar->setAccessibleName(QString::fromUtf8(Tr("Download progress")));
    DownloadBar->setRange(0, DownloadBarStartMaximum);
    DownloadBar->setValue(0);
    DownloadBar->setFocusPolicy(Qt::NoFocus);

    InstallButton = new QPushButton(QString::fromUtf8(Tr("&Install")), this);
    // Install stays off until ShowReleases finds a row to select.
    InstallButton->setEnabled(false);
    InstallButton->setDefault(true);
    CloseButton = new QPushButton(QString::fromUtf8(Tr("Close")), this);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(InstallButton);
    buttons->addWidget(CloseButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ReleasesLabel);
    layout->addWidget(ReleaseList);
    layout->addWidget(StatusLabel);
    layout->addWidget(DownloadBar);
    layout->addLayout(buttons);
    setTabOrder(ReleaseList, InstallButton);
    setTabOrder(InstallButton, CloseButton);

    connect(InstallButton, &QPushButton::clicked, this, [this] { InstallClick(); });
    connect(CloseButton, &QPushButton::clicked, this, [this] { reject(); });
    // Activating a row (a double-click or Enter) installs it, but only while Install is enabled,
    // so a row cannot start an install during a fetch.
    connect(ReleaseList, &QTreeWidget::itemActivated, this, [this] {
        if (InstallButton->isEnabled()) InstallClick();
    });
}

FeedDialog::~FeedDialog() {
    // Raising the stop flag lets a running fetch end early, so the join below does not wait out a
    // whole download.
    session_->stop = true;
    if (worker_.joinable()) worker_.join();
}

void FeedDialog::SetStatus(const QString& text) {
    StatusLabel->setText(text);
    // Posting NameChanged lets screen readers announce the new status text.
    QAccessibleEvent changed(StatusLabel, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

void FeedDialog::RunOffThread(std::function<void()> work, std::function<void()> then) {
    // Joins a thread that has already run, because assigning to a joinable std::thread would
    // terminate the program.
    if (worker_.joinable()) worker_.join();
    done_ = false;
    InstallButton->setEnabled(false);
    // A range of 0 to 0 makes the bar show it is busy without a value, until a progress report or
    // the continuation sets a range.
    DownloadBar->setRange(0, 0);
    worker_ = std::thread([this, work = std::move(work), then = std::move(then)] {
        work();
        // Back on the UI thread; dropped when the dialog went meanwhile (it joins this thread).
        QMetaObject::invokeMethod(
            this,
            [this, then] {
                // The worker is past work() here, so this join returns once its thread has
                // finished posting.
                if (worker_.joinable()) worker_.join();
                done_ = true;
                // The range is restored before then() so the continuation can fill the bar, as the
                // install step does.
                DownloadBar->setRange(0, DownloadBarStartMaximum);
                then();
            },
            Qt::QueuedConnection);
    });
}

// Ignored while a fetch or download runs.
void FeedDialog::Check() {
    if (Busy()) return;
    ReleaseList->clear();
    SetStatus(QString::fromUtf8(Tr("Checking the feed…")));
    // The worker holds its own reference to the session, so the session stays alive while the
    // thread uses it.
    std::shared_ptr<Session> session = session_;
    RunOffThread([session] { session->OpenFeed(); }, [this] { ShowReleases(); });
}

void FeedDialog::ShowReleases() {
    Session& session = *session_;
    // No feed means either the fetch was stopped, which shows nothing, or a check refused the
    // feed, whose error text is shown.
    if (!session.feed) {
        if (session.stopped) return;
        Refuse(session.error.Text());
        return;
    }
    const feed::Feed& taken = *session.feed;
    // An empty configured channel means stable.
    const std::string channel = config_.channel.empty() ? "stable" : config_.channel;
    const std::optional<feed::Release> newest = feed::NewestRelease(taken, channel);
    QTreeWidgetItem* selected = nullptr;
    for (std::size_t i = 0; i < taken.releases.size(); ++i) {
        const feed::Release& release = taken.releases[i];
        // The channel's releases: stable shows the stable ones, beta both.
        if (channel != "beta" && release.channel != "stable") continue;
        // The newest release is matched by version. Every listed row with that version is
        // therefore made bold, and the last of them is selected.
        const bool isNewest = newest && newest->version == release.version;
        auto* item = new QTreeWidgetItem(ReleaseList);
        item->setText(0, Shown(release.name));
        item->setText(
            1, isNewest ? Shown(TrArgs("%1 (newest)", {release.version})) : Shown(release.version));
        item->setText(2, Shown(release.date));
        item->setText(3, Shown(release.channel));
        item->setText(4, Shown(release.notes));
        item->setToolTip(4, Shown(release.notes));
        // Rows skip releases of other channels, so each row stores its index into the feed's
        // releases. For example, with releases stable 1.0, beta 1.1 and stable 1.2 on the stable
        // channel, the two rows carry 0 and 2.
        item->setData(0, ReleaseIndexRole, static_cast<int>(i));
        if (isNewest) {
            QFont bold = item->font(0);
            bold.setBold(true);
            for (int column = 0; column < ReleaseList->columnCount(); ++column) {
                item->setFont(column, bold);
            }
            selected = item;
        }
    }
    // Every column except the last one, Notes, is fitted to its contents; long notes can be read
    // in the tooltip.
    for (int column = 0; column + 1 < ReleaseList->columnCount(); ++column) {
        ReleaseList->resizeColumnToContents(column);
    }
    // Without a newest release the first row is selected. With no rows, Install stays disabled.
    if (selected == nullptr && ReleaseList->topLevelItemCount() > 0) {
        selected = ReleaseList->topLevelItem(0);
    }
    if (selected != nullptr) ReleaseList->setCurrentItem(selected);
    InstallButton->setEnabled(selected != nullptr);
    const std::string count = std::to_string(ReleaseList->topLevelItemCount());
    SetStatus(
        session.offlineReason.empty()
            ? Shown(TrArgs("The feed of %1 offers %2 releases on this channel; every check held.",
                           {taken.product, count}))
            : Shown(TrArgs("The feed's server cannot be reached (%1): the last checked copy "
                           "is shown.",
                           {session.offlineReason})));
    ReleaseList->setFocus();
}

void FeedDialog::InstallClick() {
    // Refused while a fetch runs or when no feed is shown. The stored index is checked against the
    // feed before it is used.
    if (Busy() || !session_->feed) return;
    const QTreeWidgetItem* item = ReleaseList->currentItem();
    if (item == nullptr) return;
    const int index = item->data(0, ReleaseIndexRole).toInt();
    if (index < 0 || static_cast<std::size_t>(index) >= session_->feed->releases.size()) return;
    const feed::Release release = session_->feed->releases[static_cast<std::size_t>(index)];
    SetStatus(Shown(TrArgs("Downloading %1 %2…", {release.name, release.version})));
    std::shared_ptr<Session> session = session_;
    if (session->remote) {
        QPointer<FeedDialog> self(this);
        // Progress is reported on the worker thread and posted to the UI thread. self is checked
        // when the posted call runs, and a total of 0 leaves the busy bar as it is.
        session->remote->SetProgress(
            [self](const std::string&, std::uint64_t received, std::uint64_t total) {
                QMetaObject::invokeMethod(
                    self,
                    [self, received, total] {
                        if (self == nullptr || total == 0) return;
                        self->DownloadBar->setRange(0, static_cast<int>(total));
                        self->DownloadBar->setValue(static_cast<int>(received));
                    },
                    Qt::QueuedConnection);
            });
    }
    RunOffThread(
        [session, release] { session->TakeFirmware(release); },
        [this] {
            Session& taken = *session_;
            // Install comes back on either outcome, so the user may try again or pick another row.
            InstallButton->setEnabled(true);
            if (!taken.firmware) {
                if (!taken.stopped) Refuse(taken.error.Text());
                return;
            }
            DownloadBar->setValue(DownloadBar->maximum());
            SetStatus(QString::fromUtf8(Tr("Firmware checked; the window uploads it now.")));
            // The dialog closes only when the window's Upload started; otherwise it stays open.
            if (install_(*taken.firmware)) accept();
        });
}

// The status line gets the fixed translated sentence, and the message box pairs it with the reason
// from the failed step.
void FeedDialog::Refuse(const std::string& reason) {
    const char* message =
        QUORVEL_N("The firmware was refused and nothing was written to the adapter.");
    SetStatus(TrShown(message));
    messages_.Show(QString::fromUtf8(InMessageBox({Tr(message), reason})));
}

}  // namespace quorvel

#endif
