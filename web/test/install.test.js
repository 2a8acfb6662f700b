// The install button (<quorvel-install>, the built one-file script) in Debian's Chromium: on the
// vendor example page and on pages with manifests made here, against the mock navigator.serial
// and the mock navigator.usb (FTDI's requests and packets), both in front of the simulated chip.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {copyFile, mkdir, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {ManifestTexts, SimulateTexts, Texts} from '../src/texts.js';

import {Patience, PollMs, Session, blockZero, chipConfig, chooseFile, connect, imageModule, lineSteps, press, repo, text, waitForText} from './harness.js';

const blink = path.join(repo, 'examples/blink.hex');
const lineTable = JSON.parse(await readFile(path.join(repo, 'tests/ui/line_sequences.json'), 'utf8'));
const vendorManifest = JSON.parse(await readFile(path.join(repo, 'web/examples/vendor/firmware.json'), 'utf8'));
const Written = `${vendorManifest.name} ${vendorManifest.version} written.`;
// A step may come this much before its time by the browser's clock rounding, and late by much.
const EarlyMs = 2;
const LateMs = 1500;

let session;
let module; // the image module that read blink.hex
let constants;
let image;
let fixtures;

// A page holding one element for the manifest named in its query (none without one).
const ElementPage = `<!doctype html><meta charset="utf-8"><title>element</title>
<script type="module" src="/src/quorvel-install.js"></script>
<script>
const element = document.createElement('quorvel-install');
const manifest = new URLSearchParams(location.search).get('manifest');
if (manifest !== null) element.setAttribute('manifest', manifest);
document.addEventListener('DOMContentLoaded', () => document.body.append(element));
</script><body></body>`;

// A small good HEX file other than blink.hex: four bytes at 0.
const OtherHex = ':0400000001020304F2\n:00000001FF\n';
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
// Markup in a text field: shown as text, it sets no flag and adds no element.
const Markup = (flag) => `<img src="x" onerror="window.__markup = ${flag}"><b>bold</b>`;

// Manifests made here, served from /fixtures/: each the vendor's with some keys changed.
const Manifests = {
    'wrong-sha.json': {sha256: 'ab'.repeat(32)},
    'no-firmware.json': {firmware: undefined},
    'missing-file.json': {firmware: 'gone.hex'},
    'invert.json': {invert: true},
    'restore-boot.json': {restoreBoot: true},
    'invert-restore-boot.json': {invert: true, restoreBoot: true},
    'plain.json': {},
    'not-hex.json': {firmware: 'not-hex.hex', sha256: sha256('hello\n')},
    'race-a.json': {name: 'Race A'},
    'race-b.json': {name: 'Race B', version: '2.0.0', firmware: 'other.hex', sha256: sha256(OtherHex)},
    'markup.json': {name: Markup(1), version: Markup(2), notes: Markup(3)},
    'markup-firmware.json': {firmware: `http://${Markup(4)}/blink.hex`},
    'markup-sha.json': {sha256: Markup(5)},
};
// A manifest in a folder of its own, whose firmware's URL is relative to it (not to the page).
const Nested = {manifest: 'elsewhere/product/firmware.json', firmware: 'build/blink-1.4.0.hex'};

before(async () => {
    module = await imageModule();
    constants = module.constants;
    const read = module.readHex(await readFile(blink), 'blink.hex');
    assert.ok(read.ok, read.error);
    image = read.image;
    fixtures = await mkdtemp(path.join(os.tmpdir(), 'quorvel-install-'));
    await writeFile(path.join(fixtures, 'element.html'), ElementPage);
    await copyFile(blink, path.join(fixtures, 'blink.hex'));
    await writeFile(path.join(fixtures, 'other.hex'), OtherHex);
    await writeFile(path.join(fixtures, 'not-hex.hex'), 'hello\n');
    for (const [name, changes] of Object.entries(Manifests)) {
        await writeFile(path.join(fixtures, name), JSON.stringify({...vendorManifest, ...changes}));
    }
    const nested = path.dirname(path.join(fixtures, Nested.manifest));
    await mkdir(path.join(nested, path.dirname(Nested.firmware)), {recursive: true});
    await copyFile(blink, path.join(nested, Nested.firmware));
    await writeFile(path.join(fixtures, Nested.manifest), JSON.stringify({...vendorManifest, firmware: Nested.firmware}));
    session = await Session.start({mounts: {'/fixtures/': fixtures}});
});
after(async () => {
    await session?.stop();
    if (fixtures) await rm(fixtures, {recursive: true, force: true});
});

const elementReady = () => ['ready', 'refused'].includes(document.querySelector('quorvel-install')?.getAttribute('state'));

// A page with the element: the vendor example, or `manifest` from /fixtures/. `serial` and `usb`
// are the mocks' options (usb: none unless given).
function openElement({manifest, serial = {}, usb} = {}) {
    const at = manifest ? `/fixtures/element.html?manifest=${manifest}` : '/examples/vendor/';
    return session.open(serial, {usb, at, ready: elementReady});
}

function part(page, name, what = 'textContent') {
    return page.evaluate((n, w) => document.querySelector('quorvel-install').shadowRoot.querySelector(`[part~="${n}"]`)[w], name, what);
}

function state(page) {
    return page.evaluate(() => document.querySelector('quorvel-install').getAttribute('state'));
}

// Presses Install and waits for the result.
async function install(page) {
    await page.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').click());
    await page.waitForFunction(() => ['written', 'failed'].includes(document.querySelector('quorvel-install').getAttribute('state')), {timeout: Patience, polling: PollMs});
    return part(page, 'status');
}

async function flash(page, mock) {
    const bytes = await page.evaluate((m) => window[m].flash(), mock);
    return Uint8Array.from(bytes.slice(0, constants.uploadSize));
}

const record = (page, mock) => page.evaluate((m) => window[m].record, mock);

const SideBySide = {concurrency: true};

describe('the install button on the vendor example page', SideBySide, () => {
    test('writes the manifest\'s firmware and names its version', async () => {
        const page = await openElement({serial: {chip: chipConfig()}});
        assert.equal(await part(page, 'title'), `${vendorManifest.name} ${vendorManifest.version}`);
        assert.equal(await part(page, 'notes'), vendorManifest.notes);
        // The manifest asks for neither option: no check boxes.
        assert.equal(await page.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelectorAll('input').length), 0);
        assert.equal(await install(page), Written);
        assert.equal(await state(page), 'written');
        assert.deepEqual(await flash(page, '__mockSerial'), image);
        assert.equal(await part(page, 'progress', 'value'), constants.uploadSize);
        const {closes, signals} = await record(page, '__mockSerial');
        assert.equal(closes.length, 1);
        assert.deepEqual(signals.at(-1), {...signals.at(-1), dtr: false, rts: false});
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });

    test('Install writes the manifest\'s firmware, though the element\'s reader read another file since', async () => {
        const page = await openElement({serial: {chip: chipConfig()}});
        // Four bytes at 0: a good file with another image than blink.hex's.
        const other = await page.evaluate(() => {
            const text = ':0400000001020304F2\n:00000001FF\n';
            return document.querySelector('quorvel-install').module.readHex(new TextEncoder().encode(text), 'other.hex').ok;
        });
        assert.equal(other, true);
        assert.equal(await install(page), Written);
        assert.deepEqual(await flash(page, '__mockSerial'), image);
        await page.close();
    });

    test('styled by the vendor: its custom properties and ::part rules reach the shadow tree', async () => {
        const page = await openElement({serial: {chip: chipConfig()}});
        const looks = await page.evaluate(() => {
            const root = document.querySelector('quorvel-install').shadowRoot;
            const button = getComputedStyle(root.querySelector('[part~="button"]'));
            return {background: button.backgroundColor, transform: button.textTransform};
        });
        assert.deepEqual(looks, {background: 'rgb(138, 59, 18)', transform: 'uppercase'});
        await page.close();
    });
});

describe('the install button refuses, with nothing sent', SideBySide, () => {
    const cases = [
        {manifest: 'wrong-sha.json', says: /SHA-256 is 1509b221.*manifest says abab/},
        {manifest: 'no-firmware.json', says: /lacks "firmware"/},
        {manifest: 'missing-file.json', says: /gone\.hex: the server answered 404/},
        {manifest: 'absent.json', says: /manifest .*absent\.json: the server answered 404/},
        {manifest: 'not-hex.json', says: /^not-hex\.hex:.*Intel HEX file/},
    ];
    for (const c of cases) {
        test(c.manifest, async () => {
            const page = await openElement({manifest: c.manifest, serial: {chip: chipConfig()}, usb: {chip: chipConfig()}});
            assert.equal(await state(page), 'refused');
            const shown = await part(page, 'status');
            assert.match(shown, c.says);
            // One sentence ends before the last: "... Intel HEX file. Nothing was written."
            assert.match(shown, /[^.]\. Nothing was written\.$/);
            assert.equal(await part(page, 'button', 'disabled'), true);
            await page.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').click());
            await new Promise((resolve) => setTimeout(resolve, 200));
            for (const mock of ['__mockSerial', '__mockUsb']) {
                const r = await record(page, mock);
                assert.deepEqual([r.requests.length, r.writes.length, r.signals.length], [0, 0, 0], mock);
            }
            await page.close();
        });
    }

    test('a browser with neither Web Serial nor WebUSB: says which browsers work', async () => {
        const page = await openElement({serial: {noWebSerial: true}, usb: {absent: true}});
        assert.equal(await state(page), 'refused');
        assert.match(await part(page, 'status'), /Chrome on Android/);
        await page.close();
    });
});

// The element over the mock navigator.usb only (a browser without Web Serial, as Android's).
function overUsb(usb, manifest) {
    return openElement({manifest, serial: {noWebSerial: true}, usb: {chip: chipConfig(), ...usb}});
}

describe('the install button over WebUSB (FTDI\'s requests)', SideBySide, () => {
    test('sets the chip up, writes the firmware, and the flash holds the image', async () => {
        const page = await overUsb({});
        assert.equal(await install(page), Written);
        assert.deepEqual(await flash(page, '__mockUsb'), image);
        const r = await record(page, '__mockUsb');
        assert.deepEqual(r.problems, []);
        assert.deepEqual(r.requests.map((q) => q.request), [{filters: [{vendorId: constants.usbVendorId}]}]);
        assert.deepEqual(r.claims.map((c) => c.number), [0]);
        // The set-up, in order: reset, baud rate, data format, flow control, latency timer; then
        // the first modem-control request clears both lines at once.
        assert.deepEqual(r.controls.slice(0, 6).map(({request, value, index}) => [request, value, index]), [
            [0x00, 0, 0], [0x03, 6, 0], [0x04, 0x0008, 0], [0x02, 0, 0], [0x09, 2, 0], [0x01, 0x0300, 0],
        ]);
        const baud = r.controls.find((c) => c.request === 0x03);
        assert.equal(baud.divisor, 6);
        assert.deepEqual(r.settings.at(-1), {...r.settings.at(-1), baudRate: constants.baudRate, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none'});
        assert.equal(r.controls.find((c) => c.request === 0x09).latencyMs, 2);
        // Every line change moves both lines in one request, and the last clears them.
        assert.ok(r.controls.filter((c) => c.request === 0x01).every((c) => (c.value & 0xff00) === 0x0300));
        assert.deepEqual(r.signals.at(-1), {...r.signals.at(-1), dtr: false, rts: false});
        assert.equal(r.closes.length, 1);
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });

    const manifests = {Plain: '', Invert: 'invert.json', PlainRestoreBoot: 'restore-boot.json', InvertRestoreBoot: 'invert-restore-boot.json'};
    for (const c of lineTable.cases) {
        test(`line order ${c.name}, read from the modem-control requests`, async () => {
            const chip = chipConfig({adapter: [...(c.invert ? ['inverted = true'] : []), ...(c.restoreBoot ? ['flash = application'] : [])]});
            const page = await overUsb({chip}, manifests[c.name] || undefined);
            assert.equal(await install(page), Written);
            const r = await record(page, '__mockUsb');
            // The first modem-control request is the connect's clear; the sequence follows.
            assert.deepEqual(r.signals[0], {...r.signals[0], dtr: false, rts: false});
            const steps = lineSteps({...r, signals: r.signals.slice(1)}, constants);
            const expected = c.steps.map(({atMs, step, ...levels}) => ({step: step === 'open' ? 'lines' : step, ...levels}));
            assert.deepEqual(steps.map(({at, ...rest}) => rest), expected);
            for (let i = 1; i < steps.length; ++i) {
                const gap = steps[i].at - steps[i - 1].at;
                const nominal = c.steps[i].atMs - c.steps[i - 1].atMs;
                assert.ok(gap >= nominal - EarlyMs && gap <= nominal + LateMs, `step ${i}: ${gap} ms after the one before, nominal ${nominal}`);
            }
            assert.deepEqual(await flash(page, '__mockUsb'), image);
            await page.close();
        });
    }

    test('a blank chip, whose bootloader answers the probe before the reset step: the firmware is written', async () => {
        const page = await overUsb({chip: chipConfig({global: ['timing = realistic'], adapter: ['flash = blank']})});
        assert.equal(await install(page), Written);
        assert.deepEqual(await flash(page, '__mockUsb'), image);
        // Block 0 once, after the probe of the bootloader the reset started: the second.
        assert.deepEqual(blockZero((await record(page, '__mockUsb')).writes, module), {sends: 1, probesBefore: 2});
        await page.close();
    });

    test('status bytes in every read: the probe reply in two reads, status-only reads between, 8-byte packets', async () => {
        const page = await overUsb({pieces: true, packetSize: 8, chip: chipConfig({adapter: ['split_probe_reply = true']})});
        assert.equal(await install(page), Written);
        assert.deepEqual(await flash(page, '__mockUsb'), image);
        await page.close();
    });

    test('unplugged in the middle: says so and sends nothing more', async () => {
        const page = await overUsb({chip: chipConfig({adapter: ['unplug_after_block = 40']})});
        assert.match(await install(page), /unplugged during the upload/);
        const r = await record(page, '__mockUsb');
        const unplugged = r.events.find((e) => e.event === 'unplugged');
        assert.ok(unplugged);
        assert.ok(r.writes.every((w) => w.at <= unplugged.at));
        assert.ok(r.controls.every((c) => c.at <= unplugged.at));
        assert.equal(await part(page, 'button', 'disabled'), false);
        await page.close();
    });

    test('the claim fails (the system\'s driver holds the chip): says so and points to Web Serial', async () => {
        const page = await overUsb({claimError: true});
        const shown = await install(page);
        assert.match(shown, /own serial driver/);
        assert.match(shown, /Web Serial/);
        const r = await record(page, '__mockUsb');
        assert.equal(r.controls.length, 0);
        assert.equal(r.writes.length, 0);
        await page.close();
    });
});

describe('our own page', SideBySide, () => {
    test('?manifest=URL without Web Serial: no file to choose, the chip driven over WebUSB', async () => {
        const page = await session.open({noWebSerial: true}, {usb: {chip: chipConfig()}, at: '/?manifest=examples/vendor/firmware.json'});
        assert.match(await text(page, '#file-summary'), /^Quorvel Blink 1\.4\.0: blink\.hex: /);
        await connect(page);
        assert.match(await text(page, '#port-identity'), /USB 0403:6001/);
        // One link at a time: Connect waits while the chip is held over WebUSB too.
        assert.equal(await page.$eval('#connect', (b) => b.disabled), true);
        await press(page, '#upload');
        assert.equal(await waitForText(page, '#status', [Written, constants.texts.noAnswer]), Written);
        assert.deepEqual(await flash(page, '__mockUsb'), image);
        assert.deepEqual((await record(page, '__mockUsb')).problems, []);
        await page.close();
    });

    test('the port chooser shows no adapter: WebUSB is offered, and reaches it', async () => {
        const page = await session.open({chip: chipConfig(), chooser: 'cancel'}, {usb: {chip: chipConfig()}});
        assert.equal(await page.$eval('#connect-usb', (b) => b.hidden), true);
        await press(page, '#connect');
        assert.match(await waitForText(page, '#status', ['Connect over USB']), /No adapter was chosen/);
        assert.equal(await page.$eval('#connect-usb', (b) => b.hidden), false);
        await press(page, '#connect-usb');
        await page.waitForFunction(() => !document.getElementById('disconnect').disabled, {timeout: Patience, polling: PollMs});
        const r = await record(page, '__mockUsb');
        assert.deepEqual(r.claims.map((c) => c.number), [0]);
        assert.equal((await record(page, '__mockSerial')).opens.length, 0);
        // The chip is held: neither route can open a second link until it is let go.
        const connects = () => page.$$eval('#connect, #connect-usb', (buttons) => buttons.map((b) => b.disabled || b.hidden));
        assert.deepEqual(await connects(), [true, true]);
        await press(page, '#disconnect');
        await waitForText(page, '#status', ['let go']);
        assert.equal((await record(page, '__mockUsb')).closes.length, 1);
        assert.equal(await page.$eval('#connect', (b) => b.disabled), false);
        await page.close();
    });
});

// The element's state, title and status at once.
function shown(page) {
    return page.evaluate(() => {
        const element = document.querySelector('quorvel-install');
        const part = (name) => element.shadowRoot.querySelector(`[part~="${name}"]`).textContent;
        return {state: element.getAttribute('state'), title: part('title'), status: part('status')};
    });
}

function setAttribute(page, name, value) {
    return page.evaluate((n, v) => document.querySelector('quorvel-install').setAttribute(n, v), name, value);
}

function waitForState(page, states) {
    return page.waitForFunction((wanted) => wanted.includes(document.querySelector('quorvel-install')?.getAttribute('state')),
                                {timeout: Patience, polling: PollMs}, states);
}

describe('the manifest attribute', SideBySide, () => {
    test('changed while the earlier manifest still loads: the latest wins, and its firmware is written', async () => {
        const page = await openElement({manifest: 'invert.json', serial: {chip: chipConfig()}});
        // Race A's manifest is held until race B's is shown.
        let release;
        const held = new Promise((resolve) => (release = resolve));
        let askedForA;
        const aAsked = new Promise((resolve) => (askedForA = resolve));
        await page.setRequestInterception(true);
        page.on('request', async (request) => {
            if (request.url().endsWith('/race-a.json')) {
                askedForA();
                await held;
            }
            await request.continue();
        });
        // Counts the SHA-256 checks finished: a load reads its firmware and shows it in the same
        // task as its check ends, so the count says when race A's load is over.
        await page.evaluate(() => {
            const digest = SubtleCrypto.prototype.digest;
            window.__digests = 0;
            SubtleCrypto.prototype.digest = function (...args) {
                return digest.apply(this, args).then((result) => {
                    window.__digests += 1;
                    return result;
                });
            };
        });
        await setAttribute(page, 'manifest', 'race-a.json');
        await aAsked;
        await setAttribute(page, 'manifest', 'race-b.json');
        await waitForState(page, ['ready', 'refused']);
        assert.deepEqual(await shown(page), {state: 'ready', title: 'Race B 2.0.0', status: ''});
        release();
        await page.waitForFunction(() => window.__digests === 2, {timeout: Patience, polling: PollMs});
        assert.deepEqual(await shown(page), {state: 'ready', title: 'Race B 2.0.0', status: ''});
        // No box: race B's manifest asks for no inversion (invert.json's and race A's do not count).
        assert.equal(await page.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelectorAll('input').length), 0);
        assert.equal(await install(page), 'Race B 2.0.0 written.');
        const other = (await imageModule()).readHex(new TextEncoder().encode(OtherHex), 'other.hex');
        assert.deepEqual(await flash(page, '__mockSerial'), other.image);
        await page.close();
    });

    test('none at first: says that the tag needs one; set after the element is in the page, it is loaded', async () => {
        const page = await session.open({chip: chipConfig()}, {at: '/fixtures/element.html', ready: elementReady});
        assert.deepEqual(await shown(page), {state: 'refused', title: '', status: ManifestTexts.noManifestAttribute});
        await setAttribute(page, 'manifest', 'plain.json');
        await waitForState(page, ['ready', 'refused']);
        assert.deepEqual(await shown(page), {state: 'ready', title: `${vendorManifest.name} ${vendorManifest.version}`, status: ''});
        assert.equal(await install(page), Written);
        assert.deepEqual(await flash(page, '__mockSerial'), image);
        await page.close();
    });

    test('a manifest in another folder than the page: its firmware\'s URL is relative to the manifest', async () => {
        const page = await openElement({manifest: Nested.manifest, serial: {chip: chipConfig()}});
        assert.equal((await shown(page)).state, 'ready', (await shown(page)).status);
        assert.equal(await install(page), Written);
        assert.deepEqual(await flash(page, '__mockSerial'), image);
        await page.close();
    });
});

describe('markup in the manifest\'s fields is shown as text', SideBySide, () => {
    const cases = [
        {manifest: 'markup.json', state: 'ready', title: `${Markup(1)} ${Markup(2)}`, notes: Markup(3)},
        {manifest: 'markup-firmware.json', state: 'refused', says: `"firmware" (http://${Markup(4)}/blink.hex) is not a URL`},
        {manifest: 'markup-sha.json', state: 'refused', says: '"sha256" must be 64 hexadecimal digits'},
    ];
    for (const c of cases) {
        test(c.manifest, async () => {
            const page = await openElement({manifest: c.manifest, serial: {chip: chipConfig()}});
            const now = await shown(page);
            assert.equal(now.state, c.state, now.status);
            if (c.title) {
                assert.equal(now.title, c.title);
                assert.equal(await part(page, 'notes'), c.notes);
                assert.equal(await install(page), `${c.title} written.`);
                assert.deepEqual(await flash(page, '__mockSerial'), image);
            } else {
                assert.ok(now.status.includes(c.says), now.status);
            }
            const planted = await page.evaluate(() => ({
                flag: window.__markup ?? null,
                elements: Array.from(document.querySelector('quorvel-install').shadowRoot.querySelectorAll('img, b, script'), (e) => e.tagName),
            }));
            assert.deepEqual(planted, {flag: null, elements: []});
            await page.close();
        });
    }
});

describe('on a plain http:// page (not a secure context)', SideBySide, () => {
    test('the element shows the manifest\'s title and says that the page needs HTTPS', async () => {
        const page = await session.open({chip: chipConfig()}, {at: '/fixtures/element.html?manifest=plain.json', base: session.insecureUrl, ready: elementReady});
        assert.deepEqual(await shown(page), {state: 'refused', title: `${vendorManifest.name} ${vendorManifest.version}`, status: Texts.notSecure});
        assert.equal(await part(page, 'button', 'disabled'), true);
        await page.close();
    });

    test('our own page with ?manifest= says so too', async () => {
        const page = await session.open({chip: chipConfig()}, {at: '/?manifest=examples/vendor/firmware.json', base: session.insecureUrl,
                                                               ready: () => document.getElementById('file-summary').classList.contains('error')});
        assert.equal(await text(page, '#file-summary'), Texts.notSecure);
        await page.close();
    });
});

describe('simulate mode: a simulated adapter in a browser without Web Serial and WebUSB', SideBySide, () => {
    const neither = {serial: {noWebSerial: true}, usb: {absent: true}};
    const simulatedFlash = (page) =>
        page.evaluate(async () => Array.from(document.querySelector('quorvel-install').simulatedPort.flash()));

    test('the vendor example with ?simulate: labelled, and Install writes the firmware into the simulated adapter', async () => {
        const page = await session.open(neither.serial, {usb: neither.usb, at: '/examples/vendor/?simulate', ready: elementReady});
        assert.equal(await part(page, 'simulated'), SimulateTexts.element);
        assert.equal(await part(page, 'simulated', 'hidden'), false);
        assert.equal(await state(page), 'ready');
        assert.equal(await install(page), Written);
        assert.equal(await part(page, 'progress', 'value'), constants.uploadSize);
        assert.deepEqual(Uint8Array.from((await simulatedFlash(page)).slice(0, constants.uploadSize)), image);
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });

    test('the simulate attribute, set once the element refused for want of both: Install is offered and writes', async () => {
        const page = await openElement({manifest: 'plain.json', ...neither});
        assert.equal(await state(page), 'refused');
        assert.equal(await part(page, 'simulated', 'hidden'), true);
        await setAttribute(page, 'simulate', '');
        assert.equal(await state(page), 'ready');
        assert.equal(await part(page, 'simulated', 'hidden'), false);
        assert.equal(await install(page), Written);
        assert.deepEqual(Uint8Array.from((await simulatedFlash(page)).slice(0, constants.uploadSize)), image);
        await page.close();
    });

    test('our own page with ?simulate: labelled, connects the simulated adapter and uploads blink.hex', async () => {
        const page = await session.open(neither.serial, {usb: neither.usb, at: '/?simulate'});
        assert.equal(await text(page, '#simulated'), SimulateTexts.page);
        assert.equal(await page.$eval('#support', (s) => s.hidden), true);
        await connect(page);
        assert.equal(await text(page, '#port-identity'), Texts.connected(SimulateTexts.identity));
        await chooseFile(page, blink);
        await press(page, '#upload');
        assert.equal(await waitForText(page, '#status', [constants.texts.uploadFinished, constants.texts.noAnswer, 'failed']), constants.texts.uploadFinished);
        const written = await page.evaluate(async () => {
            const {simulatedPort} = await import('/src/simulated_port.js');
            return Array.from((await simulatedPort()).flash());
        });
        assert.deepEqual(Uint8Array.from(written.slice(0, constants.uploadSize)), image);
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });
});
