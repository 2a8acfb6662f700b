// Texts a person reads, in the language chosen at start. The English text is the key into the
// catalog and the fallback when a language lacks it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Chooses the language once at start, from the system: the environment's LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG on POSIX, the user's interface language on Windows.
void ChooseLanguageFromSystem();

// The chosen language's catalog name ("de", "pt_BR"), or "en" for the English texts.
std::string_view ChosenLanguage();

// Chooses the catalog for `locale` ("de", "pt_BR.UTF-8", "sr_RS@latin") through its fallback
// chain; English when none is shipped. True when a catalog (or English itself) was found.
bool ChooseLanguage(std::string_view locale);

// The catalog the variables choose, by the rules ChooseLanguageFromSystem follows: LANGUAGE's
// list first (unless the locale itself is C or POSIX), then the first set of LC_ALL,
// LC_MESSAGES and LANG; each name through its chain (pt_BR.UTF-8, pt_BR, pt); "en" when nothing
// shipped matches. Only the names count: whether the system has generated the locale does not.
std::string LanguageFromVariables(std::string_view language, std::string_view lcAll,
                                  std::string_view lcMessages, std::string_view lang);

// The names a locale is looked up by, most specific first: "sr_RS.UTF-8@latin" gives sr_RS@latin,
// sr_RS, sr@latin, sr.
std::vector<std::string> LocaleFallbacks(std::string_view locale);

// The catalogs compiled into the program ("de", "fr", ..., and the test-only "qps").
std::vector<std::string_view> ShippedLanguages();

// The text in the chosen language; `english` itself when the catalog has no translation.
const char* Tr(const char* english);

// Tr, then %1 .. %9 replaced by args in order (Qt's placeholder form, which lets a translation
// reorder them and which msgfmt --check verifies as qt-format).
std::string TrArgs(const char* english, std::initializer_list<std::string_view> args);

// The English text with %1 .. %9 filled, untranslated: for a message that scripts read as well
// (JSON, records, logs) and a person reads through TrText. Marks the text for the catalog.
std::string Compose(const char* english, std::initializer_list<std::string_view> args);

// A whole message put together in English (a catalog text, or one that fills a catalog text's
// %1 .. %9) in the chosen language, the values that are catalog texts themselves translated too;
// what matches no catalog text stays as it is.
std::string TrText(std::string_view english);

// Marks a text for the catalog where it is only looked up later, through Tr (tables of constants).
#define QUORVEL_N(text) text

}  // namespace quorvel
