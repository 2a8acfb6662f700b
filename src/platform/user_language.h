// Where the system says which language the user reads.
#pragma once

#include <string>

namespace quorvel::platform {

// The POSIX variables that name the language of messages, as they are set ("" when unset).
struct LanguageVariables {
    std::string language;    // LANGUAGE: a colon-separated list of preferences
    std::string lcAll;       // LC_ALL
    std::string lcMessages;  // LC_MESSAGES
    std::string lang;        // LANG
};

// The environment's LANGUAGE, LC_ALL, LC_MESSAGES and LANG. On Windows the user's interface
// language (GetUserDefaultUILanguage) as a locale name in LANG ("de_DE"), the rest empty.
LanguageVariables UserLanguageVariables();

}  // namespace quorvel::platform
