/*
 * Gives the window its texts. Tr passes quorvel::Tr's catalog text through unchanged, unless
 * ChooseTextsFromEnvironment found PseudoTextsVariable set. In that case Tr returns a
 * pseudo-translated copy, built once for each distinct text and kept in a mutex-guarded map for
 * the program's life.
 */
#include "ui/windows_window/window_texts.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string_view>

namespace quorvel::win {

namespace {

// Written only by ChooseTextsFromEnvironment and read by Tr without the lock, so it must be set
// before any text is asked for.
bool Pseudo = false;

}  // namespace

void ChooseTextsFromEnvironment() {
    // A null buffer of size zero makes the call return the size it would need, which is nonzero
    // whenever the variable exists, even with an empty value.
    Pseudo = GetEnvironmentVariableW(PseudoTextsVariable, nullptr, 0) > 0;
}

std::string PseudoTranslated(const char* english) {
    static const std::map<char, const char*> accented = {
        {'a', "\u00e1"}, {'c', "\u00e7"}, {'e', "\u00e9"}, {'i', "\u00ee"}, {'n', "\u00f1"},
        {'o', "\u00f6"}, {'u', "\u00fc"}, {'y', "\u00fd"}, {'A', "\u00c5"}, {'C', "\u00c7"},
        {'E', "\u00c9"}, {'I', "\u00ce"}, {'N', "\u00d1"}, {'O', "\u00d6"}, {'U', "\u00db"}};
    const std::string_view text = english;
    std::string out = "[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        const auto found = accented.find(c);
        // Accented letters take two UTF-8 bytes, so out grows faster than the English text; the
        // padding below counts source characters, not bytes.
        out += found != accented.end() ? found->second : std::string(1, c);
    }
    // Brackets included, 40 % more characters than the English text.
    const std::size_t wanted = (text.size() * 14 + 9) / 10;
    // For "Upload" (6 characters), wanted = (84 + 9) / 10 = 9; length starts at 8, so one '~' is
    // added, giving "[Ûplöád~]".
    for (std::size_t length = text.size() + 2; length < wanted; ++length) out += '~';
    return out + "]";
}

const char* Tr(const char* english) {
    const char* text = quorvel::Tr(english);
    if (!Pseudo) return text;
    // Each text made once and kept for the program's life, as the catalog's are.
    static std::mutex guard;
    static std::map<std::string, std::string, std::less<>> made;
    const std::lock_guard<std::mutex> lock(guard);
    // std::less<> lets a string_view look up the key without building a string. Map nodes never
    // move, so the c_str() pointers handed out stay valid after later insertions.
    auto found = made.find(std::string_view(text));
    if (found == made.end()) found = made.emplace(text, PseudoTranslated(text)).first;
    return found->second.c_str();
}

}  // namespace quorvel::win
