// The page's wire loop (web/src/upload.js) under Node's test runner against the simulated chip
// module, for the transfer rules the browser tests do not reach: a probe reply in two pieces, a
// late second probe reply, a block that is never acknowledged, stopping, a chip whose bootloader
// already runs (blank, or just stopped), and against a scripted bootloader the replies that must
// not be read as the probe's.
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {before, test} from 'node:test';

import {ByteQueue} from '../src/byte_queue.js';
import {Outcome, runTransfer, runUpload} from '../src/upload.js';
import {loadChipModule} from './chip_module.js';
import {imageModule, modulesDir, repo} from './harness.js';

let module;
let chips;
let image;
let packets; // blink.hex's block packets

before(async () => {
    module = await imageModule();
    chips = await loadChipModule({moduleUrl: modulesDir});
    const read = module.readHex(await readFile(path.join(repo, 'examples/blink.hex')), 'blink.hex');
    assert.ok(read.ok, read.error);
    image = read.image;
    packets = module.packets();
});

// A link to a chip that runs in the bootloader (probed into it by the first reset), with the
// bytes it hands back pumped into the page's queue as the model delivers them. Each write is
// recorded with the number of bytes then waiting in the queue.
function chipLink(config) {
    const start = performance.now();
    const now = () => performance.now() - start;
    const chip = chips.createChip(config, now());
    const queue = new ByteQueue();
    const writes = [];
    let timer = null;
    function pump() {
        const received = chip.read(now());
        if (received === null) return queue.fail(new Error('the adapter is gone'));
        if (received.length) queue.push(received);
        clearTimeout(timer);
        const next = chip.nextEvent();
        if (next !== null) timer = setTimeout(pump, Math.max(0, next - now()));
    }
    assert.equal(chip.open(now()), 0);
    chip.setPort({baudRate: module.constants.baudRate}, now());
    return {
        chip,
        queue,
        writes,
        openedAt: -Infinity,
        waiting: [],
        lines: {dtr: true, rts: true}, // as the open left them
        async setLines(dtr, rts) {
            this.lines = {dtr, rts};
            chip.setLines(this.lines, now());
            pump();
        },
        async setRts(rts) {
            await this.setLines(this.lines.dtr, rts);
        },
        async write(bytes) {
            writes.push(Array.from(bytes));
            this.waiting.push(queue.length);
            chip.write(bytes, now());
            pump();
        },
        stop: () => clearTimeout(timer),
    };
}

// The transfer as the sequence starts it: the first probe, then the reset into the bootloader.
function transfer(link, signal) {
    return runTransfer({link, module, packets, signal, afterFirstProbe: () => link.setLines(true, true)});
}

function sendsOf(link, bytes) {
    return link.writes.filter((w) => w.length === bytes.length && w.every((b, i) => b === bytes[i])).length;
}

function uploaded(link) {
    return link.chip.flash().slice(0, module.constants.uploadSize);
}

test('a probe reply in two pieces is read once both are there', async () => {
    const link = chipLink({splitProbeReply: true});
    const result = await transfer(link);
    link.stop();
    assert.equal(result.outcome, Outcome.Finished);
    // The first probe meets the firmware before the reset; the second is answered, in two
    // pieces, without a third: the 'C' alone was not taken for a wrong reply.
    assert.equal(sendsOf(link, [module.constants.probeByte]), 2);
    assert.deepEqual(uploaded(link), image);
});

test('a late second probe reply costs block 0 one resend, and the upload finishes', async () => {
    const link = chipLink({lateProbeReply: true});
    const result = await transfer(link);
    link.stop();
    assert.equal(result.outcome, Outcome.Finished);
    assert.equal(sendsOf(link, Array.from(module.packet(0))), 2);
    assert.equal(sendsOf(link, Array.from(module.packet(1))), 1);
    assert.deepEqual(uploaded(link), image);
});

test('a block refused every time is sent 1 + its resends, then the upload gives up', async () => {
    const c = module.constants;
    const refused = 5;
    const link = chipLink({wrongAck: {block: refused, times: 100}});
    const result = await transfer(link);
    link.stop();
    assert.equal(result.outcome, Outcome.NoAnswer);
    assert.equal(sendsOf(link, Array.from(module.packet(refused))), 1 + c.blockRetries);
    // Nothing after the give-up: the last write is that block's last transmission.
    assert.deepEqual(link.writes.at(-1), Array.from(module.packet(refused)));
    assert.equal(sendsOf(link, Array.from(module.packet(refused + 1))), 0);
});

test('stopping ends the transfer at once and writes nothing more', async () => {
    const link = chipLink({});
    const controller = new AbortController();
    const stopped = new DOMException('stopped', 'AbortError');
    const running = runTransfer({
        link, module, packets, signal: controller.signal,
        afterFirstProbe: () => link.setLines(true, true),
        onProgress: (sent) => {
            if (sent >= 10 * module.constants.blockSize) controller.abort(stopped);
        },
    });
    await assert.rejects(running, (error) => error === stopped);
    const written = link.writes.length;
    await new Promise((resolve) => setTimeout(resolve, 50));
    link.stop();
    assert.equal(link.writes.length, written);
    assert.equal(sendsOf(link, Array.from(module.packet(10))), 0);
});

// The upload as the Upload button runs it: the line sequence (Invert off), then the transfer.
// `stopAt`: stops once that many bytes were sent and releases both lines, as Stop does.
async function upload(link, {restoreBoot = false, stopAt = Infinity} = {}) {
    const controller = new AbortController();
    const stopped = new DOMException('stopped', 'AbortError');
    try {
        return await runUpload({
            link, module, packets, invert: () => false, restoreBoot, signal: controller.signal,
            onProgress: (sent) => {
                if (sent >= stopAt) controller.abort(stopped);
            },
        });
    } catch (error) {
        if (error !== stopped) throw error;
        await link.setLines(false, false);
        return {outcome: 'stopped'};
    }
}

// The writes of an upload, from `from` on: where block 0 went out, and after how many probes.
function blockZero(link, from) {
    const writes = link.writes.slice(from);
    const zero = Array.from(module.packet(0));
    const at = writes.findIndex((w) => w.length === zero.length && w.every((b, i) => b === zero[i]));
    const probes = writes.slice(0, at).filter((w) => w.length === 1 && w[0] === module.constants.probeByte);
    return {sends: sendsOf({writes}, zero), probesBefore: probes.length};
}

// Chips whose bootloader answers the probe that goes out before the reset step: the answer must
// not be taken for the one of the bootloader that the reset starts.
const runningBootloaders = [
    {name: 'a blank chip (its erased flash runs into the bootloader)', chip: {flash: 'blank'}, first: null},
    {name: 'Upload, Stop at about 9000 bytes, Upload', chip: {}, first: {stopAt: 9000}},
    {name: 'Upload, Stop at about 9000 bytes, Upload with Restore boot', chip: {flash: 'application'},
     first: {stopAt: 9000, restoreBoot: true}, again: {restoreBoot: true}},
];
for (const {name, chip, first, again = {}} of runningBootloaders) {
    test(`${name}: the upload finishes and writes the image`, async () => {
        const link = chipLink(chip);
        if (first) assert.equal((await upload(link, first)).outcome, 'stopped');
        const from = link.writes.length;
        const result = await upload(link, again);
        link.stop();
        assert.equal(result.outcome, Outcome.Finished);
        assert.deepEqual(uploaded(link), image);
        // Block 0 once, after the probe of the fresh bootloader: the second of this upload.
        assert.deepEqual(blockZero(link, from), {sends: 1, probesBefore: 2});
        // Nothing from before waits in the queue when a command or packet goes out (a stopped
        // upload's last answer included), where it would be read as that one's answer.
        assert.deepEqual(link.waiting.slice(from).filter((n) => n > 0), []);
    });
}

// A link to a scripted bootloader: the n-th probe gets probeReplies[n] back at once (nothing
// where there is none), each block a K; `waiting`: bytes in the queue from before the transfer.
function scriptedLink(probeReplies, waiting = '') {
    const c = module.constants;
    const queue = new ByteQueue();
    const bytes = (text) => Uint8Array.from(text, (ch) => ch.charCodeAt(0));
    if (waiting) queue.push(bytes(waiting));
    const link = {
        queue,
        writes: [],
        async setLines() {},
        async write(packet) {
            link.writes.push(Array.from(packet));
            if (packet.length === 1 && packet[0] === c.probeByte) {
                const probes = link.writes.filter((w) => w.length === 1 && w[0] === c.probeByte).length;
                const reply = probeReplies[probes - 1];
                if (reply) queue.push(bytes(reply));
            } else {
                queue.push(Uint8Array.of(c.ackByte));
            }
        },
    };
    return link;
}

const scripted = [
    {name: 'the answer to the probe before the reset step is dropped', held: true,
     replies: ['CK', null, 'CK'], probesBefore: 3},
    {name: 'a probe answered by C alone: the C is dropped before the probe goes out again', held: true,
     replies: [null, 'C', 'CK'], probesBefore: 3},
    {name: 'a probe answered C and a wrong second byte is sent again', held: true,
     replies: [null, 'C\u0000', 'CK'], probesBefore: 3},
    {name: 'bytes waiting from before a transfer without a reset step are not its reply', held: false,
     waiting: 'CK', replies: [null, 'CK'], probesBefore: 2},
];
for (const {name, held, replies, waiting, probesBefore} of scripted) {
    test(`scripted bootloader: ${name}`, async () => {
        const link = scriptedLink(replies, waiting);
        const result = await runTransfer({link, module, packets, afterFirstProbe: held ? () => link.setLines(true, true) : undefined});
        assert.equal(result.outcome, Outcome.Finished);
        assert.deepEqual(blockZero(link, 0), {sends: 1, probesBefore});
    });
}
