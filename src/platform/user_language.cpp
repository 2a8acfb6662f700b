/*
 * Gathers the user's language settings for message selection: on POSIX the four environment
 * variables as set, and on Windows only LANG, built from the interface language turned into a
 * POSIX-style locale name.
 */
#include "platform/user_language.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>

#include "platform/utf8_text.h"
#endif

namespace quorvel::platform {

namespace {

// An unset variable reads as "", just like an empty one; the Windows branch does not call this.
[[maybe_unused]] std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

LanguageVariables UserLanguageVariables() {
    LanguageVariables variables;
#if defined(_WIN32)
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const LANGID language = GetUserDefaultUILanguage();
    if (LCIDToLocaleName(MAKELCID(language, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) > 0) {
        // "de-DE", "zh-CN", "sr-Latn-RS": the POSIX form keeps language and region.
        std::string locale = Utf8FromWide(name);
        const std::size_t first = locale.find('-');
        const std::size_t last = locale.rfind('-');
        // "sr-Latn-RS" has hyphens at 2 and 7, so "-Latn" is erased to leave "sr-RS", then
        // "sr_RS"; "de-DE" has one hyphen and only becomes "de_DE".
        if (first != std::string::npos && last != first) locale.erase(first, last - first);
        for (char& c : locale) {
            if (c == '-') c = '_';
        }
        variables.lang = locale;
    }
#else
    variables.language = Variable("LANGUAGE");
    variables.lcAll = Variable("LC_ALL");
    variables.lcMessages = Variable("LC_MESSAGES");
    variables.lang = Variable("LANG");
#endif
    return variables;
}

}  // namespace quorvel::platform
