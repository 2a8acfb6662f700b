#include "ui/window/program_start.h"

#include <QFile>
#include <QPixmap>
#include <cstdio>
#include <exception>

#include "ui/upload_sequence.h"
#include "ui/window/main_window.h"

namespace quorvel {

namespace {

// Render mode has no one to answer a box: its messages go to the error stream.
class ErrorStreamMessages : public MessageBoxes {
  public:
    void Show(const QString& text) override {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
};

int RenderWindow(TForm1& window, const QString& path) {
    if (window.grab().save(path, "PNG")) return 0;
    std::fprintf(stderr, "Can't write %s\n", QFile::encodeName(path).constData());
    return 1;
}

}  // namespace

ProgramOptions ParseProgramArguments(const QStringList& arguments) {
    ProgramOptions options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QStringLiteral("--simulate")) {
            options.backend.simulate = true;
        } else if (argument == QStringLiteral("--driver") && hasValue) {
            options.backend.driverPath = QFile::encodeName(arguments[++i]).toStdString();
        } else if (argument == QStringLiteral("--port") && hasValue) {
            options.backend.port = QFile::encodeName(arguments[++i]).toStdString();
        } else if (argument == QStringLiteral("--backend") && hasValue) {
            const auto backend = ParseBackend(arguments[++i].toStdString());
            if (backend) options.backend.backend = *backend;
        } else if (argument == QStringLiteral("--render") && hasValue) {
            options.renderPath = arguments[++i];
        }
    }
    return options;
}

int RunProgram(const QStringList& arguments, std::shared_ptr<MessageBoxes> messages,
               const std::function<int()>& runEventLoop) {
    std::unique_ptr<TForm1> window;
    const auto show = [&messages](const QString& text) {
        if (messages) {
            messages->Show(text);
        } else {
            ModalMessageBox().Show(text);
        }
    };
    try {
        const ProgramOptions options = ParseProgramArguments(arguments);
        if (!options.renderPath.isEmpty() && !messages) {
            messages = std::make_shared<ErrorStreamMessages>();
        }
        window = std::make_unique<TForm1>(options.backend, messages);
        if (!options.renderPath.isEmpty()) return RenderWindow(*window, options.renderPath);
        if (!window->DriverLoaded()) return 0;
        window->show();
        runEventLoop();
    } catch (const std::exception& e) {
        show(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        show(QString());
    }
    // However the loop ended, a running upload stops before the program does.
    try {
        if (UploadBusy()) AbortUpload();
    } catch (...) {
        // The program is ending; there is nothing left to tell.
    }
    return 0;
}

}  // namespace quorvel
