// The window uploading through a serial port: --port names a pseudo-terminal whose other end
// plays the simulated chip; the modem-control requests go to the interposer linked into this
// test, which reports them to the chip. A port that cannot be opened shows why beside the
// message.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QtTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "adapter/serial_d2xx.h"
#include "fake_sysfs.h"
#include "image/flash_image.h"
#include "platform/serial_port_list.h"
#include "pty_chip.h"
#include "ui/upload_sequence.h"
#include "ui/window/main_window.h"
#include "ui/window/program_start.h"
#include "window_test_support.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Longest wait for the upload's result: the first open's settle, the sequence and the transfer.
constexpr int UploadTimeoutMs = 60000;

// The longest an adapter plugged in or pulled out may take to show in the idle window.
constexpr int AdapterChangeShownMs = 2000;

// The entries' texts of the adapter list.
QStringList Entries(const QComboBox& list) {
    QStringList texts;
    for (int i = 0; i < list.count(); ++i) texts.append(list.itemText(i));
    return texts;
}

// Why the port cannot be opened.
enum class Refusal { Permission, Busy };

// Upload through a port that refuses the open for `refusal`: the one message is "Can't open the
// adapter." with the port's path, the system's words and `remedy` on the next line.
void CheckOpenRefused(Refusal refusal, const QString& remedy) {
    test::PtyChip chip(sim::AdapterConfig{});
    qputenv("QUORVEL_PTY_EVENTS", QByteArray::fromStdString(chip.EventsPath()));
    const std::string port = chip.PortPath();
    int holder = -1;
    if (refusal == Refusal::Permission) {
        QCOMPARE(chmod(port.c_str(), 0), 0);
    } else {
        // Another program holds the port as this program would.
        holder = open(port.c_str(), O_RDWR | O_NOCTTY);
        QVERIFY(holder >= 0);
        QCOMPARE(flock(holder, LOCK_EX | LOCK_NB), 0);
        QCOMPARE(ioctl(holder, TIOCEXCL), 0);
    }
    const QString path = QString::fromStdString(port);
    auto messages = std::make_shared<RecordingMessages>();
    TForm1 window(
        ParseProgramArguments({QStringLiteral("QuorvelLoader"), QStringLiteral("--port"), path})
            .backend,
        messages);
    QVERIFY(window.DriverLoaded());
    window.OpenDialog1 =
        std::make_unique<ScriptedDialog>(QStringLiteral(QUORVEL_SOURCE_DIR "/examples/blink.hex"));
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    if (holder >= 0) close(holder);

    QCOMPARE(messages->shown.size(), 1);
    const QStringList lines = messages->shown.front().split(QStringLiteral("\r\n"));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("Can't open the adapter."));
    QVERIFY2(lines[1].startsWith(path + QStringLiteral(": ")), qPrintable(lines[1]));
    QVERIFY2(lines[1].endsWith(remedy), qPrintable(lines[1]));
    QVERIFY(window.Button2->isEnabled());
    QVERIFY(!UploadBusy());
}

}  // namespace

class WindowSerialTest : public QObject {
    Q_OBJECT

  private slots:
    void fullUploadThroughASerialPort();
    void permissionFailureShowsItsReason();
    void busyPortShowsItsReason();
    void serialPortsComeAndGo();
    void anAdapterPulledOutAfterAnUploadLeavesTheList();
};

void WindowSerialTest::serialPortsComeAndGo() {
    if (!platform::SerialPortListingBuilt()) QSKIP("this build cannot list serial ports");
    // The system's ports, as the interposer linked into this test shows them to the listing.
    test::FakeSysfs sysfs({{"ttyUSB1", "0403", "6001", "QV000002", "Adapter B", ""}});
    qputenv("QUORVEL_FAKE_SYSFS", QByteArray::fromStdString(sysfs.Root()));

    auto messages = std::make_shared<RecordingMessages>();
    TForm1 window(ParseProgramArguments({QStringLiteral("QuorvelLoader"),
                                         QStringLiteral("--backend"), QStringLiteral("serial")})
                      .backend,
                  messages);
    QVERIFY(window.DriverLoaded());
    QComboBox& list = *window.ComboBox1;
    QCOMPARE(Entries(list), QStringList{QStringLiteral("Adapter B")});
    QCOMPARE(list.currentIndex(), 0);

    // A port plugged in ahead of the selected one: B stays selected, by its serial number.
    sysfs.Plug({"ttyUSB0", "0403", "6001", "QV000001", "Adapter A", ""});
    QTRY_COMPARE_WITH_TIMEOUT(
        Entries(list), (QStringList{QStringLiteral("Adapter A"), QStringLiteral("Adapter B")}),
        AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), 1);
    QCOMPARE(QString::fromStdString(SerialPortPath(1)), QStringLiteral("/dev/ttyUSB1"));

    sysfs.Unplug("ttyUSB1");
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), QStringList{QStringLiteral("Adapter A")},
                              AdapterChangeShownMs);
    QCOMPARE(list.currentIndex(), -1);
    sysfs.Unplug("ttyUSB0");
    QTRY_COMPARE_WITH_TIMEOUT(list.count(), 0, AdapterChangeShownMs);
    QCOMPARE(list.currentText(), QStringLiteral("Connect adapter first"));
    QVERIFY(messages->shown.isEmpty());
}

void WindowSerialTest::anAdapterPulledOutAfterAnUploadLeavesTheList() {
    if (!platform::SerialPortListingBuilt()) QSKIP("this build cannot list serial ports");
    // Upload, pull the adapter out, plug in another: the window holds the first one's port open
    // since the upload; it must leave the list (no ghost keeping the selection), its port closed.
    test::PtyChip first(sim::AdapterConfig{});
    test::PtyChip second(sim::AdapterConfig{});
    qputenv("QUORVEL_PTY_EVENTS", QByteArray::fromStdString(first.EventsPath()));
    test::FakeSysfs sysfs({{"ttyUSB0", "0403", "6001", "QV000001", "Adapter A", first.PortPath()}});
    qputenv("QUORVEL_FAKE_SYSFS", QByteArray::fromStdString(sysfs.Root()));
    qputenv("QUORVEL_FAKE_DEV", QByteArray::fromStdString(sysfs.Root() + "/dev"));

    auto messages = std::make_shared<RecordingMessages>();
    TForm1 window(ParseProgramArguments({QStringLiteral("QuorvelLoader"),
                                         QStringLiteral("--backend"), QStringLiteral("serial")})
                      .backend,
                  messages);
    QVERIFY(window.DriverLoaded());
    QComboBox& list = *window.ComboBox1;
    QCOMPARE(Entries(list), QStringList{QStringLiteral("Adapter A")});
    window.OpenDialog1 =
        std::make_unique<ScriptedDialog>(QStringLiteral(QUORVEL_SOURCE_DIR "/examples/blink.hex"));
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!messages->shown.isEmpty(), UploadTimeoutMs);
    QCOMPARE(messages->shown, QStringList{QStringLiteral("Upload finished successful.")});
    QTRY_VERIFY(!UploadBusy());

    sysfs.Unplug("ttyUSB0");
    sysfs.Plug({"ttyUSB1", "0403", "6001", "QV000002", "Adapter B", second.PortPath()});
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list), QStringList{QStringLiteral("Adapter B")},
                              AdapterChangeShownMs);
    QCOMPARE(QString::fromStdString(SerialPortPath(0)), QStringLiteral("/dev/ttyUSB1"));
    // The first port was closed: the chip saw its last close.
    QTRY_VERIFY(!first.Log().empty() && first.Log().back().name == "closed" &&
                first.Log().back().Field("open") == "0");
}

void WindowSerialTest::permissionFailureShowsItsReason() {
    CheckOpenRefused(Refusal::Permission,
                     QStringLiteral("(permission denied: add your user to the dialout group)"));
}

void WindowSerialTest::busyPortShowsItsReason() {
    CheckOpenRefused(Refusal::Busy, QStringLiteral("(busy: another program has the port)"));
}

void WindowSerialTest::fullUploadThroughASerialPort() {
    test::PtyChip chip(sim::AdapterConfig{});
    qputenv("QUORVEL_PTY_EVENTS", QByteArray::fromStdString(chip.EventsPath()));
    const QString port = QString::fromStdString(chip.PortPath());
    const ProgramOptions options =
        ParseProgramArguments({QStringLiteral("QuorvelLoader"), QStringLiteral("--port"), port});
    QCOMPARE(QString::fromStdString(options.backend.port), port);

    auto messages = std::make_shared<RecordingMessages>();
    TForm1 window(options.backend, messages);
    QVERIFY(window.DriverLoaded());
    QCOMPARE(window.ComboBox1->count(), 1);
    QCOMPARE(window.ComboBox1->itemText(0), port);
    window.OpenDialog1 =
        std::make_unique<ScriptedDialog>(QStringLiteral(QUORVEL_SOURCE_DIR "/examples/blink.hex"));

    // The port's first open restarts the chip, and the upload waits 2.5 s for it to settle:
    // meanwhile the window's event loop runs. The click returns while the port still settles,
    // and timers keep firing during the settle.
    int beatsWhileSettling = 0;
    QTimer heartbeat;
    heartbeat.setInterval(20);
    QObject::connect(&heartbeat, &QTimer::timeout, [&beatsWhileSettling] {
        if (SerialSettleLeft(0).count() > 0) ++beatsWhileSettling;
    });
    heartbeat.start();
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    QVERIFY(UploadBusy());
    QVERIFY(SerialSettleLeft(0).count() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(beatsWhileSettling >= 2, UploadTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!messages->shown.isEmpty(), UploadTimeoutMs);
    QCOMPARE(messages->shown, QStringList{QStringLiteral("Upload finished successful.")});
    QTRY_VERIFY(!UploadBusy());

    // What the program's end does: the port closed for real, its lines left as they are.
    CloseSerialPorts();
    const sim::ChipFlash flash = chip.Flash();
    QVERIFY(std::equal(FlashImage.begin(), FlashImage.begin() + UploadSize, flash.begin()));
    const auto events = chip.Log();
    QCOMPARE(std::count_if(events.begin(), events.end(),
                           [](const test::ChipEvent& e) {
                               return e.name == "block" && e.Field("result") == "programmed";
                           }),
             std::ptrdiff_t{509});
    QTRY_VERIFY(!chip.Log().empty() && chip.Log().back().name == "closed");
    for (const auto& e : chip.Log()) QVERIFY(e.Field("cause") != "hangup");
}

QTEST_MAIN(WindowSerialTest)
#include "window_serial_test.moc"
