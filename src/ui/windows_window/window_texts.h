// The Windows window's texts: the catalog's, or, for the layout tests, a pseudo-translation of
// them (every letter accented, about 40 % longer, in brackets, the mnemonic's '&' and %1 .. %9
// kept) when the environment sets PseudoTextsVariable at start. A text cut off or left
// untranslated shows at a glance.
#pragma once

#include <string>

#include "i18n/translate.h"

namespace quorvel::win {

// Test-only: set (to anything) in the program's environment, the window shows pseudo-translated
// texts.
inline constexpr const wchar_t* PseudoTextsVariable = L"QUORVEL_PSEUDO_TEXTS";

// Reads PseudoTextsVariable; called once at start, after the language is chosen.
void ChooseTextsFromEnvironment();

// The pseudo-translation of `english`.
std::string PseudoTranslated(const char* english);

// The text the window shows for `english`: quorvel::Tr's, or its pseudo-translation. Inside
// quorvel::win it stands in for quorvel::Tr.
const char* Tr(const char* english);

}  // namespace quorvel::win
