// The real page in Debian's Chromium against the mock navigator.serial, which plays the adapter
// with the simulated chip's model (WebAssembly): uploads, the line sequence against the table the
// native sequence tests read, and each way an upload can go wrong.
import assert from 'node:assert/strict';
import {mkdtemp, readFile, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {Texts} from '../src/texts.js';

import {
    Patience,
    PollMs,
    Session,
    blockZero,
    chipConfig,
    chipFlash,
    chooseFile,
    connect,
    press,
    imageModule,
    lineSteps,
    recorded,
    repo,
    runCli,
    text,
    waitForText,
} from './harness.js';

const blink = path.join(repo, 'examples/blink.hex');
const lineTable = JSON.parse(await readFile(path.join(repo, 'tests/ui/line_sequences.json'), 'utf8'));
// Time steps of the sequence may come late on a loaded machine, never early; a timer may fire
// this much before its time by the browser's clock rounding.
const EarlyMs = 2;
const LateMs = 1500;

let session;
let module;
let constants;
let texts;
let image; // blink.hex's image: the module's packets are built from it

before(async () => {
    module = await imageModule();
    constants = module.constants;
    texts = constants.texts;
    const read = module.readHex(await readFile(blink), 'blink.hex');
    assert.ok(read.ok, read.error);
    image = read.image;
    session = await Session.start();
});
after(async () => {
    await session?.stop();
});

// The uploaded part of the chip's flash.
async function uploadedFlash(page) {
    return Uint8Array.from((await chipFlash(page)).slice(0, constants.uploadSize));
}

function blinkImage() {
    return image;
}

// Uploads `file` on a fresh page with the chip `chip`; returns the page once a result shows.
async function uploadWith(chip, {file = blink, invert = false, restoreBoot = false} = {}) {
    const page = await session.open({chip});
    await connect(page);
    await chooseFile(page, file);
    if (invert) await press(page, '#invert');
    if (restoreBoot) await press(page, '#restore-boot');
    await press(page, '#upload');
    await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer]);
    return page;
}

// The port holds the upload once block `block` is due to go (the two probes and the blocks
// before it sent), until release(page): the upload is at that point while the test acts.
function holdAtBlock(page, block) {
    return page.evaluate((afterWrites) => window.__mockSerial.hold({afterWrites}), 2 + block);
}

function waitUntilHeld(page) {
    return page.waitForFunction(() => window.__mockSerial.holding.waiting > 0, {timeout: Patience, polling: PollMs});
}

function release(page) {
    return page.evaluate(() => window.__mockSerial.release());
}

// Occurrences of `needle` in the page's visible text.
async function occurrences(page, needle) {
    const all = await page.evaluate(() => document.body.innerText);
    return all.split(needle).length - 1;
}

// The cases of a suite run side by side, each on a page of its own: the steps' times are checked
// against lower bounds and generous upper bounds only.
const SideBySide = {concurrency: true};

describe('upload', SideBySide, () => {
    test('blink.hex at the default latency timer: the flash holds the image, the slow upload is explained', async () => {
        const page = await uploadWith(chipConfig({global: ['timing = realistic']}));
        assert.equal(await text(page, '#status'), texts.uploadFinished);
        assert.equal(await occurrences(page, texts.uploadFinished), 1);
        assert.deepEqual(await uploadedFlash(page), await blinkImage());
        assert.equal(await page.$eval('#progress', (p) => p.value), constants.uploadSize);
        assert.match(await text(page, '#progress-text'), new RegExp(`^${constants.uploadSize} of ${constants.uploadSize} `));
        // 16 ms a block against a floor near 5.4 ms: the note names the latency timer.
        assert.match(await text(page, '#note'), /latency timer/);
        // After the last acknowledgement both lines are cleared.
        const {signals} = await recorded(page);
        assert.deepEqual(signals.at(-1), {...signals.at(-1), dtr: false, rts: false});
        assert.equal(page.errors.length, 0, page.errors.join('\n'));
        await page.close();
    });

    test('a block answered N once is sent again, then the upload finishes', async () => {
        const refused = 100;
        const page = await uploadWith(chipConfig({adapter: [`wrong_ack = ${refused} times 1`]}));
        assert.equal(await text(page, '#status'), texts.uploadFinished);
        const offset = refused * constants.blockSize;
        const packet = Array.from(module.packet(refused));
        const {writes} = await recorded(page);
        const sends = writes.filter((w) => w.bytes.length === packet.length && w.bytes.every((b, i) => b === packet[i]));
        assert.equal(sends.length, 2);
        const resends = await page.$$eval('#resends li', (items) => items.map((i) => i.textContent));
        assert.deepEqual(resends, [`Block at 0x${offset.toString(16).toUpperCase().padStart(4, '0')} sent again (attempt 2, wrong reply).`]);
        assert.deepEqual(await uploadedFlash(page), await blinkImage());
        await page.close();
    });

    test('a silent chip: the probe is sent 1 + its resends, then the no-answer text once', async () => {
        const page = await uploadWith(chipConfig({adapter: ['silent = true']}));
        assert.equal(await text(page, '#status'), texts.noAnswer);
        assert.equal(await occurrences(page, texts.noAnswer), 1);
        const {writes, signals} = await recorded(page);
        const probes = writes.filter((w) => w.bytes.length === 1 && w.bytes[0] === constants.probeByte);
        assert.equal(probes.length, 1 + constants.probeRetries);
        assert.equal(writes.length, probes.length);
        // The probes are spaced by the probe's wait, never less.
        for (let i = 1; i < probes.length; ++i) {
            assert.ok(probes[i].at - probes[i - 1].at >= constants.probeReplyWaitMs - EarlyMs);
        }
        // No line step follows a transfer without answer: the reset step's levels stay.
        assert.deepEqual(signals.at(-1), {...signals.at(-1), dtr: true, rts: true});
        assert.equal(await page.$eval('#progress', (p) => p.value), 0);
        await page.close();
    });
});

describe('the line sequence, against the table the native sequence tests read', SideBySide, () => {
    for (const c of lineTable.cases) {
        test(c.name, async () => {
            const chip = chipConfig({adapter: [
                ...(c.invert ? ['inverted = true'] : []),
                // A firmware without the bootloader jump: only the restore-boot command brings it back.
                ...(c.restoreBoot ? ['flash = application'] : []),
            ]});
            const page = await session.open({chip});
            await connect(page);
            await chooseFile(page, blink);
            const before = (await recorded(page)).signals.length;
            if (c.invert) await press(page, '#invert');
            if (c.restoreBoot) await press(page, '#restore-boot');
            await press(page, '#upload');
            await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer]);
            assert.equal(await text(page, '#status'), texts.uploadFinished);
            const record = await recorded(page);
            // Connect clears both lines the open raised, before any step.
            assert.deepEqual(record.signals.slice(0, before).map(({dtr, rts}) => ({dtr, rts})), [{dtr: false, rts: false}]);
            const steps = lineSteps({...record, signals: record.signals.slice(before)}, constants);
            const expected = c.steps.map(({atMs, step, ...levels}) => ({step: step === 'open' ? 'lines' : step, ...levels}));
            assert.deepEqual(steps.map(({at, ...rest}) => rest), expected);
            // Each step comes no earlier than the table says after the first, and not much later.
            for (let i = 1; i < steps.length; ++i) {
                const gap = steps[i].at - steps[i - 1].at;
                const nominal = c.steps[i].atMs - c.steps[i - 1].atMs;
                assert.ok(gap >= nominal - EarlyMs, `step ${i}: ${gap} ms after the one before, at least ${nominal}`);
                assert.ok(gap <= nominal + LateMs, `step ${i}: ${gap} ms after the one before, about ${nominal}`);
            }
            // The last acknowledgement clears both lines, Invert or not.
            assert.deepEqual(record.signals.at(-1), {...record.signals.at(-1), dtr: false, rts: false});
            assert.deepEqual(await uploadedFlash(page), await blinkImage());
            await page.close();
        });
    }
});

describe('what can go wrong', SideBySide, () => {
    test('a damaged HEX file is refused with its line, in the command line\'s words, and nothing is sent', async () => {
        const folder = await mkdtemp(path.join(os.tmpdir(), 'quorvel-web-'));
        const damaged = path.join(folder, 'damaged.hex');
        const lines = (await readFile(blink, 'utf8')).split('\n');
        lines[2] = lines[2].slice(0, -2) + (lines[2].endsWith('00') ? '01' : '00'); // a wrong checksum on line 3
        await writeFile(damaged, lines.join('\n'));

        const page = await session.open({chip: chipConfig()});
        await connect(page);
        const before = await recorded(page);
        const shown = await chooseFile(page, damaged);
        assert.match(shown, /^damaged\.hex:3: /);
        const cli = await runCli(['image', damaged, '--output', path.join(folder, 'image.bin')]);
        assert.equal(cli.code, 2);
        assert.equal(cli.stderr.trim(), `quorvel-loader: ${shown.replace(/^damaged\.hex/, damaged)}`);
        assert.equal(await page.$eval('#upload', (b) => b.disabled), true);
        await page.$eval('#upload', (b) => b.click());
        const after = await recorded(page);
        assert.equal(after.writes.length, 0);
        assert.equal(after.signals.length, before.signals.length);
        await page.close();
    });

    test('unplugged during the upload: the page says so, lets the port go and sends nothing more', async () => {
        const page = await session.open({chip: chipConfig({adapter: ['unplug_after_block = 40']})});
        await connect(page);
        await chooseFile(page, blink);
        await press(page, '#upload');
        const shown = await waitForText(page, '#status', ['unplugged']);
        assert.match(shown, /unplugged during the upload/);
        const record = await recorded(page);
        const unplugged = record.events.find((e) => e.event === 'unplugged');
        assert.ok(unplugged);
        assert.equal(record.closes.length, 1);
        assert.ok(record.writes.every((w) => w.at <= unplugged.at));
        assert.ok(record.signals.every((s) => s.at <= unplugged.at || s.failed));
        assert.equal(await page.$eval('#connect', (b) => b.disabled), false);
        assert.equal(await page.$eval('#upload', (b) => b.disabled), true);
        assert.equal(await occurrences(page, texts.noAnswer), 0);
        await page.close();
    });

    test('Stop ends the transfer and releases both lines', async () => {
        const page = await session.open({chip: chipConfig({global: ['timing = realistic']})});
        await connect(page);
        await chooseFile(page, blink);
        await holdAtBlock(page, 10);
        await press(page, '#upload');
        await waitUntilHeld(page);
        assert.equal(await page.$eval('#progress', (p) => p.value), 640);
        await press(page, '#stop');
        await release(page);
        await waitForText(page, '#status', ['stopped']);
        const record = await recorded(page);
        const last = record.signals.at(-1);
        assert.deepEqual({dtr: last.dtr, rts: last.rts}, {dtr: false, rts: false});
        assert.ok(record.writes.every((w) => w.at <= last.at));
        assert.equal(await page.$eval('#upload', (b) => b.disabled), false);
        assert.equal(await occurrences(page, texts.uploadFinished) + await occurrences(page, texts.noAnswer), 0);
        await page.close();
    });

    test('the person cancels the port chooser', async () => {
        const page = await session.open({chip: chipConfig(), chooser: 'cancel'});
        await press(page, '#connect');
        const shown = await waitForText(page, '#status', ['No adapter was chosen']);
        assert.match(shown, /press Connect/i);
        assert.equal(await page.$eval('#upload', (b) => b.disabled), true);
        const {requests} = await recorded(page);
        assert.deepEqual(requests.map((r) => r.request), [{filters: [{usbVendorId: constants.usbVendorId}]}]);
        await page.close();
    });

    test('the port is busy', async () => {
        const page = await session.open({chip: chipConfig(), openError: 'NetworkError'});
        await press(page, '#connect');
        const shown = await waitForText(page, '#status', ['in use']);
        assert.match(shown, /another program/);
        assert.equal(await page.$eval('#disconnect', (b) => b.disabled), true);
        await page.close();
    });

    test('neither Web Serial nor WebUSB: the page says which browsers work', async () => {
        const page = await session.open({noWebSerial: true}, {usb: {absent: true}});
        const shown = await text(page, '#support');
        assert.match(shown, /Chrome or Edge on Windows/);
        assert.match(shown, /Chrome on Android/);
        assert.match(shown, /Firefox and Safari/);
        assert.equal(await page.$eval('#connect', (b) => b.disabled), true);
        await page.close();
    });
});

test('the port opens with the link settings and shows its USB identity', async () => {
    const page = await session.open({chip: chipConfig()});
    await connect(page);
    assert.match(await text(page, '#port-identity'), /USB 0403:6001/);
    const {opens} = await recorded(page);
    assert.deepEqual(opens.map((o) => o.settings), [{
        baudRate: constants.baudRate, dataBits: constants.dataBits, stopBits: constants.stopBits,
        parity: constants.parity, flowControl: 'none',
    }]);
    await page.close();
});


const damagedFile = (async () => {
    const folder = await mkdtemp(path.join(os.tmpdir(), 'quorvel-web-'));
    const damaged = path.join(folder, 'damaged.hex');
    const lines = (await readFile(blink, 'utf8')).split('\n');
    // Good records up to line 3, then a wrong checksum: a partial image before the error.
    lines[3] = lines[3].slice(0, -2) + (lines[3].endsWith('00') ? '01' : '00');
    await writeFile(damaged, lines.join('\n'));
    return damaged;
})();

describe('a bootloader that already runs answers the probe before the reset step', SideBySide, () => {
    test('a blank chip (its erased flash runs into the bootloader) is flashed', async () => {
        const page = await uploadWith(chipConfig({global: ['timing = realistic'], adapter: ['flash = blank']}));
        assert.equal(await text(page, '#status'), texts.uploadFinished);
        assert.deepEqual(await uploadedFlash(page), await blinkImage());
        assert.deepEqual(blockZero((await recorded(page)).writes, module), {sends: 1, probesBefore: 2});
        await page.close();
    });

    // The tab stalls past the second probe's wait while the chip's answer is due: the answer is
    // read before the wait counts as unanswered, so block 0 follows it and goes out once.
    test('a blank chip, the tab stalled after the second probe: block 0 goes once', async () => {
        const page = await session.open({chip: chipConfig({global: ['timing = realistic'], adapter: ['flash = blank']})});
        await connect(page);
        await chooseFile(page, blink);
        const stallMs = constants.probeReplyWaitMs + 200;
        await page.evaluate((ms) => window.__mockSerial.stall(2, ms), stallMs);
        await press(page, '#upload');
        await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer]);
        const record = await recorded(page);
        const stall = record.events.find((e) => e.event === 'stall');
        const end = record.events.find((e) => e.event === 'stall-end');
        assert.ok(stall && end.at - stall.at >= stallMs, 'the tab stalled');
        assert.deepEqual(blockZero(record.writes, module), {sends: 1, probesBefore: 2});
        assert.equal(await text(page, '#status'), texts.uploadFinished);
        assert.deepEqual(await uploadedFlash(page), await blinkImage());
        await page.close();
    });

    test('Upload, Stop at about 9000 bytes, Upload: the second upload finishes', async () => {
        const page = await session.open({chip: chipConfig({global: ['timing = realistic'], adapter: ['latency_ms = 2']})});
        await connect(page);
        await chooseFile(page, blink);
        await holdAtBlock(page, 141);
        await press(page, '#upload');
        await waitUntilHeld(page);
        assert.equal(await page.$eval('#progress', (p) => p.value), 141 * constants.blockSize);
        await press(page, '#stop');
        await release(page);
        await waitForText(page, '#status', ['stopped']);
        const from = (await recorded(page)).writes.length;
        await press(page, '#upload');
        await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer]);
        assert.equal(await text(page, '#status'), texts.uploadFinished);
        assert.deepEqual(await uploadedFlash(page), await blinkImage());
        assert.deepEqual(blockZero((await recorded(page)).writes.slice(from), module), {sends: 1, probesBefore: 2});
        await page.close();
    });
});

describe('one file, one port, and the controls during an upload', SideBySide, () => {
    test('a file picked or dropped during an upload is refused: the upload sends the file it started with', async () => {
        const damaged = await damagedFile;
        const page = await session.open({chip: chipConfig({global: ['timing = realistic'], adapter: ['latency_ms = 2']})});
        await connect(page);
        const summary = await chooseFile(page, blink);
        await holdAtBlock(page, 10);
        await press(page, '#upload');
        await waitUntilHeld(page);
        // Picked: the field is disabled, but a pick that reaches it is refused all the same.
        await (await page.$('#hex-file')).uploadFile(damaged);
        // Dropped on the page.
        await page.evaluate(async (name, content) => {
            const files = new DataTransfer();
            files.items.add(new File([content], name));
            document.getElementById('drop-zone').dispatchEvent(new DragEvent('drop', {dataTransfer: files, bubbles: true, cancelable: true}));
        }, 'damaged.hex', await readFile(damaged, 'utf8'));
        await release(page);
        await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer]);
        assert.equal(await text(page, '#status'), texts.uploadFinished);
        assert.deepEqual(await uploadedFlash(page), await blinkImage());
        assert.equal(await text(page, '#file-summary'), summary);
        assert.equal(await page.$eval('#hex-file', (input) => input.files[0]?.name), 'blink.hex');
        await page.close();
    });

    test('Upload waits while a file is read', async () => {
        const page = await session.open({chip: chipConfig()});
        await connect(page);
        await chooseFile(page, blink);
        // A slow disk: the next file's bytes come when the test lets them.
        await page.evaluate(() => {
            const read = File.prototype.arrayBuffer;
            File.prototype.arrayBuffer = function slow() {
                return new Promise((resolve) => { window.__releaseRead = () => resolve(read.call(this)); });
            };
        });
        await (await page.$('#hex-file')).uploadFile(await damagedFile);
        await page.waitForFunction(() => typeof window.__releaseRead === 'function', {timeout: Patience, polling: PollMs});
        assert.equal(await page.$eval('#upload', (b) => b.disabled), true);
        await page.evaluate(() => window.__releaseRead());
        await waitForText(page, '#file-summary', ['damaged.hex:4:']);
        assert.equal(await page.$eval('#upload', (b) => b.disabled), true);
        assert.equal((await recorded(page)).writes.length, 0);
        await page.close();
    });

    test('Connect is disabled while a port is open: one port at a time', async () => {
        const page = await session.open({chip: chipConfig()});
        await connect(page);
        assert.equal(await page.$eval('#connect', (b) => b.disabled), true);
        await press(page, '#disconnect');
        await waitForText(page, '#status', ['let go']);
        assert.equal(await page.$eval('#connect', (b) => b.disabled), false);
        await connect(page);
        assert.match(await text(page, '#status'), /^Connected/);
        const {opens, closes} = await recorded(page);
        assert.deepEqual([opens.length, closes.length], [2, 1]);
        await page.close();
    });

    test('Enter twice on Upload: the focus is not on Stop, the bar starts anew, Invert waits', async () => {
        const page = await uploadWith(chipConfig());
        assert.equal(await page.$eval('#progress', (p) => p.value), constants.uploadSize);
        // The port holds the next upload's first line change: it still runs while the test looks.
        await page.evaluate(() => window.__mockSerial.hold());
        await page.focus('#upload');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
        await waitUntilHeld(page);
        assert.notEqual(await page.evaluate(() => document.activeElement.id), 'stop');
        assert.equal(await page.$eval('#progress', (p) => p.value), 0);
        assert.match(await text(page, '#progress-text'), new RegExp(`^0 of ${constants.uploadSize} `));
        assert.deepEqual(await page.$$eval('#invert, #restore-boot', (boxes) => boxes.map((b) => b.disabled)), [true, true]);
        await release(page);
        await page.waitForFunction(() => document.getElementById('progress').value > 0, {timeout: Patience, polling: PollMs});
        await waitForText(page, '#status', [texts.uploadFinished, texts.noAnswer, 'stopped']);
        assert.equal(await text(page, '#status'), texts.uploadFinished);
        await page.close();
    });

    test('Stop before any block was sent says that the firmware was not changed', async () => {
        const page = await session.open({chip: chipConfig()});
        await connect(page);
        await chooseFile(page, blink);
        // The port holds the upload's first line change until Stop was pressed.
        await page.evaluate(() => window.__mockSerial.hold());
        await press(page, '#upload');
        await waitUntilHeld(page);
        await press(page, '#stop');
        await release(page);
        const shown = await waitForText(page, '#status', ['stopped']);
        assert.equal(shown, Texts.stoppedBeforeBlocks(false));
        assert.equal((await recorded(page)).writes.length, 0);
        await page.close();
    });
});

describe('the page as served', SideBySide, () => {
    test('over plain http:// from another name than localhost, the page says it needs HTTPS', async () => {
        const page = await session.open({chip: chipConfig()}, {base: session.insecureUrl});
        const shown = await text(page, '#support');
        assert.match(shown, /needs HTTPS/);
        assert.doesNotMatch(shown, /Chrome or Edge/);
        assert.equal(await page.$eval('#connect', (b) => b.disabled), true);
        await page.close();
    });

    test('every file the page asks for is there, its favicon included', async () => {
        const page = await session.open({chip: chipConfig()});
        assert.deepEqual(page.missing, []);
        const icon = await page.evaluate(async () => {
            const response = await fetch(document.querySelector('link[rel=icon]').href);
            return {ok: response.ok, type: response.headers.get('content-type')};
        });
        assert.deepEqual(icon, {ok: true, type: 'image/svg+xml'});
        await page.close();
    });
});
