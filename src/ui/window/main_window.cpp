/*
 * Builds the program's fixed-size main window and drives an upload from it. Controls are placed
 * from layout rectangles scaled by the screen's DPI, then widened where a translated caption does
 * not fit. Upload, Enter in the adapter field, a dropped file and the feed dialog's Install all
 * reach StartUpload, which picks the adapter and calls BeginUpload. Timer1 then runs SequencerStep
 * at each interval that step returns, and Timer2 runs StatusTick until a result comes. Most
 * handlers run inside Guarded, and a step or tick that throws abandons the upload so the window is
 * freed.
 */
#include "ui/window/main_window.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <vector>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "image/flash_image.h"
#include "transfer/bootloader_protocol.h"
#include "ui/desk_facts.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"
#include "ui/upload_sequence.h"
#include "ui/window/last_folder.h"
#ifdef QUORVEL_HAVE_FEED
#include "feed/feed_config.h"
#endif
#include "ui/window/window_font.h"

namespace quorvel {

// Set to the newest window by the constructor, and cleared by a destructor only if it still points
// to that window.
TForm1* Form1 = nullptr;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Pixels per layout pixel on the window's screen.
double LayoutScale(const QWidget& window) {
    // The scale is the screen's logical DPI divided by LayoutDotsPerInch, or 1.0 when there is no
    // screen. A screen at twice LayoutDotsPerInch gives 2.0, and Scaled then turns a 75 by 25
    // rectangle into 150 by 50.
    const QScreen* screen = window.screen();
    if (screen == nullptr) return 1.0;
    return screen->logicalDotsPerInch() / LayoutDotsPerInch;
}

QRect Scaled(const LayoutRect& rect, double scale) {
    return {qRound(rect.left * scale), qRound(rect.top * scale), qRound(rect.width * scale),
            qRound(rect.height * scale)};
}

QPushButton* MakeButton(QWidget* parent, const LayoutRect& place, double scale) {
    auto* button = new QPushButton(parent);
    button->setGeometry(Scaled(place, scale));
    // No button takes Enter as a default; Enter in the list's field is handled in eventFilter
    // instead.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QCheckBox* MakeCheckBox(QWidget* parent, const LayoutRect& place, double scale) {
    auto* box = new QCheckBox(parent);
    box->setGeometry(Scaled(place, scale));
    return box;
}

QLabel* MakeLabel(QWidget* parent, const LayoutRect& place, double scale) {
    auto* label = new QLabel(parent);
    label->setGeometry(Scaled(place, scale));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The caption with its mnemonic: `english` marks its own letter with '&', or the first is.
std::string WithMnemonic(const std::string& caption, const char* english) {
    if (std::string_view(english).find('&') != std::string_view::npos) return caption;
    return MnemonicCaption(caption.c_str());
}

QTimer* MakeTimer(QObject* parent, milliseconds interval) {
    auto* timer = new QTimer(parent);
    // These are precise timers, but Timer1Timer still checks its own due time in case a tick comes
    // early.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(interval);
    return timer;
}

// The one local file a drag carries, or "" when it carries none or several.
QString DraggedFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    const QList<QUrl> urls = data->urls();
    // Two or more URLs, or one that is not a local file, count as none, so a drop never has to
    // choose.
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    return urls.front().toLocalFile();
}

}  // namespace

TForm1::TForm1(const std::string& driverPath, std::shared_ptr<MessageBoxes> messages,
               QWidget* owner)
    : TForm1(BackendChoice{Backend::D2xx, driverPath, false, {}}, std::move(messages), owner) {}

TForm1::TForm1(const BackendChoice& backend, std::shared_ptr<MessageBoxes> messages, QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      messages_(messages ? std::move(messages) : std::make_shared<ModalMessageBox>(this)),
      texts_([](const char* english) { return std::string(Tr(english)); }) {
    Form1 = this;
    CreateControls();

    const BackendLoad load = LoadBackend(backend);
    driverLoaded_ = load.ok;
    // Without the driver, the window shows why and stays without an adapter list, drops or
    // relisting. Upload still reaches BeginUpload with the list's index.
    if (!driverLoaded_) {
        messages_->Show(QString::fromLocal8Bit(FailureShown(DriverLoadFailure(backend, load))));
        return;
    }
    FillAdapterList();
    setAcceptDrops(true);
    relistTimer_->start();
}

TForm1::~TForm1() {
    // The dialog goes first: it stops and joins its fetch while the window it installs into is
    // whole.
    delete FeedDialog1.data();
    // Aborts an upload that is still running, as closeEvent does, in case the window is destroyed
    // without being closed.
    if (UploadBusy()) AbortUpload();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::CreateControls() {
    const double scale = LayoutScale(*this);
    // The fixed size set here is replaced by WidenToCaptions once the captions are known.
    const QRect place = Scaled(LayoutWindowPlace, scale);
    move(place.topLeft());
    setFixedSize(place.size());

    Button2 = MakeButton(this, LayoutButton2, scale);

    Timer1 = MakeTimer(this, Timer1StartInterval);
    Timer2 = MakeTimer(this, ReplyTick);

    ComboBox1 = new QComboBox(this);
    ComboBox1->setGeometry(Scaled(LayoutComboBox1, scale));
    // Editable so that Enter in its field can start Upload. NoInsert and the missing completer
    // keep typed text out of the list, and typed text that matches no entry selects no adapter.
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setMaxVisibleItems(AdapterListVisibleEntries);
    ComboBox1->setCompleter(nullptr);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setGeometry(Scaled(LayoutProgressBar1, scale));
    ProgressBar1->setOrientation(Qt::Horizontal);
    ProgressBar1->setRange(0, ProgressBarStartMaximum);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);

    OpenDialog1 = std::make_unique<HexFileDialog>(this);

    Button1 = MakeButton(this, LayoutButton1, scale);
    CheckBox1 = MakeCheckBox(this, LayoutCheckBox1, scale);
    CheckBox2 = MakeCheckBox(this, LayoutCheckBox2, scale);

    // The list is named by its label: screen readers read the label with it, and the label's
    // mnemonic moves to it.
    Label1 = MakeLabel(this, LayoutAdapterLabel, scale);
    Label1->setBuddy(ComboBox1);
    StatusLabel1 = MakeLabel(this, LayoutStatusLabel, scale);
    // status_ holds the English text, so ShowTexts can show it again in another language.
    status_ = StatusIdleText;

    setTabOrder(Button2, ComboBox1);
    setTabOrder(ComboBox1, Button1);
    setTabOrder(Button1, CheckBox1);
    setTabOrder(CheckBox1, CheckBox2);
    // Button3 must exist before ShowTexts, which captions it and widens it.
    CreateFeedButton(scale);

    ShowTexts(texts_);

    // Polls every ReplyTick until the receive thread has ended, then enables Upload.
    idleWatch_ = MakeTimer(this, ReplyTick);
    relistTimer_ = new QTimer(this);
    relistTimer_->setInterval(AdapterRelistInterval);

    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    if (Button3 != nullptr) {
        connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    }
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
    connect(idleWatch_, &QTimer::timeout, this, [this] { EnableUploadWhenIdle(); });
    connect(relistTimer_, &QTimer::timeout, this, [this] { FollowAdapterList(); });
    // Enter in the list's field starts Upload, as a click on it would.
    ComboBox1->lineEdit()->installEventFilter(this);
}

QString TForm1::Text(const char* english) const {
    return QString::fromStdString(texts_(english));
}

void TForm1::ShowTexts(WindowTextSource texts) {
    // Can be called again with another text source; every caption, accessible name and the current
    // status are taken afresh from it, and the window is refitted.
    texts_ = std::move(texts);
    setWindowTitle(Text(ProgramTitle));
    const auto caption = [this](const char* english) {
        return QString::fromStdString(WithMnemonic(texts_(english), english));
    };
    Button2->setText(caption(UploadCaption));
    Button1->setText(caption(AboutCaption));
    CheckBox1->setText(caption(InvertCaption));
    CheckBox2->setText(caption(RestoreBootCaption));
    Label1->setText(caption(AdapterLabelCaption));
    if (Button3 != nullptr) Button3->setText(caption(CheckFirmwareCaption));
    // The list's field and drop-down part, which take the focus for it, carry its label's name.
    const QString listName = VisibleCaption(Label1->text());
    ComboBox1->lineEdit()->setAccessibleName(listName);
    ComboBox1->view()->setAccessibleName(listName);
    ProgressBar1->setAccessibleName(Text(ProgressName));
    StatusLabel1->setAccessibleDescription(Text(StatusName));
    StatusLabel1->setText(Text(status_.c_str()));
    // An empty list shows the NoAdapterText hint in its field.
    if (ComboBox1->count() == 0) ComboBox1->setEditText(Text(NoAdapterText));
    FitFont();
}

void TForm1::FitFont() {
    // The status line is measured with the longest text an upload that goes well puts there.
    QString longest;
    // The longest step text in the current language sits in the label while the font is chosen,
    // and the shown text is put back afterwards.
    for (const char* english : StatusStepTexts) {
        const QString text = Text(english);
        if (text.size() > longest.size()) longest = text;
    }
    const QString shown = StatusLabel1->text();
    StatusLabel1->setText(longest);
    QList<QWidget*> captioned = {Button2,   ComboBox1, Button1,     CheckBox1,
                                 CheckBox2, Label1,    StatusLabel1};
    if (Button3 != nullptr) captioned.append(Button3);
    ApplyWindowFont(*this, captioned);
    WidenToCaptions();
    StatusLabel1->setText(shown);
}

void TForm1::WidenToCaptions() {
    // What a caption lacks at the font chosen, in pixels.
    const auto lack = [](const QWidget& control) {
        // The lack is the caption's advance width minus its room, never negative. For example, a
        // caption that needs 130 pixels in 112 pixels of room lacks 18.
        const int wanted = QFontMetrics(control.font()).horizontalAdvance(CaptionText(control));
        return std::max(0, wanted - CaptionRoom(control).width());
    };
    const double scale = LayoutScale(*this);
    // Each row left to right; a control that grows pushes the rest of its row to the right.
    struct Placed {
        QWidget* control;
        LayoutRect place;
        QWidget* above;  // a label that names the control from above, moved and sized with it
        LayoutRect abovePlace;
    };
    std::vector<std::vector<Placed>> rows = {
        {{Button2, LayoutButton2, nullptr, {}},
         {ComboBox1, LayoutComboBox1, Label1, LayoutAdapterLabel}},
        {{CheckBox1, LayoutCheckBox1, nullptr, {}},
         {CheckBox2, LayoutCheckBox2, nullptr, {}},
         {Button1, LayoutButton1, nullptr, {}}},
    };
    if (Button3 != nullptr) rows.push_back({{Button3, LayoutFeedButton, nullptr, {}}});
    int widest = 0;
    for (const std::vector<Placed>& row : rows) {
        int shift = 0;
        for (const Placed& item : row) {
            // Each control is placed from its layout rectangle again, so a call after a language
            // change does not add to earlier growth.
            item.control->setGeometry(Scaled(item.place, scale).translated(shift, 0));
            int grow = lack(*item.control);
            if (item.above != nullptr) {
                item.above->setGeometry(Scaled(item.abovePlace, scale).translated(shift, 0));
                // The list and its label grow by the larger of their two lacks. For example, if
                // the list lacks 10 and the label lacks 24, both grow by 24 and the rest of the
                // row shifts by 24.
                grow = std::max(grow, lack(*item.above));
                item.above->resize(item.above->width() + grow, item.above->height());
            }
            item.control->resize(item.control->width() + grow, item.control->height());
            shift += grow;
        }
        widest = std::max(widest, shift);
    }
    // The status line keeps its place; the window takes the widest row.
    const QRect status = Scaled(LayoutStatusLabel, scale);
    StatusLabel1->setGeometry(status);
    const QRect place = Scaled(LayoutWindowPlace, scale);
    // The feed button's row adds its scaled height only when that button exists.
    const int feedRow = Button3 != nullptr ? qRound(LayoutFeedRowHeight * scale) : 0;
    setFixedSize(place.width() + widest, place.height() + feedRow);
}

void TForm1::SetStatus(const char* english, bool result) {
    status_ = english;
    // The label's new text is its accessible name: the label announces the change itself. A
    // result is also an alert, as a message box is.
    StatusLabel1->setText(Text(english));
    if (result) {
        QAccessibleEvent alert(StatusLabel1, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

void TForm1::FillAdapterList() {
    adapters_ = FirstAdapterList(ListAdapters());
    ShowAdapterList();
}

void TForm1::ShowAdapterList() {
    ComboBox1->clear();
    for (const ListedAdapter& adapter : adapters_.entries) {
        const std::string& description = adapter.description;
        ComboBox1->addItem(
            QString::fromLocal8Bit(description.data(), static_cast<qsizetype>(description.size())));
    }
    ComboBox1->setCurrentIndex(adapters_.selected);
    if (adapters_.entries.empty()) ComboBox1->setEditText(Text(NoAdapterText));
}

void TForm1::ListAdaptersAgain() {
    const AdapterListView shown{adapters_.entries, ComboBox1->currentIndex()};
    const AdapterListView next = FollowAdapters(shown, ListAdapters());
    // The list is rebuilt only when its entries changed, since clear() also drops the user's
    // selection and typed text.
    const bool changed = next.entries != adapters_.entries;
    adapters_ = next;
    if (changed) ShowAdapterList();
}

void TForm1::FollowAdapterList() {
    if (!driverLoaded_) return;
    Guarded([this] {
        // Relists only when follower_, told whether an upload runs, agrees. EnableUploadWhenIdle
        // relists once an upload ends.
        if (follower_.Notice(UploadBusy())) ListAdaptersAgain();
    });
}

int TForm1::SelectedAdapterIndex() const {
    const int index = ComboBox1->currentIndex();
    // Returns -1 when nothing is selected or the field's text was edited away from the selected
    // entry's text.
    if (index < 0 || ComboBox1->currentText() != ComboBox1->itemText(index)) return -1;
    return index;
}

template <class Body>
void TForm1::Guarded(Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        // Any exception becomes a message box instead of leaving the Qt handler; an unknown
        // exception shows an empty message.
        messages_->Show(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        messages_->Show(QString());
    }
}

void TForm1::Button2Click() {
    Guarded([this] {
        if (UploadBusy()) return;
        const std::optional<QString> name = OpenDialog1->AskFileName();
        if (!name) return;
        UploadFile(*name);
    });
}

void TForm1::UploadFile(const QString& name) {
    Guarded([this, &name] {
        if (UploadBusy()) return;
        RememberFolderOf(name);
        // The invert query reads the box at each line step, and through QPointer it answers false
        // once the box is gone.
        QPointer<QCheckBox> invertBox = CheckBox1;
        // Restore boot is read once, now, because BeginUpload takes it as a value.
        const bool restoreBoot = CheckBox2->isChecked();
        // name is captured by reference, which holds because begin runs inside StartUpload, before
        // this call returns.
        StartUpload([&name, invertBox, restoreBoot](std::int32_t index) {
            // encodeName gives the path in the local 8-bit file-name encoding that the file reader
            // receives.
            return BeginUpload(
                QFile::encodeName(name).toStdString(), index, restoreBoot,
                [invertBox] { return invertBox != nullptr && invertBox->isChecked(); });
        });
    });
}

bool TForm1::UploadRelease(const CheckedFirmware& firmware) {
    bool started = false;
    Guarded([this, &firmware, &started] {
        if (UploadBusy()) return;
        // The release's options, shown as they are used; Invert is read at every line step.
        CheckBox1->setChecked(firmware.invert);
        CheckBox2->setChecked(firmware.restoreBoot);
        QPointer<QCheckBox> invertBox = CheckBox1;
        started = StartUpload([&firmware, invertBox](std::int32_t index) {
            return BeginUpload(
                firmware.name, firmware.bytes, index, firmware.restoreBoot,
                [invertBox] { return invertBox != nullptr && invertBox->isChecked(); });
        });
    });
    return started;
}

bool TForm1::StartUpload(const std::function<UploadCommandResult(std::int32_t index)>& begin) {
    bool started = false;
    Guarded([this, &begin, &started] {
        // The list may be up to one interval old: the index opened must be the driver's now.
        std::int32_t index = SelectedAdapterIndex();
        if (driverLoaded_) {
            // ChooseAdapterToOpen may relist. The shown list is redrawn only if its entries
            // changed, and the index it returns is the one opened.
            const AdapterToOpen chosen =
                ChooseAdapterToOpen({adapters_.entries, SelectedAdapterIndex()});
            const bool changed = chosen.view.entries != adapters_.entries;
            adapters_ = chosen.view;
            if (changed) ShowAdapterList();
            index = chosen.index;
        }

        const UploadCommandResult result = begin(index);
        switch (result.outcome) {
            case UploadOutcome::Started:
                started = true;
                Button2->setEnabled(false);
                SetStatus(StatusResettingText);
                // The first step waits result.firstStep, which includes what is left of a serial
                // port's settle time.
                ArmTimer1(result.firstStep);
                break;
            case UploadOutcome::SelectDevice:
                // The SelectDevice message is translated through the window's text source, the
                // HexError message through Tr, and the OpenFailed text comes from the failure
                // reasons.
                messages_->Show(Text(result.message.c_str()));
                break;
            case UploadOutcome::OpenFailed:
                messages_->Show(QString::fromLocal8Bit(FailureShown(OpenFailure())));
                break;
            case UploadOutcome::HexError:
                messages_->Show(QString::fromLocal8Bit(Tr(result.message.c_str())));
                break;
            case UploadOutcome::Busy:
                break;
        }
    });
    return started;
}

void TForm1::ArmTimer1(milliseconds interval) {
    // The due time is kept so that a tick which comes early can be told apart from a due one.
    timer1Due_ = steady_clock::now() + interval;
    Timer1->start(interval);
}

void TForm1::Timer1Timer() {
    // failed turns false only after SequencerStep returned. An exception from the step therefore
    // leaves it true, and the upload is abandoned after Guarded has shown the exception.
    bool failed = true;
    Guarded([this, &failed] {
        const steady_clock::time_point now = steady_clock::now();
        if (now < timer1Due_) {
            // A tick ahead of its time: wait out the rest of the interval.
            Timer1->start(std::chrono::ceil<milliseconds>(timer1Due_ - now));
            failed = false;
            return;
        }
        // Stopped before the step, which re-arms it through ArmTimer1 only when it asks for
        // another step.
        Timer1->stop();
        const SequenceStepResult step = SequencerStep();
        failed = false;
        if (step.again) ArmTimer1(step.next);
        if (step.transferStarted) {
            // The bar counts image bytes up to UploadSize, as StatusTick reports them.
            ProgressBar1->setRange(0, static_cast<int>(UploadSize));
            ProgressBar1->setValue(0);
            SetStatus(StatusSendingText);
            Timer2->start();
        }
        if (step.startFailed) {
            SetStatus(step.message.c_str(), true);
            messages_->Show(Text(step.message.c_str()));
            // The receive thread may still be ending, so Upload comes back through the idle watch.
            EnableUploadWhenIdle();
        }
    });
    if (failed) AbandonUpload();
}

void TForm1::Timer2Timer() {
    bool failed = true;
    Guarded([this, &failed] {
        const StatusTickResult tick = StatusTick();
        failed = false;
        ProgressBar1->setValue(tick.progress);
        if (tick.status == UploadStatus::Running) return;
        // A result ends the tick: the status line raises an alert, and the message box adds the
        // reason, which is empty unless the link was lost.
        Timer2->stop();
        SetStatus(tick.message.c_str(), true);
        messages_->Show(
            QString::fromUtf8(InMessageBox({texts_(tick.message.c_str()), tick.reason})));
        EnableUploadWhenIdle();
    });
    if (failed) AbandonUpload();
}

void TForm1::Button1Click() {
    Guarded([this] { messages_->Show(QString::fromUtf8(AboutTextShown())); });
}

void TForm1::CreateFeedButton(double scale) {
#ifdef QUORVEL_HAVE_FEED
    // A missing configuration leaves no error and no button; an unreadable configuration still
    // gets the button, so a click can say why.
    feedConfig_ = feed::ReadFeedConfig(feed::FeedConfigPath(), feedConfigError_);
    // Without the maker's configuration the window stays as it is.
    if (!feedConfig_ && feedConfigError_.empty()) return;
    Button3 = MakeButton(this, LayoutFeedButton, scale);
    setTabOrder(CheckBox2, Button3);
#else
    (void)scale;
#endif
}

void TForm1::Button3Click() {
#ifdef QUORVEL_HAVE_FEED
    Guarded([this] {
        // Only one dialog at a time: a click while it is open brings it forward.
        if (FeedDialog1 != nullptr) {
            FeedDialog1->raise();
            FeedDialog1->activateWindow();
            return;
        }
        if (!feedConfig_) {
            messages_->Show(QString::fromUtf8(InMessageBox(
                {Tr("The maker's feed configuration cannot be used."), feedConfigError_})));
            return;
        }
        auto* dialog = new FeedDialog(
            *feedConfig_, *messages_,
            [this](const CheckedFirmware& firmware) { return UploadRelease(firmware); }, this);
        // Deleted when closed, so the next click makes a new dialog with a fresh session.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        FeedDialog1 = dialog;
        dialog->open();
        // The feed check starts as soon as the dialog shows.
        dialog->Check();
    });
#endif
}

void TForm1::EnableUploadWhenIdle() {
    // UploadBusy stays true until the receive thread ends, so the idle watch polls and calls back
    // here until then.
    if (UploadBusy()) {
        if (!idleWatch_->isActive()) idleWatch_->start();
        return;
    }
    idleWatch_->stop();
    Button2->setEnabled(true);
    // What changed among the adapters during the upload shows now.
    if (driverLoaded_ && follower_.UploadEnded()) Guarded([this] { ListAdaptersAgain(); });
}

void TForm1::AbandonUpload() {
    // A step of the run failed in a way the sequence cannot report: stop it and free the window.
    Timer1->stop();
    Timer2->stop();
    Guarded([] { AbortUpload(); });
    EnableUploadWhenIdle();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ComboBox1->lineEdit() && event->type() == QEvent::KeyPress) {
        const int key = static_cast<const QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Taken here whole: the field and the list would pass it on as a second Enter.
            if (Button2->isEnabled()) Button2Click();
            // Enter is consumed here even while Upload is disabled.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool TForm1::DropAllowed() const {
    // Drops follow the Upload button: they are allowed only with a loaded driver and no upload
    // running.
    return driverLoaded_ && Button2->isEnabled() && !UploadBusy();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (DropAllowed() && !DraggedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void TForm1::dropEvent(QDropEvent* event) {
    const QString file = DraggedFile(event->mimeData());
    if (!DropAllowed() || file.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The drop ends first: a message box inside it would hold the program the file came from.
    QTimer::singleShot(0, this, [this, file] { UploadFile(file); });
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Closing during an upload stops both timers and the upload before the window closes.
    if (UploadBusy()) {
        Timer1->stop();
        Timer2->stop();
        Guarded([] { AbortUpload(); });
    }
    QWidget::closeEvent(event);
}

}  // namespace quorvel
