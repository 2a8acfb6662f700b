// Program start and end around the window: the arguments, the window, the event loop.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include "ui/window/message_boxes.h"
#include "ui/window_facts.h"

namespace quorvel {

// What the arguments ask for.
using ProgramOptions = WindowOptions;

// Reads `arguments` (program name first) as ParseWindowArguments does; paths are taken in the
// file system's encoding.
ProgramOptions ParseProgramArguments(const QStringList& arguments);

// Builds the window (Form1) from `arguments` and runs `runEventLoop` while the window is usable.
// Without the driver library the window has said so and the loop never runs. Messages go to
// `messages`, or to modal message boxes when null; an exception that escapes is shown there
// too. Returns 0 in every case, except for a --render that could not write its file (1).
int RunProgram(const QStringList& arguments, std::shared_ptr<MessageBoxes> messages,
               const std::function<int()>& runEventLoop);

}  // namespace quorvel
