// quorvel-loader list [--driver PATH | --simulate]
#include <cstdio>
#include <memory>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "adapter/driver_location.h"
#include "cli/commands.h"

namespace quorvel::cli {

namespace {

// Loads the driver the options name; on failure prints "Can't load FTDI driver." with the reason.
bool LoadDriver(const std::string& driver, bool simulate, CommandResult& result) {
    std::string path = driver;
    std::string reason;
    if (simulate) {
        path = SimulatedDriverPath();
        if (path.empty()) reason = "no simulated adapter beside the program";
    }
    if (reason.empty() && LoadD2xx(path, &reason)) return true;
    Fail(result, ExitAdapter,
         "Can't load FTDI driver." + (reason.empty() ? "" : " (" + reason + ")"));
    return false;
}

}  // namespace

void AddListCommand(CLI::App& app, CommandResult& result) {
    struct Options {
        std::string driver;
        bool simulate = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("list",
                                           "List the attached adapters, one a line: index, serial "
                                           "number, description (tab-separated)");
    CLI::Option* driver = command->add_option("--driver", options->driver,
                                              "Driver library to load instead of the system's");
    command
        ->add_flag("--simulate", options->simulate,
                   "Use the simulated adapter built with the program")
        ->excludes(driver);
    command->callback([options, &result] {
        if (!LoadDriver(options->driver, options->simulate, result)) return;
        const std::uint32_t count = EnumerateAdapters();
        if (count == 0) {
            // Not an error: the answer is an empty list. The note goes where a person sees it.
            PrintError("no adapter attached");
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::int32_t>(i);
            std::printf("%d\t%s\t%s\n", index, AdapterSerialNumber(index).c_str(),
                        AdapterDescription(index).c_str());
        }
    });
}

}  // namespace quorvel::cli
