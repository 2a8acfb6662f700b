#include "ui/window/program_start.h"

#include <QFile>
#include <QPixmap>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "i18n/translate.h"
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

int RenderWindow(TForm1& window, const std::string& path) {
    if (window.grab().save(QFile::decodeName(path.c_str()), "PNG")) return 0;
    std::fprintf(stderr, "%s\n", TrArgs("Can't write %1", {path}).c_str());
    return 1;
}

}  // namespace

ProgramOptions ParseProgramArguments(const QStringList& arguments) {
    std::vector<std::string> encoded;
    encoded.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString& argument : arguments) {
        encoded.push_back(QFile::encodeName(argument).toStdString());
    }
    return ParseWindowArguments(encoded);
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
        if (!options.renderPath.empty() && !messages) {
            messages = std::make_shared<ErrorStreamMessages>();
        }
        window = std::make_unique<TForm1>(options.backend, messages);
        if (!options.renderPath.empty()) return RenderWindow(*window, options.renderPath);
        if (!window->DriverLoaded()) return 0;
        window->show();
        // The keyboard starts in the window, on Upload, also where no window manager gives it.
        window->activateWindow();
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
