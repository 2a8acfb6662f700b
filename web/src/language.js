// The language of the page and of the install button: which of the shipped catalogs a person's
// languages choose (each language, then its base language: pt-BR, then pt), and the texts in it.
// The catalogs are JSON files the build makes from the PO files (po/LANG.po): i18n/LANG.json
// beside this script, {"language": "pt-BR", "texts": {English: translation}}, and
// i18n/languages.json, the list of them. English is built in: it needs no catalog.
import {fillIn, textsFor} from './texts.js';

export const EnglishCode = 'en';
// Where the page keeps the language chosen in its menu (localStorage).
export const StoredLanguageKey = 'quorvel-loader.language';

// The catalogs' folder, beside this script (in the install button's one file: beside it).
const catalogFolder = () => new URL('./i18n/', import.meta.url);

// Each catalog file is fetched once per page, whoever asks.
const fetched = new Map();
function fetchJson(name) {
    const url = new URL(name, catalogFolder()).href;
    if (!fetched.has(url)) {
        fetched.set(url, fetch(url).then((response) => (response.ok ? response.json() : null)).catch(() => null));
    }
    return fetched.get(url);
}

// "pt_BR", "pt-br" -> "pt-BR"; "" for what is no language tag.
export function normalizeTag(tag) {
    const subtags = String(tag ?? '').trim().replace(/_/g, '-').split('-').filter(Boolean);
    if (subtags.length === 0 || !/^[a-z]{2,3}$/i.test(subtags[0])) return '';
    const privateUse = subtags.findIndex((subtag) => subtag.toLowerCase() === 'x');
    return subtags.map((subtag, index) => {
        if (index === 0 || (privateUse > 0 && index >= privateUse)) return subtag.toLowerCase();
        if (/^[a-z]{4}$/i.test(subtag)) return subtag[0].toUpperCase() + subtag.slice(1).toLowerCase();
        return subtag.length <= 3 ? subtag.toUpperCase() : subtag;
    }).join('-');
}

// The shipped languages, English first; English alone when the list cannot be had.
export async function availableLanguages() {
    const listed = await fetchJson('languages.json');
    const codes = Array.isArray(listed) ? listed.map(normalizeTag).filter(Boolean) : [];
    return [EnglishCode, ...codes.filter((code) => code !== EnglishCode)];
}

// The catalogs that `wanted` (language tags, most wanted first) chooses among `available`: for the
// first wanted tag that any catalog serves, the tag's own catalog and then its base language's
// ("pt-BR" -> ["pt-BR", "pt"]), or a regional one of its language where it has neither; English
// ([]) when none does. A text missing from the first is
// taken from the next, then the English.
export function chooseCatalogs(wanted, available) {
    const shipped = new Set(available.map(normalizeTag).filter((code) => code !== EnglishCode));
    for (const tag of wanted.map(normalizeTag).filter(Boolean)) {
        const base = tag.split('-')[0];
        const chain = [tag, base].filter((code, index, all) => shipped.has(code) && all.indexOf(code) === index);
        if (chain.length > 0) return chain;
        if (base === EnglishCode) return [];
        // Only a regional catalog of the language ("pt" asked, "pt-BR" shipped): that one.
        const regional = [...shipped].find((code) => code.split('-')[0] === base);
        if (regional) return [regional];
    }
    return [];
}

// The texts for the catalogs `chain` (chooseCatalogs), with `overrides` ({English: text}, a vendor's
// own words for single texts) before any catalog. Resolves to texts.js's textsFor set with
// `language`, the tag of the first catalog that could be read ("en" for English).
export async function loadTexts(chain, overrides = {}) {
    const catalogs = (await Promise.all(chain.map((code) => fetchJson(`${code}.json`)))).filter((c) => c?.texts);
    const tr = (english, ...values) => {
        let text = Object.hasOwn(overrides, english) ? overrides[english] : undefined;
        for (const catalog of catalogs) {
            if (text !== undefined) break;
            if (Object.hasOwn(catalog.texts, english)) text = catalog.texts[english];
        }
        return fillIn(text ?? english, values);
    };
    return {...textsFor(tr), language: catalogs.length > 0 ? normalizeTag(catalogs[0].language) : EnglishCode};
}

// A language's name in that language ("Deutsch", "português (Brasil)"), for a menu.
export function languageName(code) {
    try {
        const name = new Intl.DisplayNames([code], {type: 'language'}).of(code);
        return name ? name[0].toLocaleUpperCase(code) + name.slice(1) : code;
    } catch {
        return code;
    }
}
