// The page's catalog: po/web.pot holds every text of web/src/texts.js (a text added there but not
// extracted fails), the PO files pass msgfmt --check, the build's PO reader takes what PO files
// hold, and the languages a browser asks for choose the catalogs they should.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {mkdtemp, readFile, readdir, rm} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {promisify} from 'node:util';

import {chooseCatalogs, composeTranslator, normalizeTag} from '../src/language.js';
import {English, fillIn} from '../src/texts.js';
import {languageTag, readPo} from '../tools/po-to-json.mjs';

import {repository} from './build_paths.js';

const run = promisify(execFile);
const poFolder = path.join(repository, 'po');

// The msgids of a PO or POT file, each with its flags.
function entries(text) {
    const found = new Map();
    for (const block of text.split(/\n\s*\n/)) {
        const id = /^msgid ((?:".*"\n?)+)/m.exec(block);
        if (!id) continue;
        const msgid = JSON.parse(`[${id[1].trim().split('\n').join(',')}]`).join('');
        if (msgid === '') continue;
        const flags = (/^#, (.*)$/m.exec(block)?.[1] ?? '').split(', ').filter(Boolean).sort();
        found.set(msgid, flags);
    }
    return found;
}

test('po/web.pot holds exactly the texts of web/src/texts.js, those with values marked qt-format', async () => {
    const folder = await mkdtemp(path.join(os.tmpdir(), 'quorvel-pot-'));
    try {
        const fresh = path.join(folder, 'web.pot');
        await run(path.join(repository, 'web/tools/extract-texts'), [fresh]);
        const extracted = entries(await readFile(fresh, 'utf8'));
        const committed = entries(await readFile(path.join(poFolder, 'web.pot'), 'utf8'));
        assert.deepEqual([...committed.keys()].sort(), [...extracted.keys()].sort(), 'po/web.pot is stale: run web/tools/extract-texts');
        assert.deepEqual(Object.fromEntries(committed), Object.fromEntries(extracted));
        // Every text the page shows in English is in the template (a few samples of each group).
        for (const text of [English.Texts.notConnected, English.ManifestTexts.install, English.PageTexts.language, English.SimulateTexts.identity]) {
            assert.ok(committed.has(text), text);
        }
        for (const [msgid, flags] of committed) assert.equal(flags.includes('qt-format'), /%[1-9]/.test(msgid), msgid);
    } finally {
        await rm(folder, {recursive: true, force: true});
    }
});

test('msgfmt --check passes for the template and every catalog', async () => {
    const files = (await readdir(poFolder)).filter((name) => /\.pot?$/.test(name));
    assert.ok(files.includes('web.pot'));
    for (const name of files) await run('msgfmt', ['--check', '--output-file=/dev/null', path.join(poFolder, name)]);
});

test('the build\'s PO reader: translated entries only, escapes and continued lines read', () => {
    const po = [
        'msgid ""', 'msgstr ""', '"Language: de\\n"', '',
        '#, qt-format', 'msgid "%1 of %2 bytes sent"', 'msgstr "%1 von %2 Bytes gesendet"', '',
        'msgid ""', '"Two lines "', '"and a \\"quote\\"\\n"', 'msgstr "Zwei Zeilen "', '"und ein \\"Zitat\\"\\n"', '',
        '#, fuzzy', 'msgid "Stop"', 'msgstr "Halt"', '',
        'msgid "Upload"', 'msgstr ""', '',
        'msgctxt "menu"', 'msgid "Language"', 'msgstr "Sprache"', '',
        '#~ msgid "Old"', '#~ msgstr "Alt"', '',
    ].join('\n');
    assert.deepEqual(readPo(po, 'test.po'), {
        '%1 of %2 bytes sent': '%1 von %2 Bytes gesendet',
        'Two lines and a "quote"\n': 'Zwei Zeilen und ein "Zitat"\n',
        'menu\u0004Language': 'Sprache',
    });
    assert.throws(() => readPo('msgid "a"\nmsgstr "b"\ngarbage\n', 'bad.po'), /bad\.po: cannot read the line "garbage"/);
    assert.deepEqual(['de', 'pt_BR', 'zh_CN', 'sr@latin'].map(languageTag), ['de', 'pt-BR', 'zh-CN', 'sr-x-latin']);
});

test('the catalogs a browser\'s languages choose: the language, its base, then English', () => {
    const cases = [
        {wanted: ['pt-BR'], available: ['en', 'pt-BR', 'pt'], chain: ['pt-BR', 'pt']},
        {wanted: ['pt-BR'], available: ['en', 'pt'], chain: ['pt']},
        {wanted: ['pt_BR'], available: ['en', 'pt-BR'], chain: ['pt-BR']},
        {wanted: ['pt-br'], available: ['en', 'pt-BR'], chain: ['pt-BR']},
        {wanted: ['de-AT', 'fr'], available: ['en', 'de', 'fr'], chain: ['de']},
        {wanted: ['xx', 'fr'], available: ['en', 'de', 'fr'], chain: ['fr']},
        {wanted: ['en-GB', 'de'], available: ['en', 'de'], chain: []},
        {wanted: ['pt-BR'], available: ['en', 'de'], chain: []},
        {wanted: [], available: ['en', 'de'], chain: []},
        {wanted: ['zh-Hans-CN'], available: ['en', 'zh-CN', 'zh'], chain: ['zh']},
        {wanted: ['zh', 'de'], available: ['en', 'de', 'zh-CN'], chain: ['zh-CN']},
        // A catalog for a variant of English (the pseudo-locale of the tests) is taken when asked for.
        {wanted: ['en-x-pseudo'], available: ['en', 'de', 'en-x-pseudo'], chain: ['en-x-pseudo']},
        {wanted: ['en-US'], available: ['en', 'de', 'en-x-pseudo'], chain: []},
    ];
    for (const c of cases) assert.deepEqual(chooseCatalogs(c.wanted, c.available), c.chain, JSON.stringify(c.wanted));
    assert.deepEqual(['pt_br', 'ZH-hans-cn', '', '1x', 'en-x-Pseudo'].map(normalizeTag), ['pt-BR', 'zh-Hans-CN', '', '', 'en-x-pseudo']);
});

test('values fill in by their number, so a translation may reorder them', () => {
    assert.equal(fillIn('%2 ist %1', ['a', 'b']), 'b ist a');
    assert.equal(fillIn('%1%% und %3', ['x']), 'x%% und %3');
});

test('a message put together in English is translated through the catalog texts it fills', () => {
    const trText = composeTranslator({
        'Upload finished successful.': 'Hochladen erfolgreich abgeschlossen.',
        '%1 used, %2 stored below 0x7F40': '%1 verwendet, %2 unter 0x7F40 gespeichert',
        '%1 records': '%1 Datensätze',
        '%1 bytes': '%1 Bytes',
        '%1:%2: %3': '%1, Zeile %2: %3',
        'checksum %1 found, %2 expected; the file is damaged': 'Prüfsumme %1 gefunden, %2 erwartet; die Datei ist beschädigt',
        'the value is %2 after %1': 'nach %1 ist der Wert %2',
        '%1 (%2)': '%1 (%2)',
    });
    const cases = [
        ['Upload finished successful.', 'Hochladen erfolgreich abgeschlossen.'],
        ['21 records used, 234 bytes stored below 0x7F40', '21 Datensätze verwendet, 234 Bytes unter 0x7F40 gespeichert'],
        ['blink.hex:3: checksum 0x01 found, 0x00 expected; the file is damaged', 'blink.hex, Zeile 3: Prüfsumme 0x01 gefunden, 0x00 erwartet; die Datei ist beschädigt'],
        // The values go where the translation puts them.
        ['the value is B after A', 'nach A ist der Wert B'],
        // Punctuation alone joins catalog texts only: a name in brackets stays as it is.
        ['blink.hex (old)', 'blink.hex (old)'],
        ['Upload finished successful. (2 bytes)', 'Hochladen erfolgreich abgeschlossen. (2 Bytes)'],
        ['nothing the catalog knows', 'nothing the catalog knows'],
        ['', ''],
    ];
    for (const [english, expected] of cases) assert.equal(trText(english), expected, english);
});

// Two values side by side ("%3%4") leave an empty literal between them; the search for where it
// ends must stop at the text's end (it once looped there for ever, and the page hung on every
// message once the program's own texts were in the catalog).
test('a catalog text with two values side by side neither hangs nor stops the others', () => {
    const trText = composeTranslator({
        '%1; the result of %2 is not in the database: %3%4': '%1; das Ergebnis von %2 ist nicht in der Datenbank: %3%4',
        '%1%2': '%1%2',
        '%1 records': '%1 Datensätze',
    });
    assert.equal(trText('x: y'), 'x: y');
    assert.equal(trText('21 records'), '21 Datensätze');
    assert.equal(trText('a; the result of b is not in the database: cd'), 'a; das Ergebnis von b ist nicht in der Datenbank: cd');
});
