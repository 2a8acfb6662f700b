// The window uploading through a serial port: --port names a pseudo-terminal whose other end
// plays the simulated chip; the modem-control requests go to the interposer linked into this
// test, which reports them to the chip.
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "adapter/serial_d2xx.h"
#include "image/flash_image.h"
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

}  // namespace

class WindowSerialTest : public QObject {
    Q_OBJECT

  private slots:
    void fullUploadThroughASerialPort();
};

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
