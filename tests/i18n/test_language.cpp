// The choice of language from the environment's variables, the catalog behind Tr, and TrText's
// reading of messages put together in English.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "i18n/translate.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"

namespace quorvel {
namespace {

struct ChoiceCase {
    const char* what;
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* chosen;
};

const ChoiceCase ChoiceCases[] = {
    {"nothing set", "", "", "", "", "en"},
    {"LANG alone, the locale's own name", "", "", "", "de_DE.UTF-8", "de"},
    {"LANGUAGE's first shipped entry", "de:fr", "", "", "es_ES.UTF-8", "de"},
    {"LANGUAGE skips what is not shipped", "xx:fr_FR:de", "", "", "", "fr"},
    {"LANGUAGE naming English stops there", "en:de", "", "", "de_DE.UTF-8", "en"},
    {"LANGUAGE of nothing shipped: the locale", "xx:yy", "", "", "ja_JP.UTF-8", "ja"},
    {"LC_ALL beats LANG", "", "fr_FR.UTF-8", "", "de_DE.UTF-8", "fr"},
    {"LC_ALL beats LC_MESSAGES", "", "es_ES.UTF-8", "fr_FR.UTF-8", "", "es"},
    {"LC_MESSAGES beats LANG", "", "", "es_ES.UTF-8", "de_DE.UTF-8", "es"},
    {"LC_ALL=C: English, LANGUAGE unread", "de", "C", "", "de_DE.UTF-8", "en"},
    {"LANG=POSIX", "", "", "", "POSIX", "en"},
    {"C.UTF-8", "", "", "", "C.UTF-8", "en"},
    {"pt_BR.UTF-8 falls to pt_BR", "", "", "", "pt_BR.UTF-8", "pt_BR"},
    {"pt_PT has no catalog: pt neither", "", "", "", "pt_PT.UTF-8", "en"},
    {"zh_CN", "", "", "", "zh_CN.UTF-8", "zh_CN"},
    {"zh_TW is not Simplified Chinese", "", "", "", "zh_TW.UTF-8", "en"},
    {"a modifier: de_AT@euro", "", "", "", "de_AT.ISO-8859-15@euro", "de"},
    {"a modifier of nothing shipped: sr_RS@latin", "", "", "", "sr_RS.UTF-8@latin", "en"},
    {"another codeset", "", "", "", "ja_JP.eucJP", "ja"},
    {"unknown language", "", "", "", "xx_YY.UTF-8", "en"},
    {"LANGUAGE with empty entries", "::fr::", "", "", "", "fr"},
};

TEST(LanguageChoice, FollowsTheVariablesInOrder) {
    for (const ChoiceCase& c : ChoiceCases) {
        EXPECT_EQ(LanguageFromVariables(c.language, c.lcAll, c.lcMessages, c.lang), c.chosen)
            << c.what;
    }
}

TEST(LanguageChoice, FallbackChainOfALocaleName) {
    EXPECT_EQ(LocaleFallbacks("sr_RS.UTF-8@latin"),
              (std::vector<std::string>{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}));
    EXPECT_EQ(LocaleFallbacks("pt_BR.UTF-8"), (std::vector<std::string>{"pt_BR", "pt"}));
    EXPECT_EQ(LocaleFallbacks("de"), (std::vector<std::string>{"de"}));
    EXPECT_TRUE(LocaleFallbacks("").empty());
}

TEST(LanguageChoice, EveryShippedLanguageIsCompiledIn) {
    const std::vector<std::string_view> shipped = ShippedLanguages();
    for (const char* name : {"de", "fr", "es", "pt_BR", "zh_CN", "ja", "qps"}) {
        EXPECT_NE(std::find(shipped.begin(), shipped.end(), name), shipped.end()) << name;
    }
}

#if !defined(_WIN32)
// The variables alone choose: de_DE.UTF-8 is not generated here (no setlocale is asked), and the
// German catalog is still used. (Windows asks the user's interface language instead.)
TEST(LanguageChoice, FromTheSystemWithALocaleThatIsNotGenerated) {
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ChooseLanguageFromSystem();
    EXPECT_EQ(ChosenLanguage(), "de");
    EXPECT_STRNE(Tr(UploadFinishedText), UploadFinishedText);
    ::setenv("LC_ALL", "C", 1);
    ChooseLanguageFromSystem();
    EXPECT_EQ(ChosenLanguage(), "en");
    EXPECT_STREQ(Tr(UploadFinishedText), UploadFinishedText);
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
}
#endif

// English: every text is itself.
TEST(Catalog, EnglishIsTheKey) {
    ASSERT_TRUE(ChooseLanguage("C"));
    EXPECT_STREQ(Tr(NoAnswerText), NoAnswerText);
    EXPECT_EQ(TrArgs("adapter %1", {"3"}), "adapter 3");
    const std::string composed = Compose("%1 (%2)", {CantOpenAdapterText, "busy"});
    EXPECT_EQ(TrText(composed), composed);
}

// A text the catalog lacks is shown in English, the same pointer.
TEST(Catalog, MissingTextFallsBackToEnglish) {
    ASSERT_TRUE(ChooseLanguage("de"));
    const char* text = "a text no catalog holds";
    EXPECT_EQ(Tr(text), text);
    EXPECT_EQ(TrText(text), text);
    ChooseLanguage("C");
}

// The pseudo-locale: every text of the template in brackets, longer, %1..%9 kept.
TEST(Catalog, PseudoLocaleMarksEveryText) {
    ASSERT_TRUE(ChooseLanguage("qps"));
    const std::string text = Tr(UploadFinishedText);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.back(), ']');
    EXPECT_GE(text.size(), std::string(UploadFinishedText).size() * 13 / 10);
    const std::string filled = TrArgs("adapter %1", {"7"});
    EXPECT_NE(filled.find('7'), std::string::npos);
    EXPECT_EQ(filled.find("%1"), std::string::npos);
    ChooseLanguage("C");
}

// Messages built in English (for JSON and the records) are shown translated as a whole: the
// catalog text they fill, and each value that is a catalog text itself; other values as they are.
TEST(Catalog, TrTextTranslatesComposedMessages) {
    ASSERT_TRUE(ChooseLanguage("qps"));
    struct Case {
        std::string english;
        std::string shown;
    };
    const Case cases[] = {
        {UploadFinishedText, Tr(UploadFinishedText)},
        // A message and its reason, the reason from the system (no catalog text).
        {OnOneLine({CantOpenAdapterText, "/dev/ttyUSB0: open: Permission denied"}),
         TrArgs("%1 (%2)", {Tr(CantOpenAdapterText), "/dev/ttyUSB0: open: Permission denied"})},
        // Values nested two deep.
        {Compose("%1 used, %2 stored below 0x7F40",
                 {Compose("%1 records", {"3"}), Compose("%1 bytes", {"120"})}),
         TrArgs("%1 used, %2 stored below 0x7F40",
                {TrArgs("%1 records", {"3"}), TrArgs("%1 bytes", {"120"})})},
        // A file name with parentheses and a colon stays as it is.
        {Compose("%1: cannot write the file (%2)", {"out (1).bin", "No space left on device"}),
         TrArgs("%1: cannot write the file (%2)", {"out (1).bin", "No space left on device"})},
        // A value that is empty.
        {Compose("no adapter with serial number '%1'", {""}),
         TrArgs("no adapter with serial number '%1'", {""})},
        // Nothing the catalog knows: unchanged.
        {"out (1).bin", "out (1).bin"},
        {"/dev/ttyUSB0: open: Permission denied", "/dev/ttyUSB0: open: Permission denied"},
    };
    for (const Case& c : cases) EXPECT_EQ(TrText(c.english), c.shown) << c.english;
    ChooseLanguage("C");
}

}  // namespace
}  // namespace quorvel
