/*
 * Test helpers for driving a window against a simulated adapter library. SimulatedAdapters writes
 * a config into a scratch folder and points QUORVEL_SIM_CONFIG at it. It then parses the events
 * log named in that config back into SimEvent records, optionally filtered by name and one field.
 * HexFileText renders bytes as Intel HEX text, and WindowUnderTest builds a TForm1 on the
 * simulated library with recorded messages and a scripted open dialog.
 */
#include "window_test_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <QtTest>

namespace quorvel::testing {

SimulatedAdapters::SimulatedAdapters(const QString& settings) {
    QVERIFY2(dir_.isValid(), "no scratch folder");
    // The log line comes first, followed by the caller's settings verbatim.
    const QString config =
        QStringLiteral("log = %1\n%2\n").arg(Path(QStringLiteral("events.log")), settings);
    WriteFile(Path(QStringLiteral("sim.conf")), config.toUtf8());
    // The variable is process-wide, so a later SimulatedAdapters overwrites the path set by an
    // earlier one.
    qputenv("QUORVEL_SIM_CONFIG", QFile::encodeName(Path(QStringLiteral("sim.conf"))));
}

std::vector<SimEvent> SimulatedAdapters::Events() const {
    std::vector<SimEvent> events;
    QFile file(Path(QStringLiteral("events.log")));
    // A missing or unreadable log yields an empty list rather than a failure.
    if (!file.open(QIODevice::ReadOnly)) return events;
    QTextStream in(&file);
    while (!in.atEnd()) {
        // A line such as "120 open port=2" gives micros 120, name "open" and field port=2.
        const QStringList words = in.readLine().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2) continue;
        SimEvent event;
        event.micros = words[0].toLongLong();
        event.name = words[1];
        for (qsizetype i = 2; i < words.size(); ++i) {
            const qsizetype eq = words[i].indexOf(QLatin1Char('='));
            // The eq > 0 check drops words without '=' or with an empty key.
            if (eq > 0) event.fields.insert(words[i].left(eq), words[i].mid(eq + 1));
        }
        events.push_back(event);
    }
    return events;
}

std::vector<SimEvent> SimulatedAdapters::Events(const QString& name, const QString& key,
                                                const QString& value) const {
    std::vector<SimEvent> matching;
    for (const SimEvent& event : Events()) {
        if (event.name != name) continue;
        // An empty key filters by name only.
        if (!key.isEmpty() && event.fields.value(key) != value) continue;
        matching.push_back(event);
    }
    return matching;
}

QByteArray HexFileText(const QByteArray& data) {
    QByteArray text;
    for (qsizetype offset = 0; offset < data.size(); offset += 16) {
        const QByteArray chunk = data.mid(offset, 16);
        QByteArray record;
        record.append(static_cast<char>(chunk.size()));
        record.append(static_cast<char>((offset >> 8) & 0xFF));
        record.append(static_cast<char>(offset & 0xFF));
        record.append('\0');
        record.append(chunk);
        std::uint8_t sum = 0;
        for (const char c : record)
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        // Two's-complement checksum: bytes 02 00 00 00 01 02 sum to 5, so 0xFB is appended, giving
        // ":020000000102FB".
        record.append(static_cast<char>(static_cast<std::uint8_t>(-sum)));
        text += ':' + record.toHex().toUpper() + "\r\n";
    }
    // Intel HEX end-of-file record.
    text += ":00000001FF\r\n";
    return text;
}

void WriteFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(text);
}

WindowUnderTest::WindowUnderTest(std::optional<QString> dialogAnswer)
    : messages(std::make_shared<RecordingMessages>()) {
    window = std::make_unique<TForm1>(QFile::encodeName(SimulatedDriver()).toStdString(), messages);
    auto scripted = std::make_unique<ScriptedDialog>(std::move(dialogAnswer));
    // The raw pointer is taken before ownership moves into the window, and stays valid as long as
    // window does.
    dialog = scripted.get();
    window->OpenDialog1 = std::move(scripted);
}

QString SimulatedDriver() {
    return QStringLiteral(QUORVEL_SIM_LIBRARY);
}

}  // namespace quorvel::testing
