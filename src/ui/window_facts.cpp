#include "ui/window_facts.h"

#include <array>
#include <string_view>

namespace quorvel {

namespace {

// The lines of the About box in order; the blanks at the line ends are part of the text.
constexpr std::array<std::string_view, 12> AboutLines = {
    "This software is for update firmware Quorvel.",
    "How to use: ",
    "1) Connect Quorvel to USB, install drivers. ",
    "2) Run the QuorvelLoader. ",
    "3) Select the targed adapter (if connected more that one). ",
    "4) Click [Upload], select .hex, and wait. ",
    "",
    " Software automatically change instruction on adress 0x0000 to jump on bootloader.",
    "",
    "All you are doing, you do it at your own risk, author is not responsible for any damage "
    "emerged using this program!",
    "",
    "Quorvel Loader by the Quorvel team, https://quorvel.example",
};

std::string BuildAboutText() {
    std::string text;
    for (std::size_t i = 0; i < AboutLines.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += AboutLines[i];
    }
    return text;
}

}  // namespace

const std::string AboutText = BuildAboutText();

WindowOptions ParseWindowArguments(const std::vector<std::string>& arguments) {
    WindowOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == SimulateOption) {
            options.backend.simulate = true;
        } else if (argument == DriverOption && hasValue) {
            options.backend.driverPath = arguments[++i];
        } else if (argument == PortOption && hasValue) {
            options.backend.port = arguments[++i];
        } else if (argument == BackendOption && hasValue) {
            const auto backend = ParseBackend(arguments[++i]);
            if (backend) options.backend.backend = *backend;
        } else if (argument == RenderOption && hasValue) {
            options.renderPath = arguments[++i];
        }
    }
    return options;
}

}  // namespace quorvel
