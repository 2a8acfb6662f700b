// The page's wire loop (web/src/upload.js) under Node's test runner against the simulated chip
// module, for the transfer rules the browser tests do not reach: a probe reply in two pieces, a
// late second probe reply, a block that is never acknowledged, and stopping.
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {before, test} from 'node:test';

import {ByteQueue} from '../src/byte_queue.js';
import {Outcome, runTransfer} from '../src/upload.js';
import {loadChipModule} from './chip_module.js';
import {imageModule, modulesDir, repo} from './harness.js';

let module;
let chips;
let image;

before(async () => {
    module = await imageModule();
    chips = await loadChipModule({moduleUrl: modulesDir});
    const read = module.readHex(await readFile(path.join(repo, 'examples/blink.hex')), 'blink.hex');
    assert.ok(read.ok, read.error);
    image = read.image;
});

// A link to a chip that runs in the bootloader (probed into it by the first reset), with the
// bytes it hands back pumped into the page's queue as the model delivers them.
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
        async setLines(dtr, rts) {
            chip.setLines({dtr, rts}, now());
            pump();
        },
        async write(bytes) {
            writes.push(Array.from(bytes));
            chip.write(bytes, now());
            pump();
        },
        stop: () => clearTimeout(timer),
    };
}

// The transfer as the sequence starts it: the first probe, then the reset into the bootloader.
function transfer(link, signal) {
    return runTransfer({link, module, signal, afterFirstProbe: () => link.setLines(true, true)});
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
        link, module, signal: controller.signal,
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
