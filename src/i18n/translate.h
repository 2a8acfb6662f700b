// Texts a person reads, in the language chosen at start. The English text is the key into the
// catalog and the fallback when a language lacks it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel {

// Chooses the language once at start, from the system: the environment's LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG on POSIX, the user's interface language on Windows.
void ChooseLanguageFromSystem();

// The chosen language's catalog name ("de", "pt_BR"), or "en" for the English texts.
std::string_view ChosenLanguage();

// The text in the chosen language; `english` itself when the catalog has no translation.
const char* Tr(const char* english);

// Tr, then %1 .. %9 replaced by args in order (Qt's placeholder form, which lets a translation
// reorder them and which msgfmt --check verifies as qt-format).
std::string TrArgs(const char* english, std::initializer_list<std::string_view> args);

// Marks a text for the catalog where it is only looked up later, through Tr (tables of constants).
#define QUORVEL_N(text) text

}  // namespace quorvel
