// Turns the PO catalogs into what the page loads: OUTPUT/LANG.json, {"language": "pt-BR",
// "texts": {English: translation}}, for each po/LANG.po named (LANG as a language tag: pt_BR
// becomes pt-BR), and OUTPUT/languages.json, the list of them. Only translated entries are
// taken: an empty or fuzzy one leaves the English. Usage: node po-to-json.mjs OUTPUT FILE.po...
import {mkdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import path from 'node:path';

// A PO string's C escapes.
function unescape(text) {
    const escapes = {n: '\n', t: '\t', r: '\r', '"': '"', '\\': '\\', a: '\x07', b: '\b', f: '\f', v: '\v'};
    return text.replace(/\\(.)/g, (whole, c) => escapes[c] ?? c);
}

// The translated entries of a PO file's text, {msgid: msgstr} (msgctxt joined by \u0004 as gettext does).
export function readPo(text, file) {
    const texts = {};
    for (const block of text.split(/\r?\n\s*\r?\n/)) {
        const fields = {};
        let current = null;
        let fuzzy = false;
        for (const line of block.split(/\r?\n/)) {
            if (line.startsWith('#,') && /\bfuzzy\b/.test(line)) fuzzy = true;
            if (line.startsWith('#') || line.trim() === '') continue;
            const start = /^(msgctxt|msgid_plural|msgid|msgstr(?:\[\d+\])?)\s+"(.*)"\s*$/.exec(line);
            const more = /^"(.*)"\s*$/.exec(line);
            if (start) {
                current = start[1];
                fields[current] = unescape(start[2]);
            } else if (more && current) {
                fields[current] += unescape(more[1]);
            } else {
                throw new Error(`${file}: cannot read the line ${JSON.stringify(line)}`);
            }
        }
        if (fields.msgid === undefined || fields.msgid === '' || fuzzy || fields.msgid_plural !== undefined) continue;
        if (!fields.msgstr) continue;
        const key = fields.msgctxt !== undefined ? `${fields.msgctxt}\u0004${fields.msgid}` : fields.msgid;
        texts[key] = fields.msgstr;
    }
    return texts;
}

// "pt_BR" -> "pt-BR"; a modifier ("sr@latin") stays a private part ("sr-x-latin").
export function languageTag(name) {
    const [main, modifier] = name.split('@');
    return [main.replace(/_/g, '-'), modifier && `x-${modifier}`].filter(Boolean).join('-');
}

if (process.argv[1] && import.meta.url.endsWith(path.basename(process.argv[1]))) {
    const [output, ...files] = process.argv.slice(2);
    if (!output) {
        console.error('usage: node po-to-json.mjs OUTPUT FILE.po...');
        process.exit(2);
    }
    rmSync(output, {recursive: true, force: true});
    mkdirSync(output, {recursive: true});
    const languages = [];
    for (const file of [...files].sort()) {
        const language = languageTag(path.basename(file, '.po'));
        const texts = readPo(readFileSync(file, 'utf8'), file);
        writeFileSync(path.join(output, `${language}.json`), `${JSON.stringify({language, texts})}\n`);
        languages.push(language);
    }
    writeFileSync(path.join(output, 'languages.json'), `${JSON.stringify(languages)}\n`);
}
