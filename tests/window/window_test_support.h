// What the window tests share: a simulated adapter set up per test, a recorder in place of the
// message boxes, a scripted file dialog, HEX files and the simulator's event log.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/window/main_window.h"
#include "ui/window/message_boxes.h"
#include "ui/window/open_dialog.h"

namespace quorvel::testing {

// Records every message instead of showing it; `onShow` may act like a modal box.
class RecordingMessages : public MessageBoxes {
  public:
    void Show(const QString& text) override {
        shown.append(text);
        if (onShow) onShow(text);
    }
    QStringList shown;
    std::function<void(const QString&)> onShow;
};

// Answers the file dialog from a script: a file name, or nothing for Cancel.
class ScriptedDialog : public FileNameSource {
  public:
    explicit ScriptedDialog(std::optional<QString> answer) : answer_(std::move(answer)) {}
    std::optional<QString> AskFileName() override {
        ++asked;
        return answer_;
    }
    int asked = 0;

  private:
    std::optional<QString> answer_;
};

// One line of the simulator's event log.
struct SimEvent {
    std::int64_t micros = 0;
    QString name;
    QMap<QString, QString> fields;
};

// A scratch folder with the simulator's configuration, named in QUORVEL_SIM_CONFIG for this
// process, and its event log.
class SimulatedAdapters {
  public:
    // `settings`: configuration lines after the log setting (adapters, faults).
    explicit SimulatedAdapters(const QString& settings);
    QString Path(const QString& name) const { return dir_.filePath(name); }
    std::vector<SimEvent> Events() const;
    // Events named `name`, optionally only those whose `key` field equals `value`.
    std::vector<SimEvent> Events(const QString& name, const QString& key = {},
                                 const QString& value = {}) const;

  private:
    QTemporaryDir dir_;
};

// An Intel HEX file of `data` at address 0, 16 bytes a record, with the end record.
QByteArray HexFileText(const QByteArray& data);
// Writes `text` to `path`.
void WriteFile(const QString& path, const QByteArray& text);

// The window on the simulated driver, with recorded messages and a scripted dialog answer.
struct WindowUnderTest {
    explicit WindowUnderTest(std::optional<QString> dialogAnswer = std::nullopt);
    std::shared_ptr<RecordingMessages> messages;
    std::unique_ptr<TForm1> window;
    ScriptedDialog* dialog = nullptr;  // owned by the window's OpenDialog1
};

// The simulated driver library.
QString SimulatedDriver();

}  // namespace quorvel::testing
