// quorvel-loader list [--driver PATH | --simulate]
#include <cstdio>
#include <memory>

#include "adapter/device_list.h"
#include "cli/commands.h"

namespace quorvel::cli {

void AddListCommand(CLI::App& app, CommandResult& result) {
    auto options = std::make_shared<DriverChoice>();
    CLI::App* command = app.add_subcommand("list",
                                           "List the attached adapters, one a line: index, serial "
                                           "number, description (tab-separated)");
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
            std::printf("%s\n", AdapterLine(static_cast<std::int32_t>(i)).c_str());
        }
    });
}

}  // namespace quorvel::cli
