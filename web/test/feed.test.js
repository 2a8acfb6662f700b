// Signed firmware feeds in Debian's Chromium: the install button with a key (<quorvel-install
// manifest="feed.json" key="RW...">) and the page with ?manifest=feed.json&key=RW... on the
// example feed (examples/feed) list its releases and write the newest, and refuses every tampered feed with nothing sent to the adapter (the mock
// navigator.serial in front of the simulated chip). The tampered feeds are signed here with a
// throwaway key (Node's Ed25519) in minisign's format; the page checks them with WebCrypto.
import assert from 'node:assert/strict';
import {createHash, generateKeyPairSync, randomBytes, sign} from 'node:crypto';
import {readFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {cp, mkdir, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {InsecureHost, Patience, PollMs, Session, chipConfig, connect, imageModule, press, repo, text, waitForText} from './harness.js';

const exampleFeed = path.join(repo, 'examples/feed');
const exampleKey = (await readFile(path.join(exampleFeed, 'test-key.pub'), 'utf8')).split('\n')[1];
const exampleJson = JSON.parse(await readFile(path.join(exampleFeed, 'feed.json'), 'utf8'));
const Future = '2099-01-01T00:00:00Z';

let session;
let fixtures;
let images; // the image module's flash image of each example release, by version

// A page holding one element for the manifest and key named in its query.
const ElementPage = `<!doctype html><meta charset="utf-8"><title>feed</title>
<script type="module" src="/src/quorvel-install.js"></script>
<script>
const element = document.createElement('quorvel-install');
const query = new URLSearchParams(location.search);
element.setAttribute('manifest', query.get('manifest'));
if (query.has('key')) element.setAttribute('key', query.get('key'));
document.addEventListener('DOMContentLoaded', () => document.body.append(element));
</script><body></body>`;

// A minisign key made here: {line (the public key's "RW..."), sign(bytes, {prehashed, comment})
// giving the signature file's text}.
function throwawayKey() {
    const {publicKey, privateKey} = generateKeyPairSync('ed25519');
    const id = randomBytes(8);
    const raw = publicKey.export({format: 'der', type: 'spki'}).subarray(-32);
    const line = Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64');
    return {
        line,
        sign(bytes, {prehashed = false, comment = 'signed by the feed test'} = {}) {
            const signed = prehashed ? createHash('blake2b512').update(bytes).digest() : bytes;
            const signature = sign(null, signed, privateKey);
            const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey);
            return `untrusted comment: signature from the feed test\n${Buffer.concat([Buffer.from(prehashed ? 'ED' : 'Ed'), id, signature]).toString('base64')}\ntrusted comment: ${comment}\n${global.toString('base64')}\n`;
        },
    };
}

const maker = throwawayKey();
const stranger = throwawayKey();

// The example feed's JSON with `changes` to its top, as bytes.
const feedBytes = (changes = {}) => Buffer.from(JSON.stringify({...exampleJson, ...changes}, null, 2) + '\n');

// Writes a feed folder `name` under the fixtures: the example's firmware, feed.json and its
// signature (`signature`: the file's text, or null for none).
async function feedFolder(name, bytes, signature) {
    const folder = path.join(fixtures, name);
    await mkdir(folder, {recursive: true});
    for (const hex of ['blink-1.0.hex', 'blink-1.1.hex']) await cp(path.join(exampleFeed, hex), path.join(folder, hex));
    await writeFile(path.join(folder, 'feed.json'), bytes);
    if (signature !== null) await writeFile(path.join(folder, 'feed.json.minisig'), signature);
    return `/fixtures/${name}/feed.json`;
}

before(async () => {
    const module = await imageModule();
    images = {};
    for (const version of ['1.0', '1.1']) {
        const read = module.readHex(await readFile(path.join(exampleFeed, `blink-${version}.hex`)), `blink-${version}.hex`);
        assert.ok(read.ok, read.error);
        images[version] = read.image;
    }
    assert.notDeepEqual(images['1.0'], images['1.1']);
    fixtures = await mkdtemp(path.join(os.tmpdir(), 'quorvel-feed-'));
    await writeFile(path.join(fixtures, 'element.html'), ElementPage);
    await cp(exampleFeed, path.join(fixtures, 'example'), {recursive: true});
    await cp(path.join(repo, 'web/examples/vendor'), path.join(fixtures, 'vendor'), {recursive: true});
    await cp(path.join(repo, 'examples/blink.hex'), path.join(fixtures, 'vendor/blink.hex'));
    session = await Session.start({mounts: {'/fixtures/': fixtures}});
});
after(async () => {
    await session?.stop();
    if (fixtures) await rm(fixtures, {recursive: true, force: true});
});

const elementReady = () => ['ready', 'refused'].includes(document.querySelector('quorvel-install')?.getAttribute('state'));

function openFeed(manifest, key) {
    const query = new URLSearchParams({manifest, ...(key === undefined ? {} : {key})});
    return session.open({chip: chipConfig()}, {at: `/fixtures/element.html?${query}`, ready: elementReady});
}

const inShadow = (page, fn, ...args) => page.evaluate((source, ...rest) => new Function(`return (${source})`)()(document.querySelector('quorvel-install').shadowRoot, ...rest), fn.toString(), ...args);
const part = (page, name, what = 'textContent') => inShadow(page, (root, n, w) => root.querySelector(`[part~="${n}"]`)[w], name, what);
const state = (page) => page.evaluate(() => document.querySelector('quorvel-install').getAttribute('state'));

// The release list's options as shown, and the one chosen.
const releases = (page) => inShadow(page, (root) => Array.from(root.querySelector('[part~="release-choice"]').options, (o) => ({text: o.text, chosen: o.selected})));

async function chooseChannel(page, channel) {
    await inShadow(page, (root, c) => {
        const select = root.querySelector('[part~="channel-choice"]');
        select.value = c;
        select.dispatchEvent(new Event('change'));
    }, channel);
}

// Presses Install and waits for its end: written, failed or refused.
async function install(page) {
    await inShadow(page, (root) => root.querySelector('[part~="button"]').click());
    await page.waitForFunction(() => ['written', 'failed', 'refused'].includes(document.querySelector('quorvel-install').getAttribute('state')), {timeout: Patience, polling: PollMs});
    return part(page, 'status');
}

const flash = async (page) => Uint8Array.from((await page.evaluate(() => window.__mockSerial.flash())).slice(0, images['1.0'].length));

// Nothing reached the adapter: no port asked for, opened or written.
async function assertNothingSent(page) {
    const r = await page.evaluate(() => window.__mockSerial.record);
    assert.deepEqual([r.requests.length, r.opens.length, r.writes.length, r.signals.length], [0, 0, 0, 0]);
}

describe('the example feed with its key', {concurrency: true}, () => {
    test('lists both releases by channel and writes the newest, the flash equal to its image', async (t) => {
        const page = await openFeed('/fixtures/example/feed.json', exampleKey);
        assert.equal(await state(page), 'ready', await part(page, 'status'));
        assert.equal(await part(page, 'title'), 'Quorvel blink example: releases signed by key 8946B93A68FD9179');
        // The feed holds a beta: the channel is offered; stable sees 1.0 only.
        assert.equal(await inShadow(page, (root) => root.querySelector('[part~="channel-choice"]').closest('label').hidden), false);
        assert.deepEqual(await releases(page), [{text: 'Blink 1.0 (2026-12-01, stable), newest', chosen: true}]);
        await chooseChannel(page, 'beta');
        assert.deepEqual(await releases(page), [
            {text: 'Blink 1.1 (2026-12-18, beta), newest', chosen: true},
            {text: 'Blink 1.0 (2026-12-01, stable)', chosen: false},
        ]);
        assert.equal(await part(page, 'notes'), exampleJson.releases[1].notes);
        const verifyMs = Number(await page.evaluate(() => document.querySelector('quorvel-install').dataset.verifyMs));
        assert.ok(verifyMs > 0);
        t.diagnostic(`feed verification in the page (signature, form, expiry, sequence): ${verifyMs} ms`);
        assert.equal(await install(page), 'Blink 1.1 written.');
        assert.deepEqual(await flash(page), images['1.1']);
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });

    test('the stable channel writes 1.0', async () => {
        const page = await openFeed('/fixtures/example/feed.json', exampleKey);
        assert.equal(await install(page), 'Blink 1.0 written.');
        assert.deepEqual(await flash(page), images['1.0']);
        await page.close();
    });

    test('without a key the vendor\'s manifest is read as before; with one it is refused as unsigned', async () => {
        const plain = await session.open({chip: chipConfig()}, {at: '/fixtures/element.html?manifest=/fixtures/vendor/firmware.json', ready: elementReady});
        assert.equal(await state(plain), 'ready');
        await plain.close();
        const page = await openFeed('/fixtures/vendor/firmware.json', exampleKey);
        assert.equal(await state(page), 'refused');
        assert.match(await part(page, 'status'), /^Feed refused, nothing was written: signature check failed: the feed has no signature/);
        await assertNothingSent(page);
        await page.close();
    });
});

describe('tampered feeds are refused with nothing sent', {concurrency: true}, () => {
    const good = feedBytes({sequence: 7, expires: Future});
    const signature = maker.sign(good);
    const cases = [
        {name: 'empty signature', make: () => [good, ''], says: /signature check failed: the signature is empty/},
        {name: 'truncated signature', make: () => [good, signature.slice(0, signature.length / 2)], says: /signature check failed: the signature is not a whole minisign signature/},
        {name: 'signature line cut short', make: () => [good, signature.replace(/\n(R.*)\n/, (all, line) => `\n${line.slice(0, -4)}\n`)], says: /signature check failed: the signature’s second line is not base64/},
        {name: 'another key\'s signature', make: () => [good, stranger.sign(good)], says: /signature check failed: signed by key [0-9A-F]{16}, not by the pinned key/},
        {name: 'one changed byte in the feed', make: () => [Buffer.from(good.toString().replace('Blink', 'Blank')), signature], says: /signature check failed: the signature of key [0-9A-F]{16} does not hold for these bytes/},
        {name: 'trusted comment changed', make: () => [good, signature.replace('signed by the feed test', 'signed by someone')], says: /signature check failed: the trusted comment was changed/},
        {name: 'prehashed signature (no BLAKE2b in a browser)', make: () => [good, maker.sign(good, {prehashed: true})], says: /signature check failed: .* is prehashed .*minisign -S -l/},
        {name: 'expired', make: () => { const old = feedBytes({sequence: 7, expires: '2020-01-01T00:00:00Z'}); return [old, maker.sign(old)]; }, says: /expiry check failed: the feed of Quorvel blink example expired at 2020-01-01T00:00:00Z/},
        {name: 'not a feed', make: () => { const bad = feedBytes({sequence: 7, expires: Future, format_version: 2}); return [bad, maker.sign(bad)]; }, says: /format check failed: the feed: "format_version" is not 1/},
        {name: 'feed larger than 1 MiB', make: () => { const big = feedBytes({sequence: 7, expires: Future, padding: 'x'.repeat(1 << 20)}); return [big, maker.sign(big)]; }, says: /size check failed: the firmware feed .* holds more than 1048576 bytes/},
    ];
    for (const c of cases) {
        test(c.name, async () => {
            const [bytes, text] = c.make();
            const url = await feedFolder(c.name.replace(/[^a-z0-9]+/gi, '-'), bytes, text);
            const page = await openFeed(url, maker.line);
            assert.equal(await state(page), 'refused');
            const shown = await part(page, 'status');
            assert.match(shown, /^Feed refused, nothing was written: /);
            assert.match(shown, c.says);
            assert.equal(await part(page, 'button', 'disabled'), true);
            assert.equal(await inShadow(page, (root) => root.querySelector('[part~="releases"]').children.length), 0);
            await assertNothingSent(page);
            await page.close();
        });
    }

    test('HTTP error', async () => {
        const page = await openFeed('/fixtures/absent/feed.json', maker.line);
        assert.equal(await state(page), 'refused');
        assert.match(await part(page, 'status'), /read check failed: can’t fetch the firmware feed .*absent\/feed\.json: the server answered 404/);
        await assertNothingSent(page);
        await page.close();
    });

    test('a redirect to another site', async () => {
        // A server of another origin that lets any page read it (CORS), and sends the feed's
        // request on to a third name of this machine, which serves the example feed.
        const example = await readFile(path.join(exampleFeed, 'feed.json'));
        const server = createServer((request, response) => {
            const headers = {'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store'};
            if (request.headers.host.startsWith('127.0.0.1')) {
                response.writeHead(302, {...headers, Location: `http://${InsecureHost}:${server.address().port}${request.url}`});
                response.end();
                return;
            }
            response.writeHead(200, {...headers, 'Content-Type': 'application/json'});
            response.end(request.url.endsWith('.minisig') ? readFileSync(path.join(exampleFeed, 'feed.json.minisig')) : example);
        });
        await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
        try {
            const page = await openFeed(`http://127.0.0.1:${server.address().port}/feed.json`, exampleKey);
            assert.equal(await state(page), 'refused');
            assert.match(await part(page, 'status'), new RegExp(`read check failed: the firmware feed http://127\\.0\\.0\\.1:\\d+/feed\\.json was redirected to another site, http://${InsecureHost}:`));
            await assertNothingSent(page);
            await page.close();
        } finally {
            await new Promise((resolve) => server.close(resolve));
        }
    });

    test('a key that is not a key', async () => {
        const page = await openFeed('/fixtures/example/feed.json', 'RWnotakey');
        assert.match(await part(page, 'status'), /signature check failed: the pinned key "RWnotakey" is not a minisign public key/);
        await page.close();
    });

    test('replayed older feed: the sequence this browser took before is kept per product and key', async () => {
        const product = 'Replay check';
        const newer = feedBytes({product, sequence: 12, expires: Future});
        const older = feedBytes({product, sequence: 11, expires: Future});
        const newerUrl = await feedFolder('replay-newer', newer, maker.sign(newer));
        const olderUrl = await feedFolder('replay-older', older, maker.sign(older));
        const first = await openFeed(newerUrl, maker.line);
        assert.equal(await state(first), 'ready');
        await first.close();
        const again = await openFeed(newerUrl, maker.line);
        assert.equal(await state(again), 'ready', 'the same sequence again is no replay');
        await again.close();
        // Another key's record for the same product is its own.
        const otherKey = await openFeed(await feedFolder('replay-other-key', older, stranger.sign(older)), stranger.line);
        assert.equal(await state(otherKey), 'ready');
        await otherKey.close();
        const page = await openFeed(olderUrl, maker.line);
        assert.equal(await state(page), 'refused');
        assert.match(await part(page, 'status'), /sequence check failed: the feed’s sequence number is 11, lower than 12, the last one taken in this browser for Replay check/);
        await assertNothingSent(page);
        await page.close();
    });

    test('firmware swapped on the server: refused at Install, before the adapter is asked for', async () => {
        const bytes = feedBytes({sequence: 7, expires: Future});
        const url = await feedFolder('swapped', bytes, maker.sign(bytes));
        // Same size, another byte: the SHA-256 check is the one that catches it.
        const hex = await readFile(path.join(fixtures, 'swapped/blink-1.0.hex'), 'utf8');
        await writeFile(path.join(fixtures, 'swapped/blink-1.0.hex'), hex.replace(':00000001FF', ':00000001FE'));
        const page = await openFeed(url, maker.line);
        assert.equal(await state(page), 'ready');
        const before = await flash(page);
        assert.match(await install(page), /^Feed refused, nothing was written: firmware check failed: blink-1\.0\.hex has SHA-256 [0-9a-f]{64}, its release 1\.0 names 1509b221/);
        assert.equal(await state(page), 'refused');
        await assertNothingSent(page);
        assert.deepEqual(await flash(page), before);
        await page.close();
    });
});

describe('the page with ?key=', {concurrency: true}, () => {
    const pageAt = (manifest, key) => `/?${new URLSearchParams({manifest, key})}`;
    const select = (page, name, value) => page.$eval(`#feed select[name="${name}"]`, (element, v) => {
        element.value = v;
        element.dispatchEvent(new Event('change'));
    }, value);

    test('lists the example feed\'s releases and uploads the newest, the flash equal to its image', async (t) => {
        const page = await session.open({chip: chipConfig()}, {at: pageAt('/fixtures/example/feed.json', exampleKey)});
        assert.match(await text(page, '#file-summary'), /^Blink 1\.0: /);
        const listed = () => page.$$eval('#feed select[name="release"] option', (options) => options.map((o) => o.text));
        assert.deepEqual(await listed(), ['Blink 1.0 (2026-12-01, stable), newest']);
        await select(page, 'channel', 'beta');
        assert.deepEqual(await listed(), ['Blink 1.1 (2026-12-18, beta), newest', 'Blink 1.0 (2026-12-01, stable)']);
        await waitForText(page, '#file-summary', ['Blink 1.1: ']);
        t.diagnostic(`feed verification in the page: ${await page.evaluate(() => document.body.dataset.verifyMs)} ms`);
        await connect(page);
        await press(page, '#upload');
        assert.equal(await waitForText(page, '#status', ['written', 'no answer']), 'Blink 1.1 written.');
        assert.deepEqual(Uint8Array.from((await page.evaluate(() => window.__mockSerial.flash())).slice(0, images['1.1'].length)), images['1.1']);
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });

    test('a feed changed after signing: refused, Upload stays off, nothing sent', async () => {
        const bytes = feedBytes({sequence: 7, expires: Future});
        const url = await feedFolder('page-changed', Buffer.from(bytes.toString().replace('1.1', '1.2')), maker.sign(bytes));
        const page = await session.open({chip: chipConfig()}, {at: pageAt(url, maker.line)});
        assert.match(await text(page, '#file-summary'), /^Feed refused, nothing was written: signature check failed: /);
        assert.equal(await page.$('#feed'), null);
        await connect(page);
        assert.equal(await page.$eval('#upload', (b) => b.disabled), true);
        const r = await page.evaluate(() => window.__mockSerial.record);
        assert.equal(r.writes.length, 0);
        await page.close();
    });

    test('a firmware swapped on the server: refused when chosen, Upload stays off', async () => {
        const bytes = feedBytes({sequence: 7, expires: Future});
        const url = await feedFolder('page-swapped', bytes, maker.sign(bytes));
        await writeFile(path.join(fixtures, 'page-swapped/blink-1.0.hex'), ':00000001FF\n');
        const page = await session.open({chip: chipConfig()}, {at: pageAt(url, maker.line)});
        assert.match(await text(page, '#file-summary'), /^Feed refused, nothing was written: firmware check failed: blink-1\.0\.hex holds 12 bytes, its release 1\.0 names 803/);
        await connect(page);
        assert.equal(await page.$eval('#upload', (b) => b.disabled), true);
        assert.equal((await page.evaluate(() => window.__mockSerial.record)).writes.length, 0);
        await page.close();
    });
});
