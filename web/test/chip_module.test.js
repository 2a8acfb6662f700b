// The simulated chip as WebAssembly, driven the way a mock serial port drives it: the reset
// lines, the probe, a whole upload with the engine's packets, refused and lost answers, the
// receive overrun, the latency timer and the event log. Time is the test's own: each step goes to
// the chip's next event, so nothing waits for real.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {join} from 'node:path';
import {before, describe, test} from 'node:test';

import {loadImageModule} from '../src/image_module.js';
import {ChipStatus, configText, loadChipModule} from './chip_module.js';
import {modulesFolder, repository} from './build_paths.js';

let chips;
let reader;
let c;
before(async () => {
    chips = await loadChipModule({moduleUrl: modulesFolder});
    reader = await loadImageModule({moduleUrl: modulesFolder});
    c = reader.constants;
    const read = reader.readHex(readFileSync(join(repository, 'examples/blink.hex')), 'blink.hex');
    assert.ok(read.ok, read.error);
});

// A port as the page opens it, the chip reset into its bootloader at `now` + 1 ms.
function openChip(config, now = 0) {
    const chip = chips.createChip(config, now);
    assert.equal(chip.open(now), ChipStatus.ok);
    assert.equal(chip.setPort({baudRate: c.baudRate, dataBits: c.dataBits, stopBits: c.stopBits,
                               parity: c.parity}, now), ChipStatus.ok);
    chip.setLines({dtr: false, rts: false}, now);
    chip.setLines({dtr: true, rts: true}, now + 1);
    return {chip, now: now + 1};
}

// Writes `bytes` at `now`, then follows the chip's events until `want` reply bytes came or it
// has nothing more to do, or `limit` ms passed. Returns the reply and the time it was complete.
function exchange(chip, bytes, now, want, limit = 20000) {
    if (bytes.length > 0) assert.equal(chip.write(bytes, now), bytes.length);
    const reply = [];
    let time = now;
    for (;;) {
        reply.push(...(chip.read(time) ?? []));
        const next = chip.nextEvent();
        if (reply.length >= want || next === null || next > now + limit) break;
        time = Math.max(time, next);
    }
    return {reply, time};
}

describe('configuration', () => {
    test('an object becomes the simulated adapter\'s configuration text', () => {
        assert.equal(configText({timing: 'realistic', latencyMs: 16, wrongAck: [{block: 3, times: 2}],
                                 splitProbeReply: true}),
                     'adapter = QV000001 | Quorvel USB adapter\ntiming = realistic\n' +
                     'latency_ms = 16\nwrong_ack = 3 times 2\nsplit_probe_reply = true\n');
    });
    test('a bad line is refused with its line and reason', () => {
        assert.throws(() => chips.createChip({latencyMs: 'soon'}), /chip configuration: 2: /);
        assert.throws(() => chips.createChip('timing = realistic\n'), /names no adapter/);
    });
    test('keys only the driver library honours are refused, not ignored', () => {
        for (const [config, key] of [[{fail: 'FT_Open'}, 'fail'], [{log: '/tmp/x'}, 'log'],
                                     [{invalidHandleAtPoll: 3}, 'invalid_handle_at_poll'],
                                     [{flash: 'file:/tmp/f'}, 'flash = file:'],
                                     [configText({}) + 'adapter = QV2 | Second\n', 'a second adapter']]) {
            assert.throws(() => chips.createChip(config), {message: `chip configuration: ${key} ` +
                                                          'belongs to the driver library, which this chip has not'});
        }
    });
});

describe('reset and probe', () => {
    const table = [
        // [config, lines that reset it, state after]
        [{}, {dtr: true, rts: true}, 'waiting-for-probe'],
        [{inverted: true}, {dtr: false, rts: false}, 'waiting-for-probe'],
        [{flash: 'application'}, {dtr: true, rts: true}, 'application'],
        [{flash: 'blank'}, {dtr: true, rts: true}, 'waiting-for-probe'],
    ];
    for (const [config, lines, state] of table) {
        test(`${JSON.stringify(config)} reset by ${JSON.stringify(lines)}: ${state}`, () => {
            const chip = chips.createChip(config, 0);
            chip.open(0);
            chip.setPort({baudRate: c.baudRate}, 0);
            chip.setLines({dtr: !lines.dtr, rts: !lines.rts}, 0);
            chip.setLines(lines, 5);
            assert.equal(chip.state(), state);
            const events = chip.takeEvents();
            const lineEvents = events.filter((e) => e.name === 'lines');
            assert.deepEqual(lineEvents.map((e) => [e.time, e.fields.dtr, e.fields.rts]),
                             [[0, String(+!lines.dtr), String(+!lines.rts)],
                              [5, String(+lines.dtr), String(+lines.rts)]]);
            assert.ok(events.some((e) => e.name === 'reset' && e.time === 5));
        });
    }

    test('the probe is answered CK once it crossed the wire and the latency timer ran out', () => {
        const {chip, now} = openChip({timing: 'realistic', latencyMs: 16});
        const {reply, time} = exchange(chip, reader.probe, now, 2);
        assert.deepEqual(reply, c.probeReply);
        // 20 us on the wire each way, handed over at the next 16 ms tick of the latency timer.
        assert.ok(time >= now + 0.04 && time <= now + 16.1, `${time - now} ms`);
    });

    test('a silent chip never answers', () => {
        const {chip, now} = openChip({silent: true});
        assert.deepEqual(exchange(chip, reader.probe, now, 2).reply, []);
        assert.equal(chip.nextEvent(), null);
    });

    test('a split reply sends K only after the host has seen the C', () => {
        const {chip, now} = openChip({splitProbeReply: true});
        chip.write(reader.probe, now);
        assert.deepEqual([...chip.read(now)], [c.probeReply[0]]);
        assert.deepEqual([...chip.read(now)], [c.probeReply[1]]);
    });

    test('bytes at another baud rate reach the chip garbled and are not answered', () => {
        const {chip, now} = openChip({});
        chip.setPort({baudRate: 9600}, now);
        assert.deepEqual(exchange(chip, reader.probe, now, 2).reply, []);
        assert.ok(chip.takeLog().some((line) => / write .*garbled=1/.test(line)));
    });
});

describe('an upload of examples/blink.hex', () => {
    // Sends every block as the engine does (wait for the answer, resend on N) and returns the
    // replies and the end time.
    function upload(chip, start) {
        let now = exchange(chip, reader.probe, start, 2).time;
        const answers = [];
        for (let block = 0; block < c.blockCount; ++block) {
            for (let attempt = 0; attempt <= c.blockRetries; ++attempt) {
                const {reply, time} = exchange(chip, reader.packet(block), now, 1, c.blockReplyWaitMs);
                now = time;
                answers.push(reply[0]);
                if (reply[0] === c.ackByte) break;
            }
        }
        return {answers, now};
    }

    test('fills the flash with the image, one K a block', () => {
        const {chip, now} = openChip({timing: 'realistic', latencyMs: 2, flash: 'blank'});
        const {answers} = upload(chip, now);
        assert.equal(answers.length, c.blockCount);
        assert.ok(answers.every((a) => a === c.ackByte));
        const read = reader.readHex(readFileSync(join(repository, 'examples/blink.hex')), 'b.hex');
        assert.deepEqual(chip.flash().subarray(0, c.uploadSize), read.image);
    });

    test('takes the model\'s time a block: wire, programming and the latency timer', () => {
        for (const latencyMs of [2, 16]) {
            const {chip, now} = openChip({timing: 'realistic', latencyMs, programmingMs: 4});
            const {now: end} = upload(chip, now);
            const perBlock = (end - now) / c.blockCount;
            // 69 bytes take 1.38 ms, programming 4 ms; the answer waits for the next tick.
            const floor = 1.38 + 4;
            const ceiling = Math.ceil(floor / latencyMs) * latencyMs + 0.1;
            assert.ok(perBlock >= floor && perBlock <= ceiling,
                      `latency ${latencyMs}: ${perBlock.toFixed(3)} ms a block`);
        }
    });

    test('a refused block is answered N, then programmed when sent again', () => {
        const {chip, now} = openChip({timing: 'realistic', wrongAck: {block: 100, times: 2}});
        const {answers} = upload(chip, now);
        assert.equal(answers.length, c.blockCount + 2);
        assert.deepEqual(answers.slice(100, 103), [0x4e, 0x4e, c.ackByte]);
        assert.ok(chip.takeLog().some((l) => / block adapter=0 address=0x1900 result=refused reason=fault/.test(l)));
    });

    test('a packet sent before the last was answered overruns the receiver', () => {
        const {chip, now} = openChip({timing: 'realistic'});
        const start = exchange(chip, reader.probe, now, 2).time;
        const both = new Uint8Array([...reader.packet(0), ...reader.packet(1)]);
        const {reply} = exchange(chip, both, start, 2, 100);
        assert.deepEqual(reply.slice(0, 1), [c.ackByte]);
        assert.ok(chip.takeLog().some((l) => / overrun adapter=0 kept=2 dropped=[1-9]/.test(l)));
    });

    test('an adapter unplugged after a block answers nothing more and refuses every call', () => {
        const {chip, now} = openChip({unplugAfterBlock: 3});
        const {answers, now: end} = (() => {
            let time = exchange(chip, reader.probe, now, 2).time;
            const got = [];
            for (let block = 0; block < 5 && !chip.unplugged(); ++block) {
                const step = exchange(chip, reader.packet(block), time, 1, 100);
                got.push(step.reply[0]);
                time = step.time;
            }
            return {answers: got, now: time};
        })();
        assert.deepEqual(answers, [c.ackByte, c.ackByte, c.ackByte, undefined]);
        assert.ok(chip.unplugged());
        assert.equal(chip.read(end), null);
        assert.equal(chip.write(reader.probe, end), -1);
        assert.equal(chip.setLines({dtr: false, rts: false}, end), ChipStatus.gone);
        assert.equal(chip.open(end), ChipStatus.notFound);
    });
});

describe('the restore-boot command', () => {
    test('puts the bootloader jump back in an application without it', () => {
        const chip = chips.createChip({flash: 'application'}, 0);
        chip.open(0);
        chip.setPort({baudRate: c.baudRate}, 0);
        assert.equal(chip.state(), 'application');
        exchange(chip, reader.restoreBootCommand, 1, 0);
        assert.deepEqual([...chip.flash().subarray(0, 4)], [0xa0, 0xef, 0x3f, 0xf0]);
        assert.ok(chip.takeLog().some((l) => / restore-boot .*result=written/.test(l)));
    });
});

test('opening twice without a close is refused; a closed port drops unread bytes', () => {
    const {chip, now} = openChip({});
    assert.equal(chip.open(now), ChipStatus.alreadyOpen);
    chip.write(reader.probe, now);
    assert.equal(chip.close(now), ChipStatus.ok);
    assert.equal(chip.open(now), ChipStatus.ok);
    assert.deepEqual([...chip.read(now)], []);
});
