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

// How deep composeTranslator looks into values that are catalog texts themselves (a message, its
// reason, the reason's cause).
const MaxNesting = 4;

// A catalog text with values, cut at them: literals[0] %n literals[1] ... literals[k].
function cut(text) {
    const literals = [];
    const numbers = [];
    let start = 0;
    for (let i = 0; i + 1 < text.length; ++i) {
        if (text[i] === '%' && text[i + 1] >= '1' && text[i + 1] <= '9') {
            literals.push(text.slice(start, i));
            numbers.push(Number(text[i + 1]));
            start = i + 2;
            ++i;
        }
    }
    literals.push(text.slice(start));
    return {literals, numbers};
}

// Translates a whole message the program put together in English (the HEX reader's summaries
// and refusals): a catalog text, or one that fills a catalog text's %1..%9, whose values are
// translated in turn where they are catalog texts; what matches none stays as it is. The
// program's other fronts read their messages the same way. `texts`: {English: translation}.
export function composeTranslator(texts) {
    const patterns = Object.keys(texts).map((english) => ({english, ...cut(english)})).filter((p) => p.numbers.length > 0);
    for (const pattern of patterns) pattern.worded = pattern.literals.some((literal) => /[a-zA-Z]/.test(literal));

    // True when `text` has the pattern's literals in order: the first at its start, the last at
    // its end.
    function fits(pattern, text) {
        const first = pattern.literals[0];
        const last = pattern.literals[pattern.literals.length - 1];
        if (text.length < first.length + last.length || !text.startsWith(first) || !text.endsWith(last)) return false;
        let at = first.length;
        const end = text.length - last.length;
        for (let i = 1; i + 1 < pattern.literals.length; ++i) {
            const found = text.indexOf(pattern.literals[i], at);
            if (found === -1 || found + pattern.literals[i].length > end) return false;
            at = found + pattern.literals[i].length;
        }
        return true;
    }

    // True when `text` is a catalog text, or fills one that has words of its own: a look, not a
    // translation, so that weighing the ways to cut a message stays cheap.
    const known = (text) => text !== '' && (Object.hasOwn(texts, text) || patterns.some((p) => p.worded && fits(p, text)));

    function translate(english, depth) {
        if (english === '') return {text: english, known: false};
        if (Object.hasOwn(texts, english)) return {text: texts[english], known: true};
        if (depth >= MaxNesting) return {text: english, known: false};
        let best = null;
        for (const pattern of patterns) {
            if (!fits(pattern, english)) continue;
            const literal = pattern.literals.reduce((sum, piece) => sum + piece.length, 0);
            if (best && literal < best.literal) continue;
            const fit = split(pattern, english);
            if (!fit) continue;
            // A pattern of punctuation alone ("%1 (%2)") joins catalog texts only.
            if (!pattern.worded && fit.known === 0) continue;
            if (best && literal === best.literal && fit.known <= best.fit.known) continue;
            best = {pattern, fit, literal};
        }
        if (!best) return {text: english, known: false};
        const byNumber = [];
        best.pattern.numbers.forEach((number, index) => {
            byNumber[number] = translate(best.fit.values[index], depth + 1).text;
        });
        return {text: texts[best.pattern.english].replace(/%([1-9])/g, (whole, digit) => byNumber[Number(digit)] ?? whole), known: true};
    }

    // Every way the values can split `text` along the pattern's literals; the one with the most
    // values that are catalog texts, {values, known}, or null.
    function split(pattern, text) {
        let best = null;
        const values = [];
        const walk = (slot, at) => {
            if (slot === pattern.numbers.length) {
                if (at !== text.length) return;
                const count = values.filter(known).length;
                if (!best || count > best.known) best = {values: [...values], known: count};
                return;
            }
            const next = pattern.literals[slot + 1];
            if (slot + 1 === pattern.numbers.length) {
                // The last value runs to where the final literal begins, at the end of the text.
                if (text.length < at + next.length || !text.endsWith(next)) return;
                values.push(text.slice(at, text.length - next.length));
                walk(slot + 1, text.length);
                values.pop();
                return;
            }
            // An empty literal (two values side by side) is found at every place up to the text's
            // end, and past it indexOf keeps answering the end: stop there.
            for (let end = text.indexOf(next, at); end !== -1; end = end < text.length ? text.indexOf(next, end + 1) : -1) {
                values.push(text.slice(at, end));
                walk(slot + 1, end + next.length);
                values.pop();
            }
        };
        walk(0, pattern.literals[0].length);
        return best;
    }

    return (english) => translate(english, 0).text;
}

// The texts for the catalogs `chain` (chooseCatalogs), with `overrides` ({English: text}, a vendor's
// own words for single texts) before any catalog. Resolves to texts.js's textsFor set with
// `language`, the tag of the first catalog that could be read ("en" for English).
export async function loadTexts(chain, overrides = {}) {
    const catalogs = (await Promise.all(chain.map((code) => fetchJson(`${code}.json`)))).filter((c) => c?.texts);
    // The first catalog's text over the next one's; the vendor's over all.
    const merged = Object.assign({}, ...[...catalogs].reverse().map((catalog) => catalog.texts), overrides);
    const tr = (english, ...values) => fillIn(Object.hasOwn(merged, english) ? merged[english] : english, values);
    return {...textsFor(tr, composeTranslator(merged)), language: catalogs.length > 0 ? normalizeTag(catalogs[0].language) : EnglishCode};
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
