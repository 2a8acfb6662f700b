// quorvel-loader list [--driver PATH | --simulate | --port PATH] [--backend d2xx|serial|auto]
//                     [--json]
#include <cstdio>
#include <memory>

#include "adapter/device_list.h"
#include "adapter/rfc2217_url.h"
#include "adapter/serial_d2xx.h"
#include "cli/commands.h"
#include "cli/json_lines.h"
#include "i18n/translate.h"
#include "platform/serial_port_presence.h"

namespace quorvel::cli {

void AddListCommand(CLI::App& app, CommandResult& result) {
    struct ListOptions {
        DriverChoice driver;
        bool json = false;
    };
    auto options = std::make_shared<ListOptions>();
    CLI::App* command = app.add_subcommand(
        "list",
        "List the attached adapters, one a line: index, serial "
        "number, description, and the port with the serial ports (tab-separated)");
    AddDriverOptions(command, options->driver);
    command->add_flag("--json", options->json,
                      "One JSON object per adapter on standard output (one a line)");
    command->callback([options, &result] {
        const std::string& port = options->driver.choice.port;
        if (const std::string mistake = PortNameMistake(port); !mistake.empty()) {
            Fail(result, ExitBadInput, mistake);
            return;
        }
        std::string reason;
        // A network port is listed as named, never connected to: the server's open of its
        // serial port would move the adapter's lines.
        if (!port.empty() && !IsNetworkPort(port) && !platform::SerialPortPresent(port, reason)) {
            Fail(result, ExitAdapter, Compose("%1: %2", {port, reason}));
            return;
        }
        if (!LoadDriver(options->driver, result)) return;
        const std::uint32_t count = EnumerateAdapters();
        if (count == 0) {
            // Not an error: the answer is an empty list. The note goes where a person sees it.
            PrintError(QUORVEL_N("no adapter attached"));
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::int32_t>(i);
            if (options->json) {
                nlohmann::ordered_json adapter =
                    AdapterEvent(index, AdapterSerialNumber(index), AdapterDescription(index));
                adapter["open"] = AdapterListedOpen(index);
                if (SerialD2xxInstalled()) adapter["port"] = SerialPortPath(index);
                WriteJsonLine(adapter);
                continue;
            }
            std::string line = AdapterLine(index);
            // Through the serial ports the port's path is what the user names with --port.
            if (SerialD2xxInstalled()) line += "\t" + SerialPortPath(index);
            std::printf("%s\n", line.c_str());
        }
    });
}

}  // namespace quorvel::cli
