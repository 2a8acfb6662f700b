// "Check for firmware…" driven as the operator would, on a virtual display (Xvfb), against the
// example's signed feed served over HTTPS on 127.0.0.1 (tests/feed/https_feed_server.py, with a
// throwaway certificate authority made by the system's openssl) and the simulated adapter. Each
// test function runs in a process of its own (see CMakeLists.txt).
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QtTest>

#include "image/flash_image.h"
#include "image/hex_reader.h"
#include "ui/messages.h"
#include "ui/window/feed_dialog.h"
#include "ui/window/window_font.h"
#include "window_test_support.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Generous bounds for a loaded machine: the feed's fetch and the instant simulated upload take
// well under a few seconds.
constexpr int FeedTimeoutMs = 60000;

const QString ExampleFeed = QStringLiteral(QUORVEL_SOURCE_DIR "/examples/feed/");

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder with the example feed, a throwaway certificate authority and the certificate it
// signs for 127.0.0.1, the HTTPS server on it, and the maker's configuration naming the feed.
class ServedFeed {
  public:
    ServedFeed() {
        QVERIFY(dir_.isValid());
        QVERIFY(QDir().mkpath(Path("feed")));
        for (const char* name :
             {"blink-1.0.hex", "blink-1.1.hex", "test-key.pub", "feed.json", "feed.json.minisig"}) {
            QVERIFY(QFile::copy(ExampleFeed + QLatin1String(name), Feed(QLatin1String(name))));
            QFile::setPermissions(Feed(QLatin1String(name)), QFile::ReadOwner | QFile::WriteOwner);
        }
        const QString ec =
            QStringLiteral("-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2");
        Run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -subj '/CN=Quorvel test CA'");
        WriteFile(Path("san.ext"), "subjectAltName=IP:127.0.0.1\n");
        Run("openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
        Run(
            QStringLiteral("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                           "-CAcreateserial -days 2 -out server.pem -extfile san.ext"));
        // The firmware cache starts empty; the sequence record lives in the test's settings.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(Path("cache")));
        qputenv("no_proxy", "127.0.0.1");
        qunsetenv("https_proxy");
        qunsetenv("HTTPS_PROXY");
    }
    ~ServedFeed() {
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished();
        }
    }

    QString Path(const QString& name) const { return dir_.filePath(name); }
    QString Feed(const QString& name) const { return dir_.filePath("feed/" + name); }

    // Starts the server and writes the maker's configuration with `channel` (beta: its newest
    // release is 1.1), named in QUORVEL_FEED_CONFIG.
    void Serve(const QString& channel = QStringLiteral("beta")) {
        server_.setProgram(QStringLiteral("/usr/bin/python3"));
        server_.setArguments({QStringLiteral(QUORVEL_SOURCE_DIR "/tests/feed/https_feed_server.py"),
                              Path("feed"), Path("server.pem"), Path("server.key")});
        server_.start();
        QVERIFY(server_.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(server_.canReadLine(), FeedTimeoutMs);
        const QByteArray line = server_.readLine().trimmed();
        QVERIFY2(line.startsWith("port "), line.constData());
        const QString url =
            QStringLiteral("https://127.0.0.1:%1/feed.json").arg(QString::fromLatin1(line.mid(5)));
        const QJsonObject config{{"url", url},
                                 {"key", Feed("test-key.pub")},
                                 {"channel", channel},
                                 {"ca_file", Path("ca.pem")}};
        WriteFile(Path("maker-feed.json"), QJsonDocument(config).toJson());
        qputenv("QUORVEL_FEED_CONFIG", QFile::encodeName(Path("maker-feed.json")));
    }

    // The requests the server logged so far.
    QString Log() {
        log_ += QString::fromUtf8(server_.readAllStandardError());
        return log_;
    }

  private:
    void Run(const QString& command) {
        QProcess shell;
        shell.setWorkingDirectory(dir_.path());
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        QVERIFY(shell.waitForFinished(FeedTimeoutMs));
        QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
    }

    QTemporaryDir dir_;
    QProcess server_;
    QString log_;
};

// The image an upload of the HEX file `path` leaves in flash 0x0000..0x7F3F.
QByteArray ImageOf(const QString& path) {
    const QByteArray hex = ReadAll(path);
    FlashImageBytes image;
    image.fill(ErasedByte);
    const HexLoadResult loaded =
        LoadHexBytes(image, reinterpret_cast<const std::uint8_t*>(hex.constData()),
                     static_cast<std::size_t>(hex.size()), path.toStdString());
    if (!loaded.ok) return {};
    PatchResetVector(image);
    return QByteArray(reinterpret_cast<const char*>(image.data()), UploadSize);
}

// Opens "Check for firmware…" and waits until the feed's check ended.
FeedDialog* OpenFeedDialog(TForm1& w) {
    if (w.Button3 == nullptr) return nullptr;
    QTest::mouseClick(w.Button3, Qt::LeftButton);
    auto* dialog = dynamic_cast<FeedDialog*>(w.FeedDialog1.data());
    if (dialog == nullptr) return nullptr;
    if (!QTest::qWaitFor([dialog] { return !dialog->Busy(); }, FeedTimeoutMs)) return nullptr;
    return dialog;
}

}  // namespace

class WindowFeedTest : public QObject {
    Q_OBJECT

  private slots:
    void withoutTheMakersConfigurationTheWindowIsAsBefore();
    void installsTheNewestReleaseOverHttps();
    void aSpoiledFeedOrFirmwareIsRefusedWithNothingWritten();
    void theStableChannelListsTheStableReleasesOnly();
};

void WindowFeedTest::withoutTheMakersConfigurationTheWindowIsAsBefore() {
    SimulatedAdapters sim(QStringLiteral("adapter = QV000001 | Quorvel USB adapter\n"));
    qputenv("QUORVEL_FEED_CONFIG", QFile::encodeName(sim.Path(QStringLiteral("none.json"))));
    WindowUnderTest t;
    QVERIFY(t.window->Button3 == nullptr);
    const double scale = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 96.0;
    QCOMPARE(t.window->height(), qRound(116 * scale));
    const QList<QPushButton*> buttons = t.window->findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 2);
}

void WindowFeedTest::installsTheNewestReleaseOverHttps() {
    ServedFeed served;
    served.Serve();
    SimulatedAdapters sim(QStringLiteral("adapter = QV000001 | Quorvel USB adapter\n"
                                         "flash_out = %1\n")
                              .arg(served.Path("flash.bin")));
    WindowUnderTest t;
    TForm1& w = *t.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.Button3 != nullptr);
    QCOMPARE(VisibleCaption(w.Button3->text()), QString::fromUtf8("Check for firmware\u2026"));
    QCOMPARE(w.Button3->shortcut(), QKeySequence(Qt::ALT | Qt::Key_C));
    QVERIFY(w.rect().contains(w.Button3->geometry()));

    const QByteArray image = ImageOf(served.Feed(QStringLiteral("blink-1.1.hex")));
    QCOMPARE(image.size(), static_cast<qsizetype>(UploadSize));
    // Cold: nothing cached. Warm: the firmware checked in the first run is taken from the cache.
    for (const char* cache : {"cold", "warm"}) {
        QFile::remove(served.Path("flash.bin"));
        t.messages->shown.clear();
        QPointer<FeedDialog> dialog = OpenFeedDialog(w);
        QVERIFY(dialog != nullptr);
        QVERIFY2(t.messages->shown.isEmpty(), qPrintable(t.messages->shown.join('\n')));
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->ReleasesLabel->buddy(), dialog->ReleaseList);
        QVERIFY(!dialog->ReleaseList->accessibleName().isEmpty());
        QVERIFY(!dialog->DownloadBar->accessibleName().isEmpty());

        QTreeWidget* list = dialog->ReleaseList;
        QCOMPARE(list->topLevelItemCount(), 2);
        const QTreeWidgetItem* newest = list->currentItem();
        QVERIFY(newest != nullptr);
        QCOMPARE(newest->text(0), QStringLiteral("Blink"));
        QCOMPARE(newest->text(1), QStringLiteral("1.1 (newest)"));
        QCOMPARE(newest->text(2), QStringLiteral("2026-12-18"));
        QCOMPARE(newest->text(3), QStringLiteral("beta"));
        QCOMPARE(newest->text(4),
                 QStringLiteral("The version string reads 1.1; nothing else changed."));
        QVERIFY(newest->font(1).bold());
        QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("1.0"));
        QVERIFY(dialog->InstallButton->isEnabled());

        // The bar still shows the last upload's end until the next transfer starts.
        w.ProgressBar1->setValue(0);
        QElapsedTimer sinceInstall;
        sinceInstall.start();
        QTest::mouseClick(dialog->InstallButton, Qt::LeftButton);
        // The first block: the window's bar moves once the first block was acknowledged.
        QTRY_VERIFY_WITH_TIMEOUT(w.ProgressBar1->value() > 0, FeedTimeoutMs);
        qInfo("Install to the first block, %s cache: %lld ms", cache,
              static_cast<long long>(sinceInstall.elapsed()));
        QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), FeedTimeoutMs);
        QCOMPARE(t.messages->shown, QStringList{QString::fromUtf8(UploadFinishedText)});
        QTRY_VERIFY_WITH_TIMEOUT(dialog == nullptr, FeedTimeoutMs);
        QCOMPARE(ReadAll(served.Path("flash.bin")).left(UploadSize), image);
    }
    // The firmware was fetched once; the warm run took it from the cache after checking it.
    QCOMPARE(served.Log().count(QStringLiteral("GET /blink-1.1.hex")), 1);
    QCOMPARE(served.Log().count(QStringLiteral("GET /feed.json ")), 2);
}

void WindowFeedTest::aSpoiledFeedOrFirmwareIsRefusedWithNothingWritten() {
    ServedFeed served;
    SimulatedAdapters sim(QStringLiteral("adapter = QV000001 | Quorvel USB adapter\n"));
    // Each case spoils the served files, opens the dialog, and installs the newest when the
    // feed was listed; the message names the check that refused it.
    struct Case {
        const char* what;
        const char* file;   // the file spoiled
        const char* check;  // words of the message
        bool listed;        // the feed passed: the refusal comes at Install
    };
    const Case cases[] = {
        {"one changed byte in the feed", "feed.json", "signature check failed", false},
        {"a firmware swapped on the server", "blink-1.1.hex", "firmware check failed", true},
    };
    served.Serve();
    WindowUnderTest t;
    TForm1& w = *t.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (const Case& c : cases) {
        const QByteArray original = ReadAll(served.Feed(QLatin1String(c.file)));
        QByteArray spoiled = original;
        // One byte inside a line: "Blink" becomes "Bli0k" in the feed, a digit of the first
        // record changes in the HEX file.
        const qsizetype at = spoiled.indexOf(QByteArray(c.file) == "feed.json" ? "Blink" : ":10");
        QVERIFY(at >= 0);
        spoiled[at + 3] = spoiled[at + 3] == '0' ? '1' : '0';
        WriteFile(served.Feed(QLatin1String(c.file)), spoiled);

        t.messages->shown.clear();
        QPointer<FeedDialog> dialog = OpenFeedDialog(w);
        QVERIFY2(dialog != nullptr, c.what);
        QCOMPARE(dialog->ReleaseList->topLevelItemCount(), c.listed ? 2 : 0);
        QCOMPARE(dialog->InstallButton->isEnabled(), c.listed);
        if (c.listed) {
            QTest::mouseClick(dialog->InstallButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!t.messages->shown.isEmpty(), FeedTimeoutMs);
        }
        QCOMPARE(t.messages->shown.size(), 1);
        QVERIFY2(
            t.messages->shown[0].contains(QLatin1String(c.check)),
            qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.what), t.messages->shown[0])));
        QVERIFY2(t.messages->shown[0].contains(QLatin1String("nothing was written to the adapter")),
                 qPrintable(t.messages->shown[0]));
        QVERIFY(!UploadBusy());
        QVERIFY2(sim.Events(QStringLiteral("FT_Open")).empty(), c.what);
        dialog->close();
        QTRY_VERIFY(dialog == nullptr);
        WriteFile(served.Feed(QLatin1String(c.file)), original);
    }
}

void WindowFeedTest::theStableChannelListsTheStableReleasesOnly() {
    ServedFeed served;
    served.Serve(QStringLiteral("stable"));
    SimulatedAdapters sim(QStringLiteral("adapter = QV000001 | Quorvel USB adapter\n"));
    WindowUnderTest t;
    QPointer<FeedDialog> dialog = OpenFeedDialog(*t.window);
    QVERIFY(dialog != nullptr);
    QVERIFY2(t.messages->shown.isEmpty(), qPrintable(t.messages->shown.join('\n')));
    QCOMPARE(dialog->ReleaseList->topLevelItemCount(), 1);
    QCOMPARE(dialog->ReleaseList->currentItem()->text(1), QStringLiteral("1.0 (newest)"));
    QCOMPARE(dialog->ReleaseList->currentItem()->text(3), QStringLiteral("stable"));
}

QTEST_MAIN(WindowFeedTest)
#include "window_feed_test.moc"
