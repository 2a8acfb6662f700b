// quorvel-loader list [--driver PATH | --simulate | --port PATH] [--backend d2xx|serial|auto]
#include <cstdio>
#include <memory>

#include "adapter/device_list.h"
#include "adapter/serial_d2xx.h"
#include "cli/commands.h"

namespace quorvel::cli {

void AddListCommand(CLI::App& app, CommandResult& result) {
    auto options = std::make_shared<DriverChoice>();
    CLI::App* command = app.add_subcommand(
        "list",
        "List the attached adapters, one a line: index, serial "
        "number, description, and the port with the serial ports (tab-separated)");
    AddDriverOptions(command, *options);
    command->callback([options, &result] {
        if (!LoadDriver(*options, result)) return;
        const std::uint32_t count = EnumerateAdapters();
        if (count == 0) {
            // Not an error: the answer is an empty list. The note goes where a person sees it.
            PrintError("no adapter attached");
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::int32_t>(i);
            std::string line = AdapterLine(index);
            // Through the serial ports the port's path is what the user names with --port.
            if (SerialD2xxInstalled()) line += "\t" + SerialPortPath(index);
            std::printf("%s\n", line.c_str());
        }
    });
}

}  // namespace quorvel::cli
