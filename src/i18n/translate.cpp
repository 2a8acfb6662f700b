#include "i18n/translate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "i18n/catalog_data.h"
#include "platform/user_language.h"

namespace quorvel {

namespace {

// The chosen catalog; none for English.
std::atomic<const i18n::Catalog*> Chosen{nullptr};

// Deepest nesting of catalog texts TrText looks into (a message, its reason, the reason's cause).
constexpr int MaxNesting = 4;
// Messages TrText remembers with their translation before it starts afresh.
constexpr std::size_t RememberedMessages = 512;

const i18n::Catalog* FindCatalog(std::string_view name) {
    for (std::size_t i = 0; i < i18n::CatalogCount; ++i) {
        if (name == i18n::Catalogs[i].name) return &i18n::Catalogs[i];
    }
    return nullptr;
}

// The chosen catalog's translation of `english`, or nullptr.
const char* Lookup(const i18n::Catalog* catalog, std::string_view english) {
    if (catalog == nullptr) return nullptr;
    const i18n::CatalogEntry* end = catalog->entries + catalog->count;
    const i18n::CatalogEntry* found = std::lower_bound(
        catalog->entries, end, english, [](const i18n::CatalogEntry& entry, std::string_view key) {
            return std::string_view(entry.english) < key;
        });
    if (found == end || std::string_view(found->english) != english) return nullptr;
    return found->text;
}

// A locale name without its codeset and modifier is C or POSIX (English, and LANGUAGE unread).
bool IsCLocale(std::string_view locale) {
    const std::string_view bare = locale.substr(0, locale.find_first_of(".@"));
    return bare == "C" || bare == "POSIX";
}

// The first catalog name (or "en") along the chain of `locale`, or "" when none is shipped.
std::string ShippedFor(std::string_view locale) {
    if (IsCLocale(locale)) return "en";
    for (const std::string& name : LocaleFallbacks(locale)) {
        if (name == "en" || FindCatalog(name) != nullptr) return name;
    }
    return {};
}

std::string Fill(std::string_view text, std::initializer_list<std::string_view> args) {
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

// A catalog text with placeholders, cut at them: literals[0] %n literals[1] ... literals[k].
struct Pattern {
    std::vector<std::string_view> literals;
    std::vector<int> numbers;  // the placeholders' numbers (1..9) in the order they appear
};

Pattern Cut(std::string_view text) {
    Pattern pattern;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') {
            pattern.literals.push_back(text.substr(start, i - start));
            pattern.numbers.push_back(text[i + 1] - '0');
            start = i + 2;
            ++i;
        }
    }
    pattern.literals.push_back(text.substr(start));
    return pattern;
}

bool HasLetter(const Pattern& pattern) {
    for (std::string_view literal : pattern.literals) {
        for (char c : literal) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
        }
    }
    return false;
}

// True when `text` has the literals of `pattern` in order: the first at its start, the last at
// its end.
bool Fits(const Pattern& pattern, std::string_view text) {
    const std::string_view first = pattern.literals.front();
    const std::string_view last = pattern.literals.back();
    if (text.size() < first.size() + last.size()) return false;
    if (text.substr(0, first.size()) != first) return false;
    if (text.substr(text.size() - last.size()) != last) return false;
    std::size_t at = first.size();
    const std::size_t end = text.size() - last.size();
    for (std::size_t i = 1; i + 1 < pattern.literals.size(); ++i) {
        const std::size_t found = text.find(pattern.literals[i], at);
        if (found == std::string_view::npos || found + pattern.literals[i].size() > end)
            return false;
        at = found + pattern.literals[i].size();
    }
    return true;
}

// A catalog's texts with placeholders, cut once: index into the catalog's entries and the cut.
struct CatalogPatterns {
    std::vector<std::size_t> entries;
    std::vector<Pattern> patterns;
    std::vector<bool> worded;  // the pattern has letters of its own, not punctuation alone
};

const CatalogPatterns& PatternsOf(const i18n::Catalog* catalog) {
    // Made once for every catalog; the table's strings live as long as the program.
    static const std::vector<CatalogPatterns> all = [] {
        std::vector<CatalogPatterns> made(i18n::CatalogCount);
        for (std::size_t c = 0; c < i18n::CatalogCount; ++c) {
            const i18n::Catalog& each = i18n::Catalogs[c];
            for (std::size_t i = 0; i < each.count; ++i) {
                Pattern pattern = Cut(each.entries[i].english);
                if (pattern.numbers.empty()) continue;
                made[c].entries.push_back(i);
                made[c].worded.push_back(HasLetter(pattern));
                made[c].patterns.push_back(std::move(pattern));
            }
        }
        return made;
    }();
    return all[static_cast<std::size_t>(catalog - i18n::Catalogs)];
}

// True when `text` is a catalog text, or fills one that has words of its own.
bool Known(const i18n::Catalog* catalog, std::string_view text) {
    if (text.empty()) return false;
    if (Lookup(catalog, text) != nullptr) return true;
    const CatalogPatterns& cut = PatternsOf(catalog);
    for (std::size_t i = 0; i < cut.patterns.size(); ++i) {
        if (cut.worded[i] && Fits(cut.patterns[i], text)) return true;
    }
    return false;
}

// One way `text` fills `pattern`: the values in placeholder order and how many are catalog texts.
struct Fit {
    std::vector<std::string_view> values;
    int knownValues = -1;
};

// Tries every way the placeholders can split `text`, keeping the one with the most values that
// are catalog texts themselves.
void Split(const i18n::Catalog* catalog, const Pattern& pattern, std::string_view text,
           std::size_t slot, std::size_t at, std::vector<std::string_view>& values, Fit& best) {
    if (slot == pattern.numbers.size()) {
        if (at != text.size()) return;
        int known = 0;
        for (std::string_view value : values) known += Known(catalog, value) ? 1 : 0;
        if (known > best.knownValues) best = {values, known};
        return;
    }
    const std::string_view next = pattern.literals[slot + 1];
    const bool last = slot + 1 == pattern.numbers.size();
    if (last) {
        // The last value runs to where the final literal begins, at the end of the text.
        if (text.size() < at + next.size()) return;
        const std::size_t end = text.size() - next.size();
        if (text.substr(end) != next) return;
        values.push_back(text.substr(at, end - at));
        Split(catalog, pattern, text, slot + 1, text.size(), values, best);
        values.pop_back();
        return;
    }
    for (std::size_t end = text.find(next, at); end != std::string_view::npos;
         end = text.find(next, end + 1)) {
        values.push_back(text.substr(at, end - at));
        Split(catalog, pattern, text, slot + 1, end + next.size(), values, best);
        values.pop_back();
    }
}

std::string Translate(std::string_view english, int depth, bool& known) {
    known = false;
    const i18n::Catalog* catalog = Chosen.load(std::memory_order_acquire);
    if (catalog == nullptr || english.empty()) return std::string(english);
    if (const char* text = Lookup(catalog, english)) {
        known = true;
        return text;
    }
    if (depth >= MaxNesting) return std::string(english);
    const i18n::CatalogEntry* best = nullptr;
    Fit bestFit;
    std::size_t bestLiteral = 0;
    const CatalogPatterns& cut = PatternsOf(catalog);
    for (std::size_t k = 0; k < cut.patterns.size(); ++k) {
        const Pattern& pattern = cut.patterns[k];
        const i18n::CatalogEntry& entry = catalog->entries[cut.entries[k]];
        if (!Fits(pattern, english)) continue;
        const std::string_view first = pattern.literals.front();
        std::size_t literal = 0;
        for (std::string_view piece : pattern.literals) literal += piece.size();
        if (literal < bestLiteral) continue;
        std::vector<std::string_view> values;
        Fit fit;
        Split(catalog, pattern, english, 0, first.size(), values, fit);
        if (fit.knownValues < 0) continue;
        // A pattern of punctuation alone ("%1 (%2)") joins catalog texts only.
        if (!cut.worded[k] && fit.knownValues == 0) continue;
        if (literal == bestLiteral && fit.knownValues <= bestFit.knownValues) continue;
        best = &entry;
        bestFit = fit;
        bestLiteral = literal;
    }
    if (best == nullptr) return std::string(english);
    const Pattern source = Cut(best->english);
    // Each value by its placeholder's number, translated when it is a catalog text.
    std::vector<std::string> byNumber(10);
    for (std::size_t i = 0; i < source.numbers.size(); ++i) {
        bool valueKnown = false;
        byNumber[static_cast<std::size_t>(source.numbers[i])] =
            Translate(bestFit.values[i], depth + 1, valueKnown);
    }
    known = true;
    const std::string_view text = best->text;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            out += byNumber[static_cast<std::size_t>(text[i + 1] - '0')];
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> LocaleFallbacks(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    const std::size_t at = locale.find('@');
    const std::string_view modifier = at == std::string_view::npos ? "" : locale.substr(at);
    const std::string_view base = locale.substr(0, std::min(at, locale.find('.')));
    const std::size_t underscore = base.find('_');
    const std::string_view language = base.substr(0, underscore);
    std::vector<std::string> chain;
    if (language.empty()) return chain;
    const auto add = [&chain](std::string name) {
        if (std::find(chain.begin(), chain.end(), name) == chain.end()) chain.push_back(name);
    };
    if (underscore != std::string_view::npos) {
        if (!modifier.empty()) add(std::string(base) + std::string(modifier));
        add(std::string(base));
    }
    if (!modifier.empty()) add(std::string(language) + std::string(modifier));
    add(std::string(language));
    return chain;
}

std::string LanguageFromVariables(std::string_view language, std::string_view lcAll,
                                  std::string_view lcMessages, std::string_view lang) {
    const std::string_view locale = !lcAll.empty()        ? lcAll
                                    : !lcMessages.empty() ? lcMessages
                                                          : lang;
    // As gettext does: a locale set to C or POSIX (a script's LC_ALL=C) means English, whatever
    // LANGUAGE lists.
    if (!locale.empty() && IsCLocale(locale)) return "en";
    std::size_t start = 0;
    while (start <= language.size()) {
        const std::size_t colon = std::min(language.find(':', start), language.size());
        const std::string_view wish = language.substr(start, colon - start);
        if (!wish.empty()) {
            if (const std::string name = ShippedFor(wish); !name.empty()) return name;
        }
        start = colon + 1;
    }
    const std::string name = ShippedFor(locale);
    return name.empty() ? "en" : name;
}

void ChooseLanguageFromSystem() {
    const platform::LanguageVariables v = platform::UserLanguageVariables();
    ChooseLanguage(LanguageFromVariables(v.language, v.lcAll, v.lcMessages, v.lang));
}

bool ChooseLanguage(std::string_view locale) {
    const std::string name = ShippedFor(locale);
    Chosen.store(FindCatalog(name), std::memory_order_release);
    return !name.empty();
}

std::string_view ChosenLanguage() {
    const i18n::Catalog* catalog = Chosen.load(std::memory_order_acquire);
    return catalog == nullptr ? "en" : catalog->name;
}

std::vector<std::string_view> ShippedLanguages() {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < i18n::CatalogCount; ++i) names.emplace_back(i18n::Catalogs[i].name);
    return names;
}

const char* Tr(const char* english) {
    const char* text = Lookup(Chosen.load(std::memory_order_acquire), english);
    return text != nullptr ? text : english;
}

std::string TrArgs(const char* english, std::initializer_list<std::string_view> args) {
    return Fill(Tr(english), args);
}

std::string Compose(const char* english, std::initializer_list<std::string_view> args) {
    return Fill(english, args);
}

std::string TrText(std::string_view english) {
    const i18n::Catalog* catalog = Chosen.load(std::memory_order_acquire);
    if (catalog == nullptr) return std::string(english);
    // The same messages come again and again (a status board redrawn): each is read once.
    static std::mutex lock;
    static std::map<std::pair<const i18n::Catalog*, std::string>, std::string, std::less<>> seen;
    std::pair<const i18n::Catalog*, std::string> key{catalog, std::string(english)};
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (const auto found = seen.find(key); found != seen.end()) return found->second;
    }
    bool known = false;
    std::string shown = Translate(english, 0, known);
    const std::lock_guard<std::mutex> hold(lock);
    if (seen.size() >= RememberedMessages) seen.clear();
    seen.emplace(std::move(key), shown);
    return shown;
}

}  // namespace quorvel
