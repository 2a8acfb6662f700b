/*
 * Finds the simulated adapter's driver library by checking a sim folder beside the executable's
 * folder, one inside it, then the installed sim folder; the first regular file wins as a
 * normalized UTF-8 path, otherwise "".
 */
#include "adapter/driver_location.h"

#include <filesystem>
#include <system_error>

#include "platform/dynamic_library.h"
#include "platform/process_info.h"
#include "platform/utf8_text.h"

namespace quorvel {

std::string SimulatedDriverPath() {
    const std::string folder = platform::ExecutableFolder();
    if (folder.empty()) return {};
    const std::filesystem::path exe = platform::PathFromUtf8(folder);
    const char* file = platform::DriverLibraryFileName();
    for (const std::filesystem::path& candidate :
         {exe.parent_path() / "sim" / file, exe / "sim" / file,
          exe / QUORVEL_INSTALLED_SIM_FOLDER / file}) {
        // With an error_code, an unreadable candidate counts as absent instead of throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return platform::Utf8FromPath(candidate.lexically_normal());
    }
    return {};
}

}  // namespace quorvel
