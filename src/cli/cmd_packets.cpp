// quorvel-loader packets FILE --output OUT
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "i18n/translate.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel::cli {

void AddPacketsCommand(CLI::App& app, CommandResult& result) {
    struct Options {
        std::string file;
        std::string output;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "packets",
        "Write the bytes an upload of FILE sends to the adapter when every packet is answered "
        "at once: the probe byte, then the 509 block packets");
    command->add_option("FILE", options->file, "Intel HEX file with the firmware")->required();
    command->add_option("-o,--output", options->output, "File to write the bytes to")->required();
    command->callback([options, &result] {
        // The reset vector is always patched here, since these bytes follow an upload, and an
        // upload sends the patched image.
        if (!ReadFirmware(options->file, true, result)) return;
        std::vector<std::uint8_t> wire;
        // The reservation holds one probe byte plus BlockCount full packets. BuildBlockPacket
        // reports each packet's length, and only that many bytes are appended.
        wire.reserve(1 + BlockCount * BlockPacketSize);
        wire.push_back(ProbeByte);
        std::uint8_t packet[BlockPacketSize];
        // Offsets step by BlockSize from 0 up to UploadSize, producing one packet per block in
        // flash order, the same packet buffer reused each time.
        for (std::size_t offset = 0; offset < UploadSize; offset += BlockSize) {
            const std::size_t length = BuildBlockPacket(FlashImage, offset, packet);
            wire.insert(wire.end(), packet, packet + length);
        }
        if (!WriteOutput(options->output, wire.data(), wire.size(), result)) return;
        // The byte count printed includes the probe byte, so it is one more than the total of the
        // block packets.
        std::printf("%s\n", TrArgs("wrote %1 bytes (probe byte and %2 block packets) to %3",
                                   {std::to_string(wire.size()), std::to_string(BlockCount),
                                    options->output})
                                .c_str());
    });
}

}  // namespace quorvel::cli
