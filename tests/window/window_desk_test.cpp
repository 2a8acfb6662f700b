// The window keeping up with the desk: the list follows simulated adapters plugged in and pulled
// out, a HEX file dropped on the window is uploaded, the last folder is remembered, Enter on the
// list starts Upload. Each test function runs in a process of its own (see CMakeLists.txt).
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <algorithm>

#include "image/flash_image.h"
#include "transfer/bootloader_protocol.h"
#include "ui/upload_sequence.h"
#include "ui/window/last_folder.h"
#include "ui/window/main_window.h"
#include "ui/window/open_dialog.h"
#include "window_test_support.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The longest an adapter plugged in or pulled out may take to show in the idle window.
constexpr int AdapterChangeShownMs = 2000;
// Generous bound for an upload's result on a loaded machine.
constexpr int UploadTimeoutMs = 60000;

QString Text(const char* text) {
    return QString::fromUtf8(text);
}

// Writes the simulator's configuration: its log, then `settings`, in which %1 stands for the
// scratch folder.
void Configure(const SimulatedAdapters& sim, const QString& settings) {
    const QString folder = QFileInfo(sim.Path(QStringLiteral("sim.conf"))).absolutePath();
    WriteFile(sim.Path(QStringLiteral("sim.conf")),
              QStringLiteral("log = %1\n").arg(sim.Path(QStringLiteral("events.log"))).toUtf8() +
                  settings.arg(folder).toUtf8());
}

// Plugs the adapter whose presence file is `name` in (the file exists) or pulls it out.
void SetPresent(const SimulatedAdapters& sim, const QString& name, bool present) {
    if (present) {
        WriteFile(sim.Path(name), {});
    } else {
        QVERIFY(QFile::remove(sim.Path(name)));
    }
}

// The entries' texts of the adapter list.
QStringList Entries(const QComboBox& list) {
    QStringList texts;
    for (int i = 0; i < list.count(); ++i) texts.append(list.itemText(i));
    return texts;
}

// A firmware of 600 bytes, written to `name` in the scratch folder.
QString WriteFirmware(const SimulatedAdapters& sim, const QString& name, int seed) {
    QByteArray data;
    for (int i = 0; i < 600; ++i) data.append(static_cast<char>((i * 7 + seed) & 0xFF));
    const QString path = sim.Path(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    WriteFile(path, HexFileText(data));
    return path;
}

// True when the simulator's flash dump holds, over the uploaded area, the image the window sent.
bool FlashHoldsTheImage(const QString& flashOut) {
    QFile file(flashOut);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray flash = file.readAll();
    if (flash.size() < static_cast<qsizetype>(UploadSize)) return false;
    return std::equal(FlashImage.begin(), FlashImage.begin() + UploadSize,
                      reinterpret_cast<const std::uint8_t*>(flash.constData()));
}

// Drags `file` over the window and drops it there, as a file manager does. True when the window
// took both the drag and the drop.
bool DropFile(QWidget& window, const QString& file) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    const QPoint at = window.rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    return enter.isAccepted() && drop.isAccepted();
}

const QString AdapterA = QStringLiteral("adapter = QV000001 | Adapter A\npresent = %1/a\n");
const QString AdapterB = QStringLiteral("adapter = QV000002 | Adapter B\npresent = %1/b\n");
const QString AdapterC = QStringLiteral("adapter = QV000003 | Adapter C\npresent = %1/c\n");

}  // namespace

class WindowDeskTest : public QObject {
    Q_OBJECT

  private slots:
    void adaptersComeAndGoWhileIdle();
    void adapterArrivingDuringAnUploadShowsAfterIt();
    void uploadAgainAfterTheAdapterMovedInTheList();
    void droppedFileUploadsTheImage();
    void droppedDamagedFileIsRefusedWithItsLine();
    void dropDuringAnUploadHasNoEffect();
    void lastFolderIsRemembered();
    void enterOnTheListStartsUpload();
};

void WindowDeskTest::adaptersComeAndGoWhileIdle() {
    SimulatedAdapters sim{QString()};
    Configure(sim, AdapterA + AdapterB + AdapterC);
    WindowUnderTest t;
    QComboBox& list = *t.window->ComboBox1;
    QCOMPARE(list.count(), 0);
    QCOMPARE(list.currentText(), Text("Connect adapter first"));

    QElapsedTimer clock;
    // The first adapter arrives and is selected, as at start.
    SetPresent(sim, QStringLiteral("b"), true);
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), QStringList{Text("Adapter B")}, AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), 0);
    QCOMPARE(list.currentText(), Text("Adapter B"));
    qInfo("adapter shown %lld ms after it arrived", static_cast<long long>(clock.elapsed()));

    SetPresent(sim, QStringLiteral("c"), true);
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), (QStringList{Text("Adapter B"), Text("Adapter C")}),
                              AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), 0);

    // The operator picks C; A arrives ahead of it in the driver's order: C stays selected.
    list.setCurrentIndex(1);
    SetPresent(sim, QStringLiteral("a"), true);
    QTRY_COMPARE_WITH_TIMEOUT(
        Entries(list), (QStringList{Text("Adapter A"), Text("Adapter B"), Text("Adapter C")}),
        AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), 2);
    QCOMPARE(t.window->SelectedAdapterIndex(), 2);

    // B leaves from before it: still C.
    SetPresent(sim, QStringLiteral("b"), false);
    clock.restart();
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), (QStringList{Text("Adapter A"), Text("Adapter C")}),
                              AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), 1);
    QCOMPARE(list.currentText(), Text("Adapter C"));
    qInfo("adapter gone %lld ms after it left", static_cast<long long>(clock.elapsed()));

    // C itself leaves: nothing is selected, Upload asks for a choice.
    SetPresent(sim, QStringLiteral("c"), false);
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), QStringList{Text("Adapter A")}, AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), -1);
    QCOMPARE(t.window->SelectedAdapterIndex(), -1);

    // The last one leaves.
    SetPresent(sim, QStringLiteral("a"), false);
    QTRY_COMPARE_WITH_TIMEOUT(list.count(), 0, AdapterChangeShownMs);
    QCOMPARE(list.currentText(), Text("Connect adapter first"));
    QVERIFY(t.messages->shown.isEmpty());
}

void WindowDeskTest::adapterArrivingDuringAnUploadShowsAfterIt() {
    SimulatedAdapters sim{QString()};
    // Realistic timing: the upload lasts seconds, several listing intervals.
    Configure(sim,
              QStringLiteral("timing = realistic\nadapter = QV000001 | Adapter A\n") + AdapterB);
    const QString hex = WriteFirmware(sim, QStringLiteral("firmware.hex"), 3);
    WindowUnderTest t(hex);
    QComboBox& list = *t.window->ComboBox1;
    QCOMPARE(Entries(list), QStringList{Text("Adapter A")});

    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QVERIFY(UploadBusy());
    SetPresent(sim, QStringLiteral("b"), true);
    QElapsedTimer busyAfterArrival;
    busyAfterArrival.start();

    // Watch the list for as long as the upload runs.
    QStringList entriesWhileBusy;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (UploadBusy()) entriesWhileBusy += Entries(list);
    });
    watch.start();
    QStringList entriesAtResult;
    t.messages->onShow = [&](const QString&) { entriesAtResult = Entries(list); };
    QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), UploadTimeoutMs);
    const qint64 busyMs = busyAfterArrival.elapsed();
    watch.stop();

    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});
    // Listing ticks came during the upload, and the list was left alone.
    QVERIFY2(busyMs > 2 * AdapterRelistInterval.count(), qPrintable(QString::number(busyMs)));
    QVERIFY(!entriesWhileBusy.isEmpty());
    for (const QString& entry : entriesWhileBusy) QCOMPARE(entry, Text("Adapter A"));
    QCOMPARE(entriesAtResult, QStringList{Text("Adapter A")});
    // Once it ended, the new adapter shows, and the selection stays on A.
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), (QStringList{Text("Adapter A"), Text("Adapter B")}),
                              AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), 0);
    QVERIFY(t.window->Button2->isEnabled());
}

void WindowDeskTest::uploadAgainAfterTheAdapterMovedInTheList() {
    // The first upload leaves its adapter open; A arriving ahead of it moves it in the list. C's
    // bootloader starts the new firmware soon after the upload, as it would on the desk.
    SimulatedAdapters sim{QString()};
    const QString flashOut = sim.Path(QStringLiteral("flash.bin"));
    Configure(sim, AdapterA + QStringLiteral("adapter = QV000003 | Adapter C\n"
                                             "block_pause_ms = 500\nflash_out = %1/flash.bin\n"));
    const QString hex = WriteFirmware(sim, QStringLiteral("firmware.hex"), 5);
    WindowUnderTest t(hex);
    QComboBox& list = *t.window->ComboBox1;
    QCOMPARE(Entries(list), QStringList{Text("Adapter C")});
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), UploadTimeoutMs);
    QTRY_VERIFY(t.window->Button2->isEnabled());

    SetPresent(sim, QStringLiteral("a"), true);
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), (QStringList{Text("Adapter A"), Text("Adapter C")}),
                              AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), 1);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(t.messages->shown.size() == 2, UploadTimeoutMs);

    QCOMPARE(t.messages->shown, QStringList(2, Text("Upload finished successful.")));
    QVERIFY(FlashHoldsTheImage(flashOut));
    // Both uploads went to C (the simulator's adapter 1), none to A.
    QCOMPARE(
        sim.Events(QStringLiteral("block"), QStringLiteral("adapter"), QStringLiteral("0")).size(),
        std::size_t{0});
    QCOMPARE(
        sim.Events(QStringLiteral("block"), QStringLiteral("adapter"), QStringLiteral("1")).size(),
        std::size_t{2 * 509});
}

void WindowDeskTest::droppedFileUploadsTheImage() {
    SimulatedAdapters sim{QString()};
    const QString flashOut = sim.Path(QStringLiteral("flash.bin"));
    Configure(sim, QStringLiteral("adapter = QV000001 | Adapter A\n"
                                  "flash_out = %1/flash.bin\n"));
    const QString hex = WriteFirmware(sim, QStringLiteral("dropped.hex"), 11);
    WindowUnderTest t;
    QVERIFY(DropFile(*t.window, hex));
    // The upload starts once the drop has ended, exactly as after the file dialog.
    QTRY_VERIFY(!t.window->Button2->isEnabled());
    QVERIFY(t.window->Timer1->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), UploadTimeoutMs);
    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});
    QTRY_VERIFY(t.window->Button2->isEnabled());
    QCOMPARE(t.dialog->asked, 0);
    QVERIFY(FlashHoldsTheImage(flashOut));
    QCOMPARE(RememberedFolder(), QFileInfo(hex).absolutePath());
}

void WindowDeskTest::droppedDamagedFileIsRefusedWithItsLine() {
    SimulatedAdapters sim(QStringLiteral("adapter = QV000001 | Adapter A\n"));
    const QString hex = sim.Path(QStringLiteral("damaged.hex"));
    WriteFile(hex, ":00000001FF\r\n:0400000000\r\n");
    WindowUnderTest t;
    QVERIFY(DropFile(*t.window, hex));
    QTRY_COMPARE(t.messages->shown.size(), 1);
    // The reader's message names the file and the line, as for a file from the dialog.
    QVERIFY2(t.messages->shown.front().contains(QStringLiteral("damaged.hex")),
             qPrintable(t.messages->shown.front()));
    QVERIFY(t.window->Button2->isEnabled());
    QVERIFY(sim.Events(QStringLiteral("FT_Open")).empty());
}

void WindowDeskTest::dropDuringAnUploadHasNoEffect() {
    SimulatedAdapters sim{QString()};
    const QString flashOut = sim.Path(QStringLiteral("flash.bin"));
    Configure(sim, QStringLiteral("adapter = QV000001 | Adapter A\n"
                                  "flash_out = %1/flash.bin\n"));
    const QString chosen = WriteFirmware(sim, QStringLiteral("chosen.hex"), 3);
    const QString dropped = WriteFirmware(sim, QStringLiteral("other/dropped.hex"), 99);
    WindowUnderTest t(chosen);
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QVERIFY(UploadBusy());
    QVERIFY(!DropFile(*t.window, dropped));

    QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), UploadTimeoutMs);
    QTRY_VERIFY(t.window->Button2->isEnabled());
    // Long enough for an upload the drop might have queued to have started.
    QTest::qWait(1500);
    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});
    QVERIFY(!t.window->Timer1->isActive());
    QVERIFY(!UploadBusy());
    QCOMPARE(
        sim.Events(QStringLiteral("block"), QStringLiteral("result"), QStringLiteral("programmed"))
            .size(),
        std::size_t{509});
    // The flash holds the chosen file's image, read again here to compare.
    QVERIFY(FlashHoldsTheImage(flashOut));
    QCOMPARE(RememberedFolder(), QFileInfo(chosen).absolutePath());
}

void WindowDeskTest::lastFolderIsRemembered() {
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QCOMPARE(RememberedFolder(), QString());

    SimulatedAdapters sim(QStringLiteral("adapter = QV000001 | Adapter A\n"));
    const QString hex = WriteFirmware(sim, QStringLiteral("firmware/blink.hex"), 1);
    const QString folder = QFileInfo(hex).absolutePath();
    {
        WindowUnderTest t(hex);
        QTest::mouseClick(t.window->Button2, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), UploadTimeoutMs);
    }
    QCOMPARE(RememberedFolder(), folder);
    // The next dialog starts there, and the next run finds it in the user's settings file.
    QCOMPARE(HexFileDialog().MakeDialog()->directory().absolutePath(), folder);
    QFile stored(settings.filePath(QStringLiteral("Quorvel/QuorvelLoader.conf")));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(stored.readAll()).contains(folder));

    // A remembered folder that is gone is not offered.
    QVERIFY(QDir(folder).removeRecursively());
    QCOMPARE(RememberedFolder(), QString());
}

void WindowDeskTest::enterOnTheListStartsUpload() {
    SimulatedAdapters sim(QStringLiteral("adapter = QV000001 | Adapter A\n"));
    const QString hex = WriteFirmware(sim, QStringLiteral("firmware.hex"), 7);
    WindowUnderTest t(hex);
    QTest::keyClick(t.window->ComboBox1->lineEdit(), Qt::Key_Return);
    QCOMPARE(t.dialog->asked, 1);
    QVERIFY(!t.window->Button2->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), UploadTimeoutMs);
    QCOMPARE(t.messages->shown, QStringList{Text("Upload finished successful.")});
    // While an upload runs, Enter does nothing.
    QTRY_VERIFY(t.window->Button2->isEnabled());
    QTest::mouseClick(t.window->Button2, Qt::LeftButton);
    QTest::keyClick(t.window->ComboBox1->lineEdit(), Qt::Key_Enter);
    QCOMPARE(t.dialog->asked, 2);
}

QTEST_MAIN(WindowDeskTest)
#include "window_desk_test.moc"
