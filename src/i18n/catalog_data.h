// The catalogs compiled into the program: made at build time from po/*.po (and the pseudo-locale
// from the template) by scripts/make-catalog-table.
#pragma once

#include <cstddef>

namespace quorvel::i18n {

// One translated text.
struct CatalogEntry {
    const char* english;
    const char* text;
};

// One language's texts, sorted by the English text's bytes.
struct Catalog {
    const char* name;  // "de", "pt_BR", ...
    const CatalogEntry* entries;
    std::size_t count;
};

extern const Catalog Catalogs[];
extern const std::size_t CatalogCount;

}  // namespace quorvel::i18n
