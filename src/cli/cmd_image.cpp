// quorvel-loader image FILE --output OUT [--no-patch]
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "i18n/translate.h"

namespace quorvel::cli {

// The options are shared with the callback so that they stay alive until CLI11 runs it after
// parsing.
void AddImageCommand(CLI::App& app, CommandResult& result) {
    struct Options {
        std::string file;
        std::string output;
        bool noPatch = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "image", "Write the bytes an upload of FILE sends (flash 0x0000..0x7F3F) to a file");
    command->add_option("FILE", options->file, "Intel HEX file with the firmware")->required();
    command->add_option("-o,--output", options->output, "File to write the 32576 bytes to")
        ->required();
    command->add_flag("--no-patch", options->noPatch,
                      "Keep the file's own reset vector instead of the jump to the bootloader");
    command->callback([options, &result] {
        // ReadFirmware fills the global FlashImage that the next line writes from, so it must run
        // first. The reset vector is patched unless --no-patch was given.
        if (!ReadFirmware(options->file, !options->noPatch, result)) return;
        // Only the first UploadSize bytes are written, which the help gives as flash
        // 0x0000..0x7F3F, that is 0x7F40 = 32576 bytes.
        if (!WriteOutput(options->output, FlashImage.data(), UploadSize, result)) return;
        const std::string size = std::to_string(UploadSize);
        // The message is chosen by the patch setting; %1 is the byte count and %2 the output path
        // as given.
        const std::string wrote =
            options->noPatch
                ? TrArgs("wrote %1 bytes (flash 0x0000..0x7F3F, reset vector as in the file) to %2",
                         {size, options->output})
                : TrArgs("wrote %1 bytes (flash 0x0000..0x7F3F, reset vector patched) to %2",
                         {size, options->output});
        std::printf("%s\n", wrote.c_str());
    });
}

}  // namespace quorvel::cli
