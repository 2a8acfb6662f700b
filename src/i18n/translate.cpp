#include "i18n/translate.h"

namespace quorvel {

void ChooseLanguageFromSystem() {}

std::string_view ChosenLanguage() {
    return "en";
}

const char* Tr(const char* english) {
    return english;
}

std::string TrArgs(const char* english, std::initializer_list<std::string_view> args) {
    const std::string_view text = Tr(english);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(text[i + 1] - '1');
            if (index < args.size()) {
                out += *(args.begin() + index);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace quorvel
