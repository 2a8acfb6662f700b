// The page and the install button in the person's language (Debian's Chromium): the catalogs the
// build made from po/*.po, chosen from navigator.languages or the page's menu (kept in
// localStorage), the button's `lang` and `texts` attributes; an upload in German on both.
import assert from 'node:assert/strict';
import {cp, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {FeedTexts, PageTexts, Texts, fillIn} from '../src/texts.js';

import {Patience, PollMs, Session, chipConfig, chooseFile, connect, imageModule, press, repo, siteDir, text, waitForText} from './harness.js';

const blink = path.join(repo, 'examples/blink.hex');
const vendorManifest = JSON.parse(await readFile(path.join(repo, 'web/examples/vendor/firmware.json'), 'utf8'));
// The German catalog as the page loads it.
const german = JSON.parse(await readFile(path.join(siteDir, 'src/i18n/de.json'), 'utf8')).texts;
const de = (english) => {
    assert.ok(german[english], `po/de.po translates "${english}"`);
    return german[english];
};

// A vendor's page with the element; the query's lang, texts, and key (with the manifest, a
// signed feed) become its attributes.
const ElementPage = `<!doctype html><html><meta charset="utf-8"><title>Install</title>
<script type="module" src="/src/quorvel-install.js"></script>
<main><h1>Firmware update</h1></main>
<script>
const element = document.createElement('quorvel-install');
const query = new URLSearchParams(location.search);
element.setAttribute('manifest', query.get('manifest') ?? '/examples/vendor/firmware.json');
for (const name of ['lang', 'texts', 'key']) if (query.has(name)) element.setAttribute(name, query.get(name));
document.querySelector('main').append(element);
</script></html>`;

let session;
let texts; // the image module's result texts (English)
let fixtures;

before(async () => {
    texts = (await imageModule()).constants.texts;
    fixtures = await mkdtemp(path.join(os.tmpdir(), 'quorvel-language-'));
    await writeFile(path.join(fixtures, 'element.html'), ElementPage);
    await cp(path.join(repo, 'examples/feed'), path.join(fixtures, 'feed'), {recursive: true});
    session = await Session.start({mounts: {'/fixtures/': fixtures}});
});
after(async () => {
    await session?.stop();
    if (fixtures) await rm(fixtures, {recursive: true, force: true});
});

// Opens the loader page (or `at`) in a browser asking for `languages`.
async function open(languages, {at = '', chip = chipConfig(), ready} = {}) {
    return session.open({chip}, {at, ready, languages});
}

const part = (page, name) => page.evaluate((n) => document.querySelector('quorvel-install').shadowRoot.querySelector(`[part~="${n}"]`).textContent, name);
const elementReady = () => document.querySelector('quorvel-install')?.getAttribute('state') === 'ready';

describe('the language', {concurrency: true}, () => {
    test('a German browser: an upload on the page says the German texts', async () => {
        const page = await open(['de-DE', 'de', 'en']);
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
        assert.equal(await page.title(), de(PageTexts.title));
        assert.equal(await text(page, 'h1'), de(PageTexts.title));
        assert.equal(await text(page, '#connect'), de(PageTexts.connect));
        assert.equal(await text(page, '#upload'), de(PageTexts.upload));
        assert.equal(await text(page, 'label[for="hex-file"]'), de(PageTexts.hexFile));
        assert.equal(await text(page, 'label[for="language"]'), de(PageTexts.language));
        assert.equal(await text(page, '#port-identity'), de(Texts.notConnected));
        assert.equal(await page.$eval('#language', (s) => s.value), 'de');
        await connect(page);
        await chooseFile(page, blink);
        await press(page, '#upload');
        const finished = de(texts.uploadFinished);
        await waitForText(page, '#status', [finished, de(texts.noAnswer)]);
        assert.equal(await text(page, '#status'), finished);
        assert.match(await text(page, '#progress-text'), / von .* Bytes gesendet$/);
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });

    test('the install button with lang="de": an upload says the German texts', async () => {
        const page = await session.open({chip: chipConfig()}, {at: '/fixtures/element.html?lang=de', ready: elementReady});
        assert.equal(await part(page, 'button'), de('Install'));
        await page.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').click());
        await page.waitForFunction(() => ['written', 'failed'].includes(document.querySelector('quorvel-install').getAttribute('state')), {timeout: Patience, polling: PollMs});
        assert.equal(await part(page, 'status'), de('%1 %2 written.').replace('%1', vendorManifest.name).replace('%2', vendorManifest.version));
        await page.close();
    });

    test('the install button: the vendor\'s own words for single texts, over the language\'s', async () => {
        const own = JSON.stringify({Install: 'Widget aktualisieren'});
        const page = await session.open({chip: chipConfig()}, {at: `/fixtures/element.html?lang=de&texts=${encodeURIComponent(own)}`, ready: elementReady});
        assert.equal(await part(page, 'button'), 'Widget aktualisieren');
        // Without a lang attribute nor the page's, the browser's language (here English).
        await page.evaluate(() => {
            const element = document.querySelector('quorvel-install');
            element.removeAttribute('texts');
            element.removeAttribute('lang');
        });
        await page.waitForFunction((t) => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').textContent === t, {timeout: Patience, polling: PollMs}, 'Install');
        await page.close();
    });

    // Each language the browser may ask for, and the page's language: pt-BR -> pt -> English.
    const chains = [
        {asks: ['de-AT'], shows: 'de'},
        {asks: ['nl-NL', 'de'], shows: 'de'},
        {asks: ['pt-PT', 'de'], shows: 'pt-BR'},
        {asks: ['en-US', 'de'], shows: 'en'},
        {asks: ['xx'], shows: 'en'},
    ];
    for (const c of chains) {
        test(`a browser asking for ${c.asks.join(', ')} gets ${c.shows}`, async () => {
            const page = await open(c.asks);
            assert.equal(await page.evaluate(() => document.documentElement.lang), c.shows);
            const catalog = c.shows === 'en' ? {} : JSON.parse(await readFile(path.join(siteDir, `src/i18n/${c.shows}.json`), 'utf8')).texts;
            assert.equal(await text(page, '#connect'), catalog[PageTexts.connect] ?? PageTexts.connect);
            await page.close();
        });
    }
});

test('English: every fixed text of the page reads as the markup has it', async () => {
    const page = await open(['en']);
    // The page's texts once its script ran, against index.html's own markup (no script run).
    const compared = await page.evaluate(async () => {
        const flat = (element) => element.textContent.replace(/\s+/g, ' ').trim();
        const markup = new DOMParser().parseFromString(await (await fetch('index.html')).text(), 'text/html');
        const shown = [...document.querySelectorAll('[data-text]')];
        return shown.map((element, index) => [element.dataset.text, flat(element), flat(markup.querySelectorAll('[data-text]')[index])]);
    });
    assert.ok(compared.length >= 20);
    for (const [key, shown, markup] of compared) assert.equal(shown, markup, key);
    await page.close();
});

// The pseudo-locale: every text accented, about 40 % longer and in brackets, its values kept.
function pseudo(english) {
    const accented = {a: 'á', e: 'é', i: 'í', o: 'ó', u: 'ú', A: 'Å', E: 'É', I: 'Î', O: 'Ö', U: 'Ü', c: 'ç', n: 'ñ', s: 'š', y: 'ý'};
    const pieces = english.split(/(%[1-9])/).map((piece) => (/^%[1-9]$/.test(piece) ? piece : piece.replace(/[a-zA-Z]/g, (c) => accented[c] ?? c)));
    const padding = '~'.repeat(Math.ceil(english.length * 0.4));
    return `[${pieces.join('')}${padding}]`;
}

// The msgids of po/web.pot.
async function templateTexts() {
    const pot = await readFile(path.join(repo, 'po/web.pot'), 'utf8');
    return pot.split(/\n\s*\n/).map((block) => /^msgid ((?:".*"\n?)+)/m.exec(block)).filter(Boolean)
        .map((id) => JSON.parse(`[${id[1].trim().split('\n').join(',')}]`).join('')).filter((id) => id !== '');
}

// The HEX reader's summary of a file with bytes it does not upload, as a catalog text.
const SummaryForm = '%1 used, %2 stored below 0x7F40, %3';

// The page served with a pseudo-locale catalog of every text (the page's and the results') in
// place of the shipped ones, as the build would make it from such a PO file.
async function servePseudo(page) {
    // With the results and the form of the HEX reader's summary that the command line's catalog
    // holds (a message the image module puts together in English).
    const all = [...(await templateTexts()), texts.uploadFinished, texts.noAnswer, SummaryForm];
    const catalog = {language: 'en-x-pseudo', texts: Object.fromEntries(all.map((english) => [english, pseudo(english)]))};
    await page.setRequestInterception(true);
    page.on('request', (request) => {
        const url = new URL(request.url());
        if (url.pathname === '/src/i18n/languages.json') return request.respond({contentType: 'application/json', body: JSON.stringify(['de', 'en-x-pseudo'])});
        if (url.pathname === '/src/i18n/en-x-pseudo.json') return request.respond({contentType: 'application/json', body: JSON.stringify(catalog)});
        return request.continue();
    });
}

// Every visible box of text or control on the page that overflows its own box, leaves the page's
// width, or overlaps another that is not its ancestor: [description].
function layoutFaults() {
    const selector = 'h1, h2, p, label, button, select, input, summary, li, progress, .identity, span[data-text], b, code';
    const roots = [document, ...[...document.querySelectorAll('quorvel-install')].map((e) => e.shadowRoot)];
    const boxes = roots.flatMap((root) => [...root.querySelectorAll(selector)]).filter((e) => e.getClientRects().length > 0 && !e.closest('[hidden], details:not([open]) > :not(summary)'));
    const faults = [];
    const width = document.documentElement.clientWidth;
    const name = (e) => `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}${e.dataset.text ? `[${e.dataset.text}]` : ''}${e.getAttribute('part') ? `::part(${e.getAttribute('part')})` : ''}`;
    for (const e of boxes) {
        const r = e.getBoundingClientRect();
        if (r.right > width + 0.5 || r.left < -0.5) faults.push(`${name(e)} leaves the page (${r.left}..${r.right} of ${width})`);
        if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible') faults.push(`${name(e)} is cut off`);
    }
    const leaves = boxes.filter((e) => !['P', 'LI', 'LABEL'].includes(e.tagName) || e.children.length === 0);
    for (let i = 0; i < leaves.length; ++i) {
        for (let j = i + 1; j < leaves.length; ++j) {
            const [a, b] = [leaves[i], leaves[j]];
            if (a.contains(b) || b.contains(a)) continue;
            // An inline box that wraps has a rectangle per line: each against each.
            const overlaps = [...a.getClientRects()].some((ra) => [...b.getClientRects()].some((rb) => {
                const overlapX = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
                const overlapY = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
                return overlapX > 1 && overlapY > 1;
            }));
            if (overlaps) faults.push(`${name(a)} overlaps ${name(b)}`);
        }
    }
    return faults;
}

test('the pseudo-locale: on a desktop and a phone, no text of the page is cut off or overlaps another', async () => {
    for (const viewport of [{width: 1024, height: 768}, {width: 360, height: 740}]) {
        const page = await session.open({chip: chipConfig()}, {languages: ['en-x-pseudo'], prepare: async (p) => {
            await p.setViewport(viewport);
            await servePseudo(p);
        }});
        assert.equal(await text(page, '#connect'), pseudo(PageTexts.connect));
        await page.$eval('details', (d) => { d.open = true; });
        assert.deepEqual(await page.evaluate(layoutFaults), [], `idle at ${viewport.width} px`);
        await connect(page);
        const summary = await chooseFile(page, blink);
        // The reader's summary, put together in English by the module, in the page's language.
        assert.match(summary, /^blink\.hex: \[21 records úšéd, 234 bytes štóréd bélów 0x7F40, 14 bytes .*~\]$/);
        await press(page, '#upload');
        await waitForText(page, '#status', [pseudo(texts.uploadFinished)]);
        assert.deepEqual(await page.evaluate(layoutFaults), [], `finished at ${viewport.width} px`);
        await page.close();
        // The install button, written.
        const element = await session.open({chip: chipConfig()}, {at: '/fixtures/element.html?lang=en-x-pseudo', ready: elementReady, prepare: async (p) => {
            await p.setViewport(viewport);
            await servePseudo(p);
        }});
        assert.equal(await part(element, 'button'), pseudo('Install'));
        await element.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').click());
        await element.waitForFunction(() => document.querySelector('quorvel-install').getAttribute('state') === 'written', {timeout: Patience, polling: PollMs});
        assert.deepEqual(await element.evaluate(layoutFaults), [], `the button, written, at ${viewport.width} px`);
        await element.close();
    }
});

test('the pseudo-locale: a signed feed\'s release chooser on a desktop and a phone, on the page and the button', async () => {
    const exampleKey = (await readFile(path.join(repo, 'examples/feed/test-key.pub'), 'utf8')).split('\n')[1];
    const feed = new URLSearchParams({manifest: '/fixtures/feed/feed.json', key: exampleKey});
    const chooseBeta = (root) => {
        const select = root.querySelector('select[name="channel"]');
        select.value = 'beta';
        select.dispatchEvent(new Event('change'));
    };
    const inElement = (source) => new Function(`return (${source})`)()(document.querySelector('quorvel-install').shadowRoot);
    const captions = (root) => Array.from(root.querySelectorAll('.feed-chooser label'), (label) => label.firstChild.textContent);
    const lines = (root) => Array.from(root.querySelector('select[name="release"]').options, (option) => option.text);
    const expected = {
        captions: [pseudo(FeedTexts.channel), pseudo(FeedTexts.release)],
        // Each line's text with its values, the newest one's marked.
        lines: [fillIn(pseudo('%1, newest'), [fillIn(pseudo('%1 %2 (%3, beta)'), ['Blink', '1.1', '2026-12-18'])]),
                fillIn(pseudo('%1 %2 (%3, stable)'), ['Blink', '1.0', '2026-12-01'])],
    };
    for (const viewport of [{width: 1024, height: 768}, {width: 360, height: 740}]) {
        const page = await session.open({chip: chipConfig()}, {at: `/?${feed}`, languages: ['en-x-pseudo'], prepare: async (p) => {
            await p.setViewport(viewport);
            await servePseudo(p);
        }});
        await page.evaluate((source) => new Function(`return (${source})`)()(document), chooseBeta.toString());
        await page.waitForFunction(() => document.querySelectorAll('#feed select[name="release"] option').length === 2 && document.getElementById('file-summary').textContent.startsWith('[Blink 1.1'), {timeout: Patience, polling: PollMs});
        assert.deepEqual(await page.evaluate((source) => new Function(`return (${source})`)()(document), captions.toString()), expected.captions);
        assert.deepEqual(await page.evaluate((source) => new Function(`return (${source})`)()(document), lines.toString()), expected.lines);
        assert.deepEqual(await page.evaluate(layoutFaults), [], `the page's releases at ${viewport.width} px`);
        await page.close();
        const element = await session.open({chip: chipConfig()}, {at: `/fixtures/element.html?${feed}&lang=en-x-pseudo`, ready: elementReady, prepare: async (p) => {
            await p.setViewport(viewport);
            await servePseudo(p);
        }});
        await element.evaluate(inElement, chooseBeta.toString());
        assert.deepEqual(await element.evaluate(inElement, captions.toString()), expected.captions);
        assert.deepEqual(await element.evaluate(inElement, lines.toString()), expected.lines);
        assert.deepEqual(await element.evaluate(layoutFaults), [], `the button's releases at ${viewport.width} px`);
        await element.close();
    }
    // A refused feed says so in the language too: the sentence and what was found.
    const refused = await session.open({chip: chipConfig()}, {at: `/?${new URLSearchParams({manifest: '/examples/vendor/firmware.json', key: exampleKey})}`, languages: ['en-x-pseudo'], prepare: servePseudo});
    // The check's name is the command line's (a word scripts read), the rest the catalog's.
    const [form, remedy] = [pseudo('Feed refused, nothing was written: %1 check failed: %2; %3.'), pseudo(FeedTexts.signatureRemedyMissing)];
    const shown = await text(refused, '#file-summary');
    assert.ok(shown.startsWith(`${fillIn(form.split('%2')[0], ['signature'])}${pseudo('the feed has no signature: %1 is not there').split('%1')[0]}`), shown);
    assert.ok(shown.endsWith(`${fillIn(`%3${form.split('%3')[1]}`, ['', '', remedy])}`), shown);
    await refused.close();
});

// Alone: the choice it keeps holds for every page of the origin until it takes it back.
test('the menu: English chosen with the keyboard is kept for the next visit', async () => {
    const page = await open(['de']);
    assert.equal(await text(page, '#connect'), de(PageTexts.connect));
    await connect(page);
    const identity = await text(page, '#port-identity');
    assert.match(identity, /^Mit dem Adapter verbunden/);
    await page.focus('#language');
    // A closed menu takes the arrow keys: up from German to English (the first entry).
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.getElementById('connect').textContent === 'Connect', {timeout: Patience, polling: PollMs});
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    // What was said already is said again in English.
    assert.match(await text(page, '#port-identity'), /^Connected to the adapter \(USB /);
    assert.match(await text(page, '#status'), /^Connected to the adapter \(USB /);
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.ready === 'true', {timeout: Patience, polling: PollMs});
    assert.equal(await text(page, '#connect'), 'Connect');
    assert.equal(await page.$eval('#language', (s) => s.value), 'en');
    await page.close();
});

