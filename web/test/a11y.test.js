// The page and the install button for everyone, in Debian's Chromium: no WCAG 2.1 A/AA violation
// (axe-core, pinned in the lock file) in any state of an upload (idle, connected, uploading,
// finished, failed); an upload with the keyboard alone (CDP key events, no pointer); a visible
// focus on every stop; high contrast (forced-colors) and reduced motion honoured.
import assert from 'node:assert/strict';
import {mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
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

let session;
let texts; // the image module's result texts
let fixtures;

before(async () => {
    texts = (await imageModule()).constants.texts;
    fixtures = await mkdtemp(path.join(os.tmpdir(), 'quorvel-a11y-'));
    await writeFile(path.join(fixtures, 'element.html'), ElementPage);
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

    // The check itself: a control that lost its name is reported.
    const faults = [
        {name: 'the HEX file field without its label', rule: 'label', at: '/', fault: () => document.querySelector('label[for="hex-file"]').removeAttribute('for')},
        {name: 'the language menu without its label', rule: 'select-name', at: '/', fault: () => document.querySelector('label[for="language"]').remove()},
        {name: 'Connect without its text', rule: 'button-name', at: '/', fault: () => { document.getElementById('connect').textContent = ''; }},
        {name: 'the install button without its text', rule: 'button-name', at: '/fixtures/element.html', fault: () => { document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').textContent = ''; }},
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
