// Program start and end around the window: the arguments, the window, the event loop.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include "adapter/backend_choice.h"
#include "ui/window/message_boxes.h"

namespace quorvel {

// What the arguments ask for.
struct ProgramOptions {
    // The way to the adapters: a driver library (empty path: the platform's driver by its bare
    // name), the simulated adapter or the serial ports (one port by path).
    BackendChoice backend;
    // --render PATH: draw the window into a PNG file and end, without the event loop.
    QString renderPath;
};

// Reads `arguments` (program name first): --simulate loads the simulated adapter, --driver PATH
// a chosen library, --port PATH one serial port, --backend d2xx|serial|auto the way to the
// adapters, --render PATH draws the window into PATH. Anything else is ignored.
ProgramOptions ParseProgramArguments(const QStringList& arguments);

// Builds the window (Form1) from `arguments` and runs `runEventLoop` while the window is usable.
// Without the driver library the window has said so and the loop never runs. Messages go to
// `messages`, or to modal message boxes when null; an exception that escapes is shown there
// too. Returns 0 in every case, except for a --render that could not write its file (1).
int RunProgram(const QStringList& arguments, std::shared_ptr<MessageBoxes> messages,
               const std::function<int()>& runEventLoop);

}  // namespace quorvel
