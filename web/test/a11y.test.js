// The page and the install button for everyone, in Debian's Chromium: no WCAG 2.1 A/AA violation
// (axe-core, pinned in the lock file) in any state of an upload (idle, connected, uploading,
// finished, failed) nor with a signed feed (its releases listed, or the feed refused); an upload
// with the keyboard alone (CDP key events, no pointer), a feed's release chosen so too; a visible
// focus on every stop; high contrast (forced-colors) and reduced motion honoured.
import assert from 'node:assert/strict';
import {cp, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {Patience, PollMs, Session, chipConfig, chooseFile, connect, imageModule, press, repo, text, waitForText} from './harness.js';

const blink = path.join(repo, 'examples/blink.hex');
const axeSource = readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// The rules checked: WCAG 2.0 and 2.1, levels A and AA.
const WcagTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// A vendor's page with the element (lang="en", as the vendor example) for the manifest in its
// query, and the vendor example's manifest and firmware beside it.
const ElementPage = `<!doctype html><html lang="en"><meta charset="utf-8"><title>Install</title>
<script type="module" src="/src/quorvel-install.js"></script>
<main><h1>Firmware update</h1><quorvel-install manifest="/examples/vendor/firmware.json"></quorvel-install></main></html>`;

// A signed feed: the example feed (examples/feed, served as /fixtures/feed/) with its key, and
// one refused (the vendor's manifest, unsigned, read with a key); the element on a vendor's page
// for the feed and key in its query.
const exampleKey = (await readFile(path.join(repo, 'examples/feed/test-key.pub'), 'utf8')).split('\n')[1];
const FeedUrl = '/fixtures/feed/feed.json';
const UnsignedUrl = '/examples/vendor/firmware.json';
const FeedElementPage = `<!doctype html><html lang="en"><meta charset="utf-8"><title>Install</title>
<script type="module" src="/src/quorvel-install.js"></script>
<script>
const element = document.createElement('quorvel-install');
const query = new URLSearchParams(location.search);
element.setAttribute('manifest', query.get('manifest'));
element.setAttribute('key', query.get('key'));
document.addEventListener('DOMContentLoaded', () => document.querySelector('main').append(element));
</script><main><h1>Firmware update</h1></main></html>`;
const feedQuery = (manifest) => new URLSearchParams({manifest, key: exampleKey});

let session;
let texts; // the image module's result texts
let fixtures;

before(async () => {
    texts = (await imageModule()).constants.texts;
    fixtures = await mkdtemp(path.join(os.tmpdir(), 'quorvel-a11y-'));
    await writeFile(path.join(fixtures, 'element.html'), ElementPage);
    await writeFile(path.join(fixtures, 'feed-element.html'), FeedElementPage);
    await cp(path.join(repo, 'examples/feed'), path.join(fixtures, 'feed'), {recursive: true});
    session = await Session.start({mounts: {'/fixtures/': fixtures}});
});
after(async () => {
    await session?.stop();
    if (fixtures) await rm(fixtures, {recursive: true, force: true});
});

// axe-core's WCAG 2.1 A/AA violations on the page as it is now (the element's shadow tree too):
// [{rule, targets}].
async function violations(page) {
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({content: await axeSource});
    return page.evaluate(async (tags) => {
        const result = await window.axe.run(document, {runOnly: {type: 'tag', values: tags}, resultTypes: ['violations']});
        return result.violations.map((v) => ({rule: v.id, targets: v.nodes.map((n) => n.target.join(' '))}));
    }, WcagTags);
}

const waitFor = (page, fn, ...args) => page.waitForFunction(fn, {timeout: Patience, polling: PollMs}, ...args);

// The element and one of its parts.
const elementState = (page) => page.evaluate(() => document.querySelector('quorvel-install').getAttribute('state'));
const elementPart = (page, name) => page.evaluate((n) => document.querySelector('quorvel-install').shadowRoot.querySelector(`[part~="${n}"]`).textContent, name);
function openElement(chip) {
    return session.open({chip}, {at: '/fixtures/element.html', ready: () => document.querySelector('quorvel-install')?.getAttribute('state') === 'ready'});
}
function pressInstall(page) {
    return page.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').click());
}

// Each state of an upload, reached in order on one page; `check(state)` runs at each.
const Silent = chipConfig({adapter: ['silent = true']});
const Realistic = chipConfig({global: ['timing = realistic']});

async function walkPage(check) {
    let page = await session.open({chip: Realistic});
    await check('idle', page);
    await connect(page);
    await check('connected', page);
    await chooseFile(page, blink);
    await press(page, '#upload');
    await waitFor(page, () => document.getElementById('progress').value > 0);
    await check('uploading', page);
    await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer]);
    assert.equal(await text(page, '#status'), texts.uploadFinished);
    await check('finished', page);
    await page.close();
    page = await session.open({chip: Silent});
    await connect(page);
    await chooseFile(page, blink);
    await press(page, '#upload');
    await waitForText(page, '#status', [texts.noAnswer]);
    await check('failed', page);
    await page.close();
}

describe('axe-core finds no WCAG 2.1 A/AA violation', {concurrency: true}, () => {
    test('on the page, in every state of an upload', async (t) => {
        const found = {};
        await walkPage(async (state, page) => {
            found[state] = await violations(page);
            t.diagnostic(`page ${state}: ${found[state].length} violations ${JSON.stringify(found[state])}`);
        });
        assert.deepEqual(Object.keys(found), ['idle', 'connected', 'uploading', 'finished', 'failed']);
        for (const [state, list] of Object.entries(found)) assert.deepEqual(list, [], state);
    });

    test('on the install button, in every state of an upload', async (t) => {
        const found = {};
        const check = async (state, page) => {
            found[state] = await violations(page);
            t.diagnostic(`button ${state}: ${found[state].length} violations ${JSON.stringify(found[state])}`);
        };
        let page = await openElement(Realistic);
        await check('idle', page);
        await pressInstall(page);
        await waitFor(page, () => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="progress"]').value > 0);
        await check('uploading', page);
        await waitFor(page, () => document.querySelector('quorvel-install').getAttribute('state') === 'written');
        await check('finished', page);
        await page.close();
        // A silent adapter: connected, the bootloader awaited for seconds, then no answer.
        page = await openElement(Silent);
        await pressInstall(page);
        const waiting = (await import('../src/texts.js')).Texts.stepReset;
        await waitFor(page, (w) => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="status"]').textContent === w, waiting);
        await check('connected', page);
        await waitFor(page, () => document.querySelector('quorvel-install').getAttribute('state') === 'failed');
        assert.equal(await elementPart(page, 'status'), texts.noAnswer);
        await check('failed', page);
        await page.close();
        assert.deepEqual(Object.keys(found).sort(), ['connected', 'failed', 'finished', 'idle', 'uploading']);
        for (const [state, list] of Object.entries(found)) assert.deepEqual(list, [], state);
    });

    // A signed feed: its releases listed (both channels, so that both lists show) and a feed
    // refused, on the page and on the install button.
    test('with a signed feed: releases listed and a refused feed, on the page and on the button', async (t) => {
        const elementSettled = () => ['ready', 'refused'].includes(document.querySelector('quorvel-install')?.getAttribute('state'));
        const chooseBeta = (root) => {
            const select = root.querySelector('select[name="channel"]');
            select.value = 'beta';
            select.dispatchEvent(new Event('change'));
        };
        const cases = [
            {name: 'page, releases listed', at: `/?${feedQuery(FeedUrl)}`, settled: () => /^Blink 1\.1: /.test(document.getElementById('file-summary').textContent),
             act: () => {
                 const select = document.querySelector('#feed select[name="channel"]');
                 select.value = 'beta';
                 select.dispatchEvent(new Event('change'));
             }},
            {name: 'page, feed refused', at: `/?${feedQuery(UnsignedUrl)}`, settled: () => /^Feed refused/.test(document.getElementById('file-summary').textContent)},
            {name: 'button, releases listed', at: `/fixtures/feed-element.html?${feedQuery(FeedUrl)}`, ready: elementSettled, inShadow: chooseBeta,
             settled: () => document.querySelector('quorvel-install').shadowRoot.querySelector('select[name="release"]').options.length === 2},
            {name: 'button, feed refused', at: `/fixtures/feed-element.html?${feedQuery(UnsignedUrl)}`, ready: elementSettled,
             settled: () => document.querySelector('quorvel-install').getAttribute('state') === 'refused'},
        ];
        const found = {};
        for (const c of cases) {
            const page = await session.open({chip: chipConfig()}, {at: c.at, ready: c.ready});
            if (c.act) await page.evaluate(c.act);
            if (c.inShadow) await page.evaluate((source) => new Function(`return (${source})`)()(document.querySelector('quorvel-install').shadowRoot), c.inShadow.toString());
            await waitFor(page, c.settled);
            found[c.name] = await violations(page);
            t.diagnostic(`${c.name}: ${found[c.name].length} violations ${JSON.stringify(found[c.name])}`);
            await page.close();
        }
        assert.deepEqual(Object.keys(found), cases.map((c) => c.name));
        for (const [name, list] of Object.entries(found)) assert.deepEqual(list, [], name);
    });

    // The check itself: a control that lost its name is reported.
    const faults = [
        {name: 'the HEX file field without its label', rule: 'label', at: '/', fault: () => document.querySelector('label[for="hex-file"]').removeAttribute('for')},
        {name: 'the language menu without its label', rule: 'select-name', at: '/', fault: () => document.querySelector('label[for="language"]').remove()},
        {name: 'Connect without its text', rule: 'button-name', at: '/', fault: () => { document.getElementById('connect').textContent = ''; }},
        {name: 'the install button without its text', rule: 'button-name', at: '/fixtures/element.html', fault: () => { document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').textContent = ''; }},
        {name: 'the feed\'s release list without its label', rule: 'select-name', at: `/?${feedQuery(FeedUrl)}`, fault: () => { document.querySelector('#feed select[name="release"]').closest('label').querySelector('span').textContent = ''; }},
    ];
    for (const c of faults) {
        test(`is seen: ${c.name}`, async () => {
            const page = await session.open({chip: Realistic}, {at: c.at, ready: () => document.body.dataset.ready === 'true' || document.querySelector('quorvel-install')?.getAttribute('state') === 'ready'});
            assert.deepEqual(await violations(page), []);
            await page.evaluate(c.fault);
            assert.ok((await violations(page)).some((v) => v.rule === c.rule), c.rule);
            await page.close();
        });
    }
});

// Records what a live region says, in order: its text at each change (a MutationObserver in the
// page); `region`: a function that finds it in the page.
async function recordAnnouncements(page, region) {
    await page.evaluate((source) => {
        const find = new Function(`return (${source})()`);
        window.__said = [];
        const watched = find();
        new MutationObserver(() => {
            const said = watched.textContent;
            if (said && said !== window.__said.at(-1)) window.__said.push(said);
        }).observe(watched, {childList: true, characterData: true, subtree: true});
    }, region.toString());
}
const announced = (page) => page.evaluate(() => window.__said);

// Presses Tab until `isTarget` (run in the page on the focused element) holds; returns each
// stop's element and whether its focus shows (an outline of 2 px or more).
async function tabTo(page, isTarget, stops) {
    for (let presses = 0; presses < 30; ++presses) {
        await page.keyboard.press('Tab');
        const stop = await page.evaluate((source) => {
            let element = document.activeElement;
            while (element?.shadowRoot?.activeElement) element = element.shadowRoot.activeElement;
            const style = getComputedStyle(element);
            const shows = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
            return {name: element.id || element.getAttribute('part') || element.tagName, shows, target: new Function(`return (${source})`)()(element)};
        }, isTarget.toString());
        stops.push(stop);
        if (stop.target) return;
    }
    throw new Error(`the focus never reached the control: ${JSON.stringify(stops)}`);
}

// Counts pointer and mouse presses, to show that none took part.
const countPointer = (page) => page.evaluate(() => {
    window.__pointer = 0;
    for (const type of ['pointerdown', 'mousedown', 'touchstart']) addEventListener(type, () => ++window.__pointer, true);
});

test('the page: an upload with the keyboard alone, each step and the result announced, the focus always visible', async () => {
    const page = await session.open({chip: chipConfig()});
    await countPointer(page);
    await recordAnnouncements(page, () => document.getElementById('status'));
    const stops = [];
    await tabTo(page, (e) => e.id === 'connect', stops);
    await page.keyboard.press('Enter');
    await waitFor(page, () => !document.getElementById('disconnect').disabled);
    await tabTo(page, (e) => e.id === 'hex-file', stops);
    // The file field opens the system's file dialog on Space, which the dialog's keyboard answers.
    const [chooser] = await Promise.all([page.waitForFileChooser({timeout: Patience}), page.keyboard.press('Space')]);
    await chooser.accept([blink]);
    await waitFor(page, () => document.getElementById('file-summary').textContent !== '');
    await tabTo(page, (e) => e.id === 'upload', stops);
    await page.keyboard.press('Enter');
    await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer]);
    assert.equal(await text(page, '#status'), texts.uploadFinished);
    assert.equal(await page.evaluate(() => window.__pointer), 0);
    assert.deepEqual(stops.filter((s) => !s.shows), [], 'every stop shows its focus');
    assert.deepEqual(stops.map((s) => s.name).slice(0, 2), ['language', 'connect']);
    // The live region (role status, polite) said each step, then the result.
    assert.deepEqual(await page.$eval('#status', (s) => [s.getAttribute('role'), s.getAttribute('aria-live')]), ['status', 'polite']);
    const {Texts} = await import('../src/texts.js');
    const said = await announced(page);
    assert.deepEqual(said.slice(-4), [Texts.stepSettle, Texts.stepReset, Texts.stepBlocks, texts.uploadFinished]);
    await page.close();
});

test('the install button: an upload with the keyboard alone (Space), the steps and the result announced', async () => {
    const page = await openElement(chipConfig());
    await countPointer(page);
    await recordAnnouncements(page, () => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="status"]'));
    const stops = [];
    await tabTo(page, (e) => e.getAttribute('part') === 'button', stops);
    await page.keyboard.press('Space');
    await waitFor(page, () => ['written', 'failed'].includes(document.querySelector('quorvel-install').getAttribute('state')));
    assert.equal(await elementState(page), 'written');
    assert.equal(await page.evaluate(() => window.__pointer), 0);
    assert.deepEqual(stops.filter((s) => !s.shows), []);
    const {ManifestTexts, Texts} = await import('../src/texts.js');
    const manifest = JSON.parse(await readFile(path.join(repo, 'web/examples/vendor/firmware.json'), 'utf8'));
    const said = await announced(page);
    assert.deepEqual(said.slice(-4), [Texts.stepSettle, Texts.stepReset, Texts.stepBlocks, ManifestTexts.written(manifest.name, manifest.version)]);
    await page.close();
});

test('a signed feed with the keyboard alone: the channel and release chosen, each choice announced, the release written', async () => {
    const {FeedTexts, ManifestTexts, Texts} = await import('../src/texts.js');
    // The page: the summary (a live region) says what the chosen release's firmware is.
    const page = await session.open({chip: chipConfig()}, {at: `/?${feedQuery(FeedUrl)}`});
    await countPointer(page);
    await recordAnnouncements(page, () => document.getElementById('file-summary'));
    const stops = [];
    await tabTo(page, (e) => e.id === 'connect', stops);
    await page.keyboard.press('Enter');
    await waitFor(page, () => !document.getElementById('disconnect').disabled);
    // A closed list takes the arrow keys: from the stable channel down to the beta one.
    await tabTo(page, (e) => e.name === 'channel', stops);
    await page.keyboard.press('ArrowDown');
    await waitForText(page, '#file-summary', ['Blink 1.1: ']);
    await tabTo(page, (e) => e.name === 'release', stops);
    await tabTo(page, (e) => e.id === 'upload', stops);
    await page.keyboard.press('Enter');
    await waitForText(page, '#status', ['written', texts.noAnswer]);
    assert.equal(await text(page, '#status'), ManifestTexts.written('Blink', '1.1'));
    assert.equal(await page.evaluate(() => window.__pointer), 0);
    assert.deepEqual(stops.filter((s) => !s.shows), [], 'every stop shows its focus');
    assert.deepEqual(await page.$eval('#file-summary', (s) => s.getAttribute('aria-live')), 'polite');
    const said = await announced(page);
    assert.equal(said.at(-2), FeedTexts.fetchingFirmware('Blink', '1.1'));
    assert.match(said.at(-1), /^Blink 1\.1: blink-1\.1\.hex: /);
    await page.close();

    // The button: the status says the release's firmware is fetched, each step, and the result.
    const element = await session.open({chip: chipConfig()}, {at: `/fixtures/feed-element.html?${feedQuery(FeedUrl)}`, ready: () => document.querySelector('quorvel-install')?.getAttribute('state') === 'ready'});
    await countPointer(element);
    await recordAnnouncements(element, () => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="status"]'));
    const elementStops = [];
    await tabTo(element, (e) => e.getAttribute('part') === 'channel-choice', elementStops);
    await element.keyboard.press('ArrowDown');
    await waitFor(element, () => document.querySelector('quorvel-install').shadowRoot.querySelector('select[name="release"]').options.length === 2);
    await tabTo(element, (e) => e.getAttribute('part') === 'release-choice', elementStops);
    await tabTo(element, (e) => e.getAttribute('part') === 'button', elementStops);
    await element.keyboard.press('Space');
    await waitFor(element, () => ['written', 'failed', 'refused'].includes(document.querySelector('quorvel-install').getAttribute('state')));
    assert.equal(await elementState(element), 'written');
    assert.equal(await element.evaluate(() => window.__pointer), 0);
    assert.deepEqual(elementStops.filter((s) => !s.shows), [], 'every stop shows its focus');
    assert.deepEqual((await announced(element)).slice(-6), [
        FeedTexts.fetchingFirmware('Blink', '1.1'), Texts.connecting, Texts.stepSettle, Texts.stepReset, Texts.stepBlocks, ManifestTexts.written('Blink', '1.1'),
    ]);
    await element.close();
});

// High contrast and reduced motion, as the system asks for them (CDP's media emulation): each
// case's style, as usual and as asked.
test('forced colours and reduced motion are honoured by the page and the button', async () => {
    const cases = [
        {what: 'the page: a disabled button keeps its own colour, not faded', at: '/', feature: 'forced-colors', value: 'active', style: 'opacity', usual: '0.5', asked: '1'},
        {what: 'the page: the drop zone does not fade', at: '/', feature: 'prefers-reduced-motion', value: 'reduce', style: 'transitionDuration', usual: '0.2s, 0.2s', asked: '0s'},
        {what: 'the button: disabled, not faded', at: '/fixtures/element.html', feature: 'forced-colors', value: 'active', style: 'opacity', usual: '0.5', asked: '1'},
        {what: 'the button: no fading colours', at: '/fixtures/element.html', feature: 'prefers-reduced-motion', value: 'reduce', style: 'transitionDuration', usual: '0.15s, 0.15s', asked: '0s'},
    ];
    for (const c of cases) {
        const page = await session.open({chip: chipConfig()}, {at: c.at, ready: () => document.body.dataset.ready === 'true' || document.querySelector('quorvel-install')?.getAttribute('state') === 'ready'});
        const look = (style) => page.evaluate((s) => {
            const host = document.querySelector('quorvel-install');
            if (!host) return getComputedStyle(document.getElementById(s === 'opacity' ? 'upload' : 'drop-zone'))[s];
            const button = host.shadowRoot.querySelector('[part~="button"]');
            button.disabled = s === 'opacity';
            return getComputedStyle(button)[s];
        }, style);
        assert.equal(await look(c.style), c.usual, c.what);
        const cdp = await page.createCDPSession();
        await cdp.send('Emulation.setEmulatedMedia', {features: [{name: c.feature, value: c.value}]});
        assert.equal(await page.evaluate((q) => matchMedia(q).matches, `(${c.feature}: ${c.value})`), true);
        assert.equal(await look(c.style), c.asked, c.what);
        await page.close();
    }
});
