/*
 * Builds the About text and reads the program's arguments for both windows. The About lines are
 * joined once at start in English, and again on demand through Tr, with the same join rules, so
 * both forms keep the same line breaks. FailureShown passes a failure's message through Tr and its
 * reason untouched to InMessageBox.
 */
#include "ui/window_facts.h"

#include <array>
#include <string_view>

namespace quorvel {

namespace {

// The lines of the About box in order; the blanks at the line ends are part of the text.
constexpr std::array<const char*, 12> AboutLines = {
    QUORVEL_N("This software is for update firmware Quorvel."),
    QUORVEL_N("How to use: "),
    QUORVEL_N("1) Connect Quorvel to USB, install drivers. "),
    QUORVEL_N("2) Run the QuorvelLoader. "),
    QUORVEL_N("3) Select the targed adapter (if connected more that one). "),
    QUORVEL_N("4) Click [Upload], select .hex, and wait. "),
    "",
    QUORVEL_N(" Software automatically change instruction on adress 0x0000 to jump on bootloader."),
    "",
    QUORVEL_N("All you are doing, you do it at your own risk, author is not responsible for any "
              "damage emerged using this program!"),
    "",
    QUORVEL_N("Quorvel Loader by the Quorvel team, https://quorvel.example"),
};

// CR LF goes before every line but the first, so twelve lines give eleven breaks. Empty lines are
// never passed to `line`, so they stay empty in every language.
std::string BuildAboutText(const char* (*line)(const char*)) {
    std::string text;
    for (std::size_t i = 0; i < AboutLines.size(); ++i) {
        if (i > 0) text += "\r\n";
        const std::string_view english = AboutLines[i];
        if (!english.empty()) text += line(AboutLines[i]);
    }
    return text;
}

const char* English(const char* text) {
    return text;
}

}  // namespace

// Built during static initialisation with English, a translator that returns its input, so it
// never depends on the chosen language.
const std::string AboutText = BuildAboutText(&English);

std::string AboutTextShown() {
    return BuildAboutText(&Tr);
}

std::string FailureShown(const ExplainedFailure& failure) {
    return InMessageBox({Tr(failure.message.c_str()), failure.reason});
}

WindowOptions ParseWindowArguments(const std::vector<std::string>& arguments) {
    WindowOptions options;
    // Starts at 1 to skip the program name.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A value option given as the last argument is ignored and keeps its default: {"prog",
        // "--port"} leaves the port unchanged. Otherwise the next argument is taken whatever it
        // is, so "--driver --simulate" sets the driver path to "--simulate".
        const bool hasValue = i + 1 < arguments.size();
        if (argument == SimulateOption) {
            options.backend.simulate = true;
        } else if (argument == DriverOption && hasValue) {
            options.backend.driverPath = arguments[++i];
        } else if (argument == PortOption && hasValue) {
            options.backend.port = arguments[++i];
        } else if (argument == BackendOption && hasValue) {
            const auto backend = ParseBackend(arguments[++i]);
            // An unknown backend name keeps the default, and a repeated option keeps its last
            // value.
            if (backend) options.backend.backend = *backend;
        } else if (argument == RenderOption && hasValue) {
            options.renderPath = arguments[++i];
        }
    }
    return options;
}

}  // namespace quorvel
