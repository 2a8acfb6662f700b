// The window driven as the operator would, against the simulated adapter, with the file dialog
// and the message boxes replaced by a script and a recorder. Each test function runs in a
// process of its own (see CMakeLists.txt): the driver and the adapter list are built once per
// process.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <map>
#include <stdexcept>

#include "image/flash_image.h"
#include "image/hex_reader.h"
#include "transfer/bootloader_protocol.h"
#include "ui/messages.h"
#include "ui/upload_sequence.h"
#include "ui/window/last_folder.h"
#include "ui/window/program_start.h"
#include "ui/window/window_font.h"
#include "ui/window_facts.h"
#include "window_test_support.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Generous bounds for a loaded machine: an instant simulated upload takes well under a second,
// a silent adapter is given up after about 5 s.
constexpr int UploadTimeoutMs = 60000;

const QString OneAdapter = QStringLiteral("adapter = QV000001 | Quorvel USB adapter\n");

QString Text(const char* text) {
    return QString::fromUtf8(text);
}

// 600 bytes of firmware that keep the slot at 0x7F38 erased.
QByteArray Firmware() {
    QByteArray data;
    for (int i = 0; i < 600; ++i) data.append(static_cast<char>((i * 7 + 3) & 0xFF));
    return data;
}

QString WriteFirmwareHex(const SimulatedAdapters& sim) {
    const QString path = sim.Path(QStringLiteral("firmware.hex"));
    WriteFile(path, HexFileText(Firmware()));
    return path;
}

QRect ScaledLayout(const QRect& rect) {
    const double scale = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 96.0;
    return {qRound(rect.x() * scale), qRound(rect.y() * scale), qRound(rect.width() * scale),
            qRound(rect.height() * scale)};
}

// The room the style gives the caption, measured here on its own terms.
QRect TextRoom(const QWidget* control) {
    if (const auto* box = qobject_cast<const QCheckBox*>(control)) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    }
    if (const auto* button = qobject_cast<const QPushButton*>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    }
    const auto* combo = qobject_cast<const QComboBox*>(control);
    return combo->lineEdit()->contentsRect().adjusted(2, 0, -2, 0);
}

bool HasNoOpen(const SimulatedAdapters& sim) {
    return sim.Events(QStringLiteral("FT_Open")).empty();
}

// Waits for `count` messages (or the time-out), then a little longer to catch a duplicate.
void WaitForMessages(const RecordingMessages& messages, qsizetype count) {
    QTRY_VERIFY_WITH_TIMEOUT(messages.shown.size() >= count, UploadTimeoutMs);
    QTest::qWait(200);
}

// Notes, for every message, whether `timer` was still running when the message was shown.
struct TimerStateAtShow {
    TimerStateAtShow(RecordingMessages& messages, const QTimer* timer) {
        messages.onShow = [this, timer](const QString&) { activeAtShow.append(timer->isActive()); };
    }
    QList<bool> activeAtShow;
};

// A pseudo-translation: every letter accented, the text about 40 % longer and in brackets, the
// mnemonic's '&' and the %1 .. %9 placeholders kept. A text cut off or left untranslated shows.
std::string Stretched(const char* english) {
    static const std::map<char, const char*> accented = {
        {'a', "\u00e1"}, {'c', "\u00e7"}, {'e', "\u00e9"}, {'i', "\u00ee"}, {'n', "\u00f1"},
        {'o', "\u00f6"}, {'u', "\u00fc"}, {'y', "\u00fd"}, {'A', "\u00c5"}, {'C', "\u00c7"},
        {'E', "\u00c9"}, {'I', "\u00ce"}, {'N', "\u00d1"}, {'O', "\u00d6"}, {'U', "\u00db"}};
    const std::string_view text = english;
    std::string out = "[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        const auto found = accented.find(c);
        out += found != accented.end() ? found->second : std::string(1, c);
    }
    // Brackets included, 40 % more characters than the English text.
    const std::size_t wanted = (text.size() * 14 + 9) / 10;
    for (std::size_t length = text.size() + 2; length < wanted; ++length) out += '~';
    return out + "]";
}

std::string English(const char* english) {
    return english;
}

// With the texts `texts` gives: every text of the window fits whole in its control (the text's
// width within the room the style leaves it and within the control's own size hint), and no two
// controls overlap. The status line is checked with every text it shows in an upload that goes
// well; the list's field with the text it shows while no adapter is listed.
void CheckTextsFit(const WindowTextSource& texts) {
    SimulatedAdapters sim{QString()};
    WindowUnderTest t;
    TForm1& w = *t.window;
    w.ShowTexts(texts);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.ComboBox1->currentText(), QString::fromStdString(texts(NoAdapterText)));
    QCOMPARE(w.Button2->text(), QString::fromStdString("&" + texts(UploadCaption)));

    auto checkFits = [](QWidget* control) {
        const QString text = CaptionText(*control);
        const QFontMetrics metrics(control->font());
        const QRect room = CaptionRoom(*control);
        const QString what = QStringLiteral(
                                 "%1: %2 px of text in %3 px of room, size hint %4 px "
                                 "in a control of %5 px (font %6 pt)")
                                 .arg(text)
                                 .arg(metrics.horizontalAdvance(text))
                                 .arg(room.width())
                                 .arg(control->sizeHint().width())
                                 .arg(control->width())
                                 .arg(control->font().pointSizeF());
        QVERIFY2(!text.isEmpty(), qPrintable(what));
        QVERIFY2(CaptionFits(*control), qPrintable(what));
        QVERIFY2(control->rect().contains(room), qPrintable(what));
        if (qobject_cast<QLabel*>(control) != nullptr) {
            QVERIFY2(control->sizeHint().width() <= control->width(), qPrintable(what));
        }
    };
    const std::vector<QWidget*> controls = {w.Button2, w.ComboBox1,   w.ProgressBar1,
                                            w.Button1, w.CheckBox1,   w.CheckBox2,
                                            w.Label1,  w.StatusLabel1};
    for (QWidget* control : controls) {
        if (control == w.ProgressBar1) continue;
        checkFits(control);
        if (QTest::currentTestFailed()) return;
    }
    qInfo("the window's font: %s, %.1f points", qPrintable(w.font().family()),
          w.font().pointSizeF());
    for (const char* english : StatusStepTexts) {
        w.StatusLabel1->setText(QString::fromStdString(texts(english)));
        checkFits(w.StatusLabel1);
        if (QTest::currentTestFailed()) return;
    }
    for (std::size_t i = 0; i < controls.size(); ++i) {
        QVERIFY(w.rect().contains(controls[i]->geometry()));
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                     qPrintable(QStringLiteral("%1 overlaps %2")
                                    .arg(CaptionText(*controls[i]), CaptionText(*controls[j]))));
        }
    }
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void layoutMatchesTheForm();
    void captionsAreWhole();
    void englishTextsFitAndDoNotOverlap();
    void pseudoTranslatedTextsFitAndDoNotOverlap();
    void textsComeFromTheTextSource();
    void missingDriverEndsBeforeTheEventLoop();
    void noAdapterListed();
    void oneAdapterListedAndSelected();
    void threeAdaptersInDriverOrder();
    void aboutShowsTheTwelveLines();
    void messageBoxIsModalWithOneOkAndNoIcon();
    void fileDialogOffersHexFilesFirst();
    void cancelChangesNothing();
    void uploadWithoutAdapterSaysSelectDevice();
    void typedTextCountsAsNoSelection();
    void hexErrorIsShownAndNothingElseHappens();
    void failedOpenIsShown();
    void fullUploadFinishesOnce();
    void silentAdapterGivesNoAnswerOnce();
    void pulledOutAdapterSaysItWentAwayOnce();
    void returningAdapterFinishesWithTheImage();
    void uploadRefusedWhileBusy();
    void resultShownWhileAboutIsOpen();
    void restoreBootStepsKeepTheirIntervals();
    void closingDuringTransferStopsIt();
    void executableRendersTheWindow();
    void escapedExceptionsAreShown();
};

void WindowTest::layoutMatchesTheForm() {
    SimulatedAdapters sim(OneAdapter);
    WindowUnderTest t;
    TForm1& w = *t.window;
    QCOMPARE(Form1, &w);
    QCOMPARE(w.windowTitle(), Text("Quorvel Loader v1.3b https://quorvel.example"));
    QCOMPARE(Text(ProgramTitle), w.windowTitle());

    const QRect place = ScaledLayout({198, 126, 337, 116});
    QCOMPARE(w.pos(), place.topLeft());
    QCOMPARE(w.size(), place.size());
    QCOMPARE(w.minimumSize(), place.size());
    QCOMPARE(w.maximumSize(), place.size());
    const Qt::WindowFlags flags = w.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    struct Control {
        QWidget* widget;
        QRect place;
        QString text;
        int mnemonic;  // the key that with Alt reaches the control, 0 for none
    };
    const std::vector<Control> controls = {
        {w.Button2, {16, 16, 97, 25}, Text("Upload"), Qt::Key_U},
        {w.ComboBox1, {136, 16, 161, 21}, Text("Quorvel USB adapter"), 0},
        {w.ProgressBar1, {24, 88, 297, 17}, {}, 0},
        {w.Button1, {232, 56, 73, 25}, Text("About-Help"), Qt::Key_A},
        {w.CheckBox1, {16, 56, 97, 17}, Text("Invert DTR RTS"), Qt::Key_I},
        {w.CheckBox2, {120, 56, 97, 17}, Text("Restore boot"), Qt::Key_R},
    };
    for (const Control& c : controls) {
        QCOMPARE(c.widget->parentWidget(), &w);
        QCOMPARE(c.widget->geometry(), ScaledLayout(c.place));
        const auto* button = qobject_cast<QAbstractButton*>(c.widget);
        if (!c.text.isEmpty()) {
            QCOMPARE(button ? VisibleCaption(button->text()) : w.ComboBox1->currentText(), c.text);
        }
        if (button != nullptr) {
            QCOMPARE(button->shortcut(), QKeySequence(Qt::ALT | Qt::Key(c.mnemonic)));
        }
    }
    QVERIFY(!w.CheckBox1->isChecked());
    QVERIFY(!w.CheckBox2->isChecked());
    for (QPushButton* button : {w.Button1, w.Button2}) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }

    QVERIFY(w.ComboBox1->isEditable());
    QCOMPARE(w.ComboBox1->insertPolicy(), QComboBox::NoInsert);
    QCOMPARE(w.ComboBox1->maxVisibleItems(), 8);
    QVERIFY(w.ProgressBar1->orientation() == Qt::Horizontal);
    QCOMPARE(w.ProgressBar1->minimum(), 0);
    QCOMPARE(w.ProgressBar1->maximum(), 100);
    QCOMPARE(w.ProgressBar1->value(), 0);
    QCOMPARE(w.ProgressBar1->focusPolicy(), Qt::NoFocus);

    QVERIFY(!w.Timer1->isActive());
    QVERIFY(!w.Timer2->isActive());
    QCOMPARE(w.Timer1->interval(), 1000);
    QCOMPARE(w.Timer2->interval(), 10);
    QCOMPARE(w.Timer1->timerType(), Qt::PreciseTimer);
    QCOMPARE(w.Timer2->timerType(), Qt::PreciseTimer);

    // Tab order: the controls that take focus by Tab, following the focus chain from Upload.
    QList<QWidget*> order;
    QWidget* next = w.Button2;
    do {
        if (next->parentWidget() == &w && (next->focusPolicy() & Qt::TabFocus)) order.append(next);
        next = next->nextInFocusChain();
    } while (next != w.Button2 && order.size() < 20);
    const QList<QWidget*> expected = {w.Button2, w.ComboBox1, w.Button1, w.CheckBox1, w.CheckBox2};
    QCOMPARE(order, expected);
}

void WindowTest::captionsAreWhole() {
    SimulatedAdapters sim{QString()};  // no adapter: the field shows "Connect adapter first"
    WindowUnderTest t;
    TForm1& w = *t.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    const QFont font = w.font();
    if (font.family() != Text("MS Sans Serif")) QVERIFY(font.pointSizeF() <= 8.0);
    QCOMPARE(w.ComboBox1->currentText(), Text("Connect adapter first"));
    for (QWidget* control :
         std::vector<QWidget*>{w.Button2, w.ComboBox1, w.Button1, w.CheckBox1, w.CheckBox2}) {
        QCOMPARE(control->font(), font);
        const QFontMetrics metrics(control->font());
        const QString text = qobject_cast<QAbstractButton*>(control)
                                 ? VisibleCaption(qobject_cast<QAbstractButton*>(control)->text())
                                 : w.ComboBox1->currentText();
        const QRect room = TextRoom(control);
        QVERIFY2(metrics.horizontalAdvance(text) <= room.width(),
                 qPrintable(QStringLiteral("%1: %2 px of text in %3 px")
                                .arg(text)
                                .arg(metrics.horizontalAdvance(text))
                                .arg(room.width())));
        QVERIFY2(metrics.height() <= room.height(), qPrintable(text));
        QVERIFY(control->rect().contains(room));
    }
}

void WindowTest::englishTextsFitAndDoNotOverlap() {
    CheckTextsFit(&English);
}

void WindowTest::pseudoTranslatedTextsFitAndDoNotOverlap() {
    CheckTextsFit(&Stretched);
}

void WindowTest::textsComeFromTheTextSource() {
    // Every text the window shows, and the names screen readers read, come from its text source.
    SimulatedAdapters sim(OneAdapter);
    WindowUnderTest t;
    TForm1& w = *t.window;
    w.ShowTexts(&Stretched);
    const auto shown = [](const char* english) {
        return QString::fromStdString(Stretched(english));
    };
    QCOMPARE(w.windowTitle(), shown(ProgramTitle));
    QCOMPARE(VisibleCaption(w.Button2->text()), shown(UploadCaption));
    QCOMPARE(VisibleCaption(w.Button1->text()), shown(AboutCaption));
    QCOMPARE(VisibleCaption(w.CheckBox1->text()), shown(InvertCaption));
    QCOMPARE(VisibleCaption(w.CheckBox2->text()), shown(RestoreBootCaption));
    QCOMPARE(w.Label1->text(), shown(AdapterLabelCaption));
    QCOMPARE(w.Label1->buddy(), w.ComboBox1);
    QCOMPARE(w.ComboBox1->lineEdit()->accessibleName(), VisibleCaption(shown(AdapterLabelCaption)));
    QCOMPARE(w.ProgressBar1->accessibleName(), shown(ProgressName));
    QCOMPARE(w.StatusLabel1->text(), shown(StatusIdleText));
    // The list's own entries are the adapters' descriptions, never translated.
    QCOMPARE(w.ComboBox1->currentText(), Text("Quorvel USB adapter"));
}

void WindowTest::missingDriverEndsBeforeTheEventLoop() {
    SimulatedAdapters sim(OneAdapter);
    const QString missing = sim.Path(QStringLiteral("nowhere/libftd2xx.so"));
    {
        auto messages = std::make_shared<RecordingMessages>();
        bool loopRan = false;
        const int result =
            RunProgram({QStringLiteral("QuorvelLoader"), QStringLiteral("--driver"), missing},
                       messages, [&loopRan] {
                           loopRan = true;
                           return 0;
                       });
        QCOMPARE(result, 0);
        QVERIFY(!loopRan);
        // The message, then where the program looked, in the same box.
        QCOMPARE(messages->shown.size(), 1);
        const QStringList lines = messages->shown.front().split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], Text("Can't load FTDI driver."));
        QVERIFY2(lines[1].contains(QStringLiteral("looked only at %1 (--driver)").arg(missing)),
                 qPrintable(lines[1]));
        QCOMPARE(Form1, nullptr);
    }
    // The window itself: the list stays empty and nothing reaches a driver.
    auto messages = std::make_shared<RecordingMessages>();
    TForm1 window(QFile::encodeName(missing).toStdString(), messages);
    QVERIFY(!window.DriverLoaded());
    QCOMPARE(messages->shown.size(), 1);
    QVERIFY(messages->shown.front().startsWith(Text("Can't load FTDI driver.\r\n")));
    QCOMPARE(window.ComboBox1->count(), 0);
    QVERIFY(sim.Events().empty());
}

void WindowTest::noAdapterListed() {
    SimulatedAdapters sim{QString()};
    WindowUnderTest t;
    QVERIFY(t.window->DriverLoaded());
    QCOMPARE(t.window->ComboBox1->count(), 0);
    QCOMPARE(t.window->ComboBox1->currentIndex(), -1);
    QCOMPARE(t.window->ComboBox1->currentText(), Text("Connect adapter first"));
    QCOMPARE(t.window->SelectedAdapterIndex(), -1);
    QVERIFY(t.messages->shown.isEmpty());
}

void WindowTest::oneAdapterListedAndSelected() {
    SimulatedAdapters sim(OneAdapter);
    WindowUnderTest t;
    QCOMPARE(t.window->ComboBox1->count(), 1);
    QCOMPARE(t.window->ComboBox1->itemText(0), Text("Quorvel USB adapter"));
    QCOMPARE(t.window->ComboBox1->currentIndex(), 0);
    QCOMPARE(t.window->ComboBox1->currentText(), Text("Quorvel USB adapter"));
    QCOMPARE(t.window->SelectedAdapterIndex(), 0);
    QVERIFY(t.messages->shown.isEmpty());
}

void WindowTest::threeAdaptersInDriverOrder() {
    SimulatedAdapters sim(
        QStringLiteral("adapter = QV000003 | Zeta bench adapter\n"
                       "adapter = QV000001 | Quorvel USB adapter\n"
                       "adapter = QV000002 | Quorvel USB adapter\n"));
    WindowUnderTest t;
    QComboBox& list = *t.window->ComboBox1;
    QCOMPARE(list.count(), 3);
    QCOMPARE(list.itemText(0), Text("Zeta bench adapter"));
    QCOMPARE(list.itemText(1), Text("Quorvel USB adapter"));
    QCOMPARE(list.itemText(2), Text("Quorvel USB adapter"));
    QCOMPARE(list.currentIndex(), 0);
    QCOMPARE(t.window->SelectedAdapterIndex(), 0);
    // Two entries of the same text are told apart by position alone.
    list.setCurrentIndex(2);
    QCOMPARE(t.window->SelectedAdapterIndex(), 2);
    list.setCurrentIndex(1);
    QCOMPARE(t.window->SelectedAdapterIndex(), 1);
}

void WindowTest::aboutShowsTheTwelveLines() {
    SimulatedAdapters sim(OneAdapter);
    WindowUnderTest t;
    const QString expected = Text(
        "This software is for update firmware Quorvel.\r\n"
        "How to use: \r\n"
        "1) Connect Quorvel to USB, install drivers. \r\n"
        "2) Run the QuorvelLoader. \r\n"
        "3) Select the targed adapter (if connected more that one). \r\n"
        "4) Click [Upload], select .hex, and wait. \r\n"
        "\r\n"
        " Software automatically change instruction on adress 0x0000 to jump on bootloader.\r\n"
        "\r\n"
        "All you are doing, you do it at your own risk, author is not responsible for any damage "
        "emerged using this program!\r\n"
        "\r\n"
        "Quorvel Loader by the Quorvel team, https://quorvel.example");
    QCOMPARE(QString::fromStdString(AboutText), expected);
    QCOMPARE(expected.split(QStringLiteral("\r\n")).size(), 12);

    QTest::mouseClick(t.window->Button1, Qt::LeftButton);
    QCOMPARE(t.messages->shown, QStringList{expected});
    // The command changes nothing and can be used again.
    t.window->Button1Click();
    QCOMPARE(t.messages->shown, (QStringList{expected, expected}));
    QVERIFY(t.window->Button2->isEnabled());
    QVERIFY(!t.window->Timer1->isActive());
}

void WindowTest::messageBoxIsModalWithOneOkAndNoIcon() {
    QWidget owner;
    bool inspected = false;
    QString seenText;
    // Runs inside the box's own modal loop: the timer firing at all shows that timers tick there.
    QTimer::singleShot(50, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        inspected = true;
        seenText = box->text();
        QCOMPARE(box->windowTitle(), Text(ProgramTitle));
        QCOMPARE(box->icon(), QMessageBox::NoIcon);
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->standardButtons(), QMessageBox::Ok);
        QVERIFY(box->isModal());
        box->button(QMessageBox::Ok)->click();
    });
    // Should the box not show up, this ends the wait instead of hanging.
    QTimer::singleShot(10000, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    ModalMessageBox(&owner).Show(Text("first line\r\nsecond line"));
    QVERIFY(inspected);
    QCOMPARE(seenText, Text("first line\nsecond line"));
}

void WindowTest::fileDialogOffersHexFilesFirst() {
    const std::unique_ptr<QFileDialog> dialog = HexFileDialog().MakeDialog();
    QCOMPARE(dialog->nameFilters(),
             (QStringList{Text("Hex files (*.hex)"), Text("All files (*.*)")}));
    QCOMPARE(dialog->selectedNameFilter(), Text("Hex files (*.hex)"));
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
    QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
    QVERIFY(dialog->isSizeGripEnabled());
    QVERIFY(dialog->defaultSuffix().isEmpty());
}

void WindowTest::cancelChangesNothing() {
    SimulatedAdapters sim(OneAdapter);
    WindowUnderTest t(std::nullopt);
    FlashImage.fill(0x5A);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QCOMPARE(t.dialog->asked, 1);
    QVERIFY(t.messages->shown.isEmpty());
    QVERIFY(std::all_of(FlashImage.begin(), FlashImage.end(),
                        [](std::uint8_t b) { return b == 0x5A; }));
    QVERIFY(!t.window->Timer1->isActive());
    QVERIFY(t.window->Button2->isEnabled());
    QVERIFY(!UploadBusy());
    QCOMPARE(SequencerState, 0);
    QVERIFY(HasNoOpen(sim));
}

void WindowTest::uploadWithoutAdapterSaysSelectDevice() {
    SimulatedAdapters sim{QString()};
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QCOMPARE(t.messages->shown, QStringList{Text("Select device.")});
    // The file was read and patched all the same.
    QCOMPARE(FlashImage[0], BootloaderJump[0]);
    QCOMPARE(FlashImage[3], BootloaderJump[3]);
    QCOMPARE(FlashImage[ResetVectorSlot], static_cast<std::uint8_t>(Firmware()[0]));
    QVERIFY(!t.window->Timer1->isActive());
    QVERIFY(t.window->Button2->isEnabled());
    QVERIFY(HasNoOpen(sim));
}

void WindowTest::typedTextCountsAsNoSelection() {
    SimulatedAdapters sim(OneAdapter);
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    QComboBox& list = *t.window->ComboBox1;
    list.setFocus();
    QTest::keyClicks(list.lineEdit(), QStringLiteral(" 2"));
    QCOMPARE(list.currentText(), Text("Quorvel USB adapter 2"));
    QCOMPARE(t.window->SelectedAdapterIndex(), -1);
    // Enter starts Upload: the typed text never becomes an entry, nor a selection.
    QTest::keyClick(list.lineEdit(), Qt::Key_Return);
    QCOMPARE(list.count(), 1);
    QCOMPARE(t.window->SelectedAdapterIndex(), -1);
    QCOMPARE(t.messages->shown, QStringList{Text("Select device.")});

    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QCOMPARE(t.messages->shown, QStringList(2, Text("Select device.")));
    QVERIFY(!t.window->Timer1->isActive());
    QVERIFY(HasNoOpen(sim));

    // Putting the entry's text back makes the selection count again.
    list.lineEdit()->setText(Text("Quorvel USB adapter"));
    QCOMPARE(t.window->SelectedAdapterIndex(), 0);
}

void WindowTest::hexErrorIsShownAndNothingElseHappens() {
    SimulatedAdapters sim(OneAdapter);
    const QString hex = sim.Path(QStringLiteral("broken.hex"));
    // Line 2 has a wrong checksum.
    WriteFile(hex, ":0400000001020304F2\r\n:0400040005060708FF\r\n:00000001FF\r\n");
    WindowUnderTest t(hex);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);

    FlashImageBytes scratch{};
    const HexLoadResult expected = LoadHexFile(scratch, QFile::encodeName(hex).toStdString());
    QVERIFY(!expected.ok);
    QCOMPARE(expected.line, std::size_t{2});
    QCOMPARE(t.messages->shown, QStringList{QString::fromStdString(expected.Message())});
    QVERIFY(t.messages->shown.front().contains(hex));
    QVERIFY(!t.window->Timer1->isActive());
    QVERIFY(t.window->Button2->isEnabled());
    QVERIFY(!UploadBusy());
    QVERIFY(HasNoOpen(sim));
}

void WindowTest::failedOpenIsShown() {
    SimulatedAdapters sim(QStringLiteral("fail = FT_Open\n") + OneAdapter);
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QCOMPARE(t.messages->shown, QStringList{Text("Can't open the adapter.")});
    QVERIFY(!t.window->Timer1->isActive());
    QVERIFY(t.window->Button2->isEnabled());
    QVERIFY(sim.Events(QStringLiteral("FT_SetDtr")).empty());
}

void WindowTest::fullUploadFinishesOnce() {
    SimulatedAdapters sim(OneAdapter);
    // The adapter's flash, written by the simulator as blocks are programmed.
    const QString flashOut = sim.Path(QStringLiteral("flash.bin"));
    WriteFile(sim.Path(QStringLiteral("sim.conf")),
              QStringLiteral("log = %1\n%2flash = blank\nflash_out = %3\n")
                  .arg(sim.Path(QStringLiteral("events.log")), OneAdapter, flashOut)
                  .toUtf8());
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    TimerStateAtShow timer2(*t.messages, t.window->Timer2);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QVERIFY(t.messages->shown.isEmpty());
    QVERIFY(!t.window->Button2->isEnabled());
    QVERIFY(t.window->Timer1->isActive());

    // The transfer starts one full interval after the press, never earlier.
    QTRY_VERIFY_WITH_TIMEOUT(t.window->Timer2->isActive() || !t.messages->shown.isEmpty(),
                             UploadTimeoutMs);
    QVERIFY(clock.elapsed() >= 1000);

    WaitForMessages(*t.messages, 1);
    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});
    QCOMPARE(t.window->ProgressBar1->minimum(), 0);
    QCOMPARE(t.window->ProgressBar1->maximum(), 32576);
    QCOMPARE(t.window->ProgressBar1->value(), 32576);
    QVERIFY(!t.window->Timer2->isActive());
    QVERIFY(!t.window->Timer1->isActive());
    QTRY_VERIFY(t.window->Button2->isEnabled());
    QCOMPARE(
        sim.Events(QStringLiteral("block"), QStringLiteral("result"), QStringLiteral("programmed"))
            .size(),
        std::size_t{509});
    QCOMPARE(timer2.activeAtShow, QList<bool>{false});

    // The adapter holds the patched firmware: the jump at 0, the file's first instruction kept
    // in the slot, the rest of the file in place and erased bytes after it.
    QFile flash(flashOut);
    QVERIFY(flash.open(QIODevice::ReadOnly));
    const QByteArray bytes = flash.readAll();
    QCOMPARE(bytes.size(), qsizetype{0x8000});
    const QByteArray firmware = Firmware();
    QCOMPARE(bytes.left(4), QByteArray("\xA0\xEF\x3F\xF0", 4));
    QCOMPARE(bytes.mid(4, firmware.size() - 4), firmware.mid(4));
    QCOMPARE(bytes.mid(0x7F38, 4), firmware.left(4));
    QCOMPARE(bytes.mid(firmware.size(), 16), QByteArray(16, '\xFF'));
}

void WindowTest::silentAdapterGivesNoAnswerOnce() {
    SimulatedAdapters sim(OneAdapter + QStringLiteral("silent = true\n"));
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    TimerStateAtShow timer2(*t.messages, t.window->Timer2);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    WaitForMessages(*t.messages, 1);
    QCOMPARE(t.messages->shown, QStringList{Text("There is no answer from the adapter.")});
    QCOMPARE(timer2.activeAtShow, QList<bool>{false});
    QCOMPARE(t.window->ProgressBar1->maximum(), 32576);
    QCOMPARE(t.window->ProgressBar1->value(), 0);
    QVERIFY(!t.window->Timer2->isActive());
    QTRY_VERIFY(t.window->Button2->isEnabled());
    // The probe went out and was repeated before the adapter counted as silent.
    QVERIFY(sim.Events(QStringLiteral("FT_Write"), QStringLiteral("data"), QStringLiteral("C1"))
                .size() > 50);
}

// The FT_Open of the reset that starts the bootloader: OpenAdapter's open and reopen, and the
// Upload command's line step come before it.
const QString ResetReopen = QStringLiteral("4");

void WindowTest::pulledOutAdapterSaysItWentAwayOnce() {
    // Pulled out at the reset and never back: every poll answers 1, every reopen fails. The
    // window says the adapter went away, with the reason below, once the polls have failed for
    // the whole window (2 s), long before the probe's resends (5 s) would have run out.
    SimulatedAdapters sim(OneAdapter + QStringLiteral("unplug_at_open = %1\n").arg(ResetReopen));
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    TimerStateAtShow timer2(*t.messages, t.window->Timer2);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    WaitForMessages(*t.messages, 1);
    QCOMPARE(t.messages->shown,
             QStringList{Text("The adapter went away during the upload: the upload was stopped. "
                              "Plug it in again and upload again.\r\nits handle went bad, "
                              "status 1, and every reopen failed for 2000 ms")});
    QCOMPARE(timer2.activeAtShow, QList<bool>{false});
    QTRY_VERIFY(t.window->Button2->isEnabled());
    QVERIFY(!UploadBusy());
    // The probes went out as their waits ran out until the window ended: not all 101.
    const std::size_t probes =
        sim.Events(QStringLiteral("FT_Write"), QStringLiteral("length"), QStringLiteral("1"))
            .size();
    QVERIFY2(probes >= 30 && probes < 101, qPrintable(QString::number(probes)));
    // The reopens were paced by the 10 ms tick.
    const std::size_t failedOpens =
        sim.Events(QStringLiteral("FT_Open"), QStringLiteral("status"), QStringLiteral("2")).size();
    QVERIFY(failedOpens >= 2);
    QVERIFY2(failedOpens <= 2 * 201, qPrintable(QString::number(failedOpens)));
}

void WindowTest::returningAdapterFinishesWithTheImage() {
    // Away for the reset's reopen and the next two; back at 9600 baud with a restarted chip.
    SimulatedAdapters sim(OneAdapter);
    const QString flashOut = sim.Path(QStringLiteral("flash.bin"));
    WriteFile(sim.Path(QStringLiteral("sim.conf")),
              QStringLiteral("log = %1\n%2unplug_at_open = %3 times 3\nflash_out = %4\n")
                  .arg(sim.Path(QStringLiteral("events.log")), OneAdapter, ResetReopen, flashOut)
                  .toUtf8());
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    WaitForMessages(*t.messages, 1);
    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});
    QCOMPARE(sim.Events(QStringLiteral("replugged")).size(), std::size_t{1});

    FlashImageBytes expected{};
    QVERIFY(LoadHexFile(expected, QFile::encodeName(hex).toStdString()).ok);
    PatchResetVector(expected);
    QFile flash(flashOut);
    QVERIFY(flash.open(QIODevice::ReadOnly));
    const QByteArray bytes = flash.readAll();
    QCOMPARE(bytes.left(static_cast<qsizetype>(UploadSize)),
             QByteArray(reinterpret_cast<const char*>(expected.data()),
                        static_cast<qsizetype>(UploadSize)));
}

void WindowTest::uploadRefusedWhileBusy() {
    SimulatedAdapters sim(OneAdapter);
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QCOMPARE(t.dialog->asked, 1);
    QVERIFY(UploadBusy());
    QVERIFY(!t.window->Button2->isEnabled());

    // Neither a click on the disabled button nor the command itself starts anything.
    const std::size_t opens = sim.Events(QStringLiteral("FT_Open")).size();
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    t.window->Button2Click();
    QCOMPARE(t.dialog->asked, 1);
    QVERIFY(t.messages->shown.isEmpty());
    QCOMPARE(sim.Events(QStringLiteral("FT_Open")).size(), opens);

    // Still refused while the transfer runs. The events are handled only up to the step that
    // starts the transfer (the window's own Timer1 slot runs before this one), so no status tick
    // can have reported the result yet, however quickly the simulated adapter answers.
    QEventLoop untilTransfer;
    const auto watch = QObject::connect(t.window->Timer1, &QTimer::timeout, &untilTransfer, [&] {
        if (t.window->Timer2->isActive()) untilTransfer.quit();
    });
    QTimer::singleShot(UploadTimeoutMs, &untilTransfer, &QEventLoop::quit);
    if (!t.window->Timer2->isActive()) untilTransfer.exec();
    QObject::disconnect(watch);
    QVERIFY(t.window->Timer2->isActive());
    QVERIFY(UploadBusy());
    t.window->Button2Click();
    QCOMPARE(t.dialog->asked, 1);
    QVERIFY(t.messages->shown.isEmpty());

    WaitForMessages(*t.messages, 1);
    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});
    QTRY_VERIFY(t.window->Button2->isEnabled());
    // Once idle, Upload is accepted again.
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QCOMPARE(t.dialog->asked, 2);
    t.window->close();
}

void WindowTest::resultShownWhileAboutIsOpen() {
    SimulatedAdapters sim(OneAdapter);
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    bool aboutOpen = false;
    QStringList shownWhileAboutOpen;
    // The About box acts as a modal box does: it runs the event loop until it is dismissed,
    // here when the next message arrives (or after a generous time-out).
    t.messages->onShow = [&](const QString& text) {
        if (aboutOpen) {
            shownWhileAboutOpen.append(text);
            return;
        }
        if (text != QString::fromStdString(AboutText)) return;
        aboutOpen = true;
        QElapsedTimer open;
        open.start();
        while (shownWhileAboutOpen.isEmpty() && open.elapsed() < UploadTimeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        aboutOpen = false;
    };
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QVERIFY(t.window->Timer1->isActive());
    QTest::mouseClick(t.window->Button1, Qt::LeftButton);  // returns when the "box" closes
    QCOMPARE(shownWhileAboutOpen, QStringList{Text("Upload finished successful.")});
    QCOMPARE(t.messages->shown,
             (QStringList{QString::fromStdString(AboutText), Text("Upload finished successful.")}));
    QCOMPARE(t.window->ProgressBar1->value(), 32576);
}

void WindowTest::restoreBootStepsKeepTheirIntervals() {
    SimulatedAdapters sim(OneAdapter);
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    t.window->CheckBox2->setChecked(true);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    // Restore boot was read at the press; Invert is read at every line step that follows.
    t.window->CheckBox2->setChecked(false);
    t.window->CheckBox1->setChecked(true);
    WaitForMessages(*t.messages, 1);
    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});

    const QString command =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(RestoreBootCommand.data()),
                                       static_cast<qsizetype>(RestoreBootCommand.size()))
                                .toHex()
                                .toUpper());
    // The line changes and the two writes of the sequence, in order, up to the transfer's
    // reset: a word for each ("ClrRts", "restore", "probe"), with its time.
    QStringList steps;
    std::vector<std::int64_t> times;
    for (const SimEvent& e : sim.Events()) {
        QString step;
        if (e.name.contains(QStringLiteral("Dtr")) || e.name.contains(QStringLiteral("Rts"))) {
            step = e.name.mid(3);
        } else if (e.name == QStringLiteral("FT_Write")) {
            const QString data = e.fields.value(QStringLiteral("data"));
            if (data == command) step = QStringLiteral("restore");
            if (data == QStringLiteral("C1")) step = QStringLiteral("probe");
        }
        if (step.isEmpty()) continue;
        steps.append(step);
        times.push_back(e.micros);
        if (steps.size() == 11) break;
    }
    const QStringList expected = {
        // OpenAdapter clears both lines; Upload sets both to Invert (off at the press).
        QStringLiteral("ClrDtr"), QStringLiteral("ClrRts"), QStringLiteral("ClrDtr"),
        QStringLiteral("ClrRts"),
        // Step 1: RTS alone to "not Invert", with Invert now on: cleared.
        QStringLiteral("ClrRts"),
        // Step 2: the restore-boot command. Step 3: both lines to Invert (on).
        QStringLiteral("restore"), QStringLiteral("SetDtr"), QStringLiteral("SetRts"),
        // The transfer: the probe, then both lines to "not Invert".
        QStringLiteral("probe"), QStringLiteral("ClrDtr"), QStringLiteral("ClrRts")};
    QCOMPARE(steps, expected);

    // Each step came no earlier than its interval after the one before (lower bounds only:
    // the machine is shared).
    QVERIFY2(times[4] - times[3] >= 1000 * 1000, "step 1 early");
    QVERIFY2(times[5] - times[4] >= 500 * 1000, "step 2 early");
    QVERIFY2(times[6] - times[5] >= 100 * 1000, "step 3 early");
    QVERIFY2(times[8] - times[7] >= 1000 * 1000, "transfer early");
}

void WindowTest::closingDuringTransferStopsIt() {
    SimulatedAdapters sim(OneAdapter + QStringLiteral("silent = true\n"));
    const QString hex = WriteFirmwareHex(sim);
    WindowUnderTest t(hex);
    t.window->show();
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(t.window->Timer2->isActive(), UploadTimeoutMs);
    QVERIFY(UploadBusy());
    QVERIFY(t.window->close());
    QVERIFY(!UploadBusy());
    QVERIFY(!t.window->Timer2->isActive());
    QVERIFY(t.messages->shown.isEmpty());
    // The last line change clears both lines, as a finished transfer leaves them.
    const std::vector<SimEvent> events = sim.Events();
    const auto last = std::find_if(events.rbegin(), events.rend(), [](const SimEvent& e) {
        return e.fields.contains(QStringLiteral("dtr"));
    });
    QVERIFY(last != events.rend());
    QCOMPARE(last->fields.value(QStringLiteral("dtr")), Text("0"));
    QCOMPARE(last->fields.value(QStringLiteral("rts")), Text("0"));
}

void WindowTest::executableRendersTheWindow() {
    SimulatedAdapters sim(OneAdapter);
    struct Run {
        int dpi;
        QStringList driver;
    };
    // --simulate finds the simulated adapter beside the program; the layout scales with the
    // screen's resolution (here 150 %).
    const std::vector<Run> runs = {
        {96, {QStringLiteral("--simulate")}},
        {144, {QStringLiteral("--driver"), SimulatedDriver()}},
    };
    for (const Run& run : runs) {
        const QString png = sim.Path(QStringLiteral("window%1.png").arg(run.dpi));
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_FONT_DPI"), QString::number(run.dpi));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(QUORVEL_WINDOW_PROGRAM),
                      run.driver + QStringList{QStringLiteral("--render"), png});
        QVERIFY(program.waitForFinished(UploadTimeoutMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // The driver loaded: nothing was said.
        QVERIFY2(!program.readAllStandardError().contains("Can't load"), qPrintable(png));
        const QImage image(png);
        QVERIFY(!image.isNull());
        const QSize expected(qRound(337 * run.dpi / 96.0), qRound(116 * run.dpi / 96.0));
        QCOMPARE(image.size() / image.devicePixelRatio(), expected);
    }
}

void WindowTest::escapedExceptionsAreShown() {
    SimulatedAdapters sim(OneAdapter);
    {
        // From a handler: shown, and the window stays usable.
        struct FailingDialog : FileNameSource {
            std::optional<QString> AskFileName() override {
                throw std::runtime_error("the file system went away");
            }
        };
        WindowUnderTest t;
        t.window->OpenDialog1 = std::make_unique<FailingDialog>();
        QTest::mouseClick(t.window->Button2, Qt::LeftButton);
        QCOMPARE(t.messages->shown, QStringList{Text("the file system went away")});
        QVERIFY(t.window->Button2->isEnabled());
        QVERIFY(!t.window->Timer1->isActive());
    }
    // From the event loop: shown, and the program still returns 0.
    auto messages = std::make_shared<RecordingMessages>();
    const int result =
        RunProgram({QStringLiteral("QuorvelLoader"), QStringLiteral("--driver"), SimulatedDriver()},
                   messages, []() -> int { throw std::runtime_error("loop failed"); });
    QCOMPARE(result, 0);
    QCOMPARE(messages->shown, QStringList{Text("loop failed")});
    QCOMPARE(Form1, nullptr);
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
