// The web page's HEX reader against the command line: the same image, the same packets, the same
// summary and the same error words, for the example and every file of the fuzz corpus.
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {loadImageModule} from '../src/image_module.js';
import {commandLine, modulesFolder, repository} from './build_paths.js';

const corpus = join(repository, 'fuzz/corpus');
const hexFiles = [
    'examples/blink.hex',
    ...readdirSync(corpus).filter((name) => name.endsWith('.hex')).map((name) => `fuzz/corpus/${name}`),
];

let reader;
let scratch;
before(async () => {
    reader = await loadImageModule({moduleUrl: modulesFolder});
    scratch = mkdtempSync(join(tmpdir(), 'quorvel-web-'));
});
after(() => rmSync(scratch, {recursive: true, force: true}));

// Runs the command line in the repository, so that its messages name the file as `file`.
function cli(...args) {
    const run = spawnSync(commandLine(), args, {cwd: repository, encoding: 'buffer'});
    return {status: run.status, stdout: run.stdout.toString(), stderr: run.stderr.toString()};
}

function allPackets() {
    const parts = [reader.probe];
    for (let i = 0; i < reader.constants.blockCount; ++i) parts.push(reader.packet(i));
    return Buffer.concat(parts);
}

describe('every example and corpus file reads as on the command line', () => {
    for (const file of hexFiles) {
        test(file, () => {
            const result = reader.readHex(readFileSync(join(repository, file)), file);
            const image = cli('image', file, '--output', join(scratch, 'image.bin'));
            if (image.status !== 0) {
                assert.equal(result.ok, false);
                assert.equal(image.stderr, `quorvel-loader: ${result.error}\n`);
                assert.ok(result.line > 0, 'a damaged corpus file names its line');
                assert.match(result.error, new RegExp(`^${file}:${result.line}: `));
                return;
            }
            assert.equal(result.ok, true, result.error);
            assert.equal(image.stdout.split('\n')[0], result.summaryLine);
            assert.deepEqual(Buffer.from(result.image), readFileSync(join(scratch, 'image.bin')));

            const packets = cli('packets', file, '--output', join(scratch, 'packets.bin'));
            assert.equal(packets.status, 0, packets.stderr);
            assert.deepEqual(allPackets(), readFileSync(join(scratch, 'packets.bin')));
        });
    }
    test('the corpus holds a damaged file, so that the error path is compared too', () => {
        const damaged = hexFiles.filter((file) => !reader.readHex(
            readFileSync(join(repository, file)), file).ok);
        assert.ok(damaged.length > 0);
    });
});

describe('damaged files are refused in the command line\'s words', () => {
    const good = readFileSync(join(repository, 'examples/blink.hex'), 'latin1').split('\n');
    const cases = [
        ['empty file', ''],
        ['bad character', `${good[0]}\n:10000000ZZ\n`],
        ['cut-short record', `${good[0]}\n:1000\n`],
        ['wrong checksum', `${good[0]}\n:0400000001020304F0\n`],
        ['data reaching the bootloader', ':087F3C00010203040506070819\n'],
        ['nothing below the bootloader', ':00000007F9\n'],
        ['overlong line', `:${'0'.repeat(800)}\n`],
        ['CR line ends count as lines', `${good[0]}\r\r:0400000001020304F0\r`],
    ];
    for (const [name, text] of cases) {
        test(name, () => {
            const file = `damaged-${name.replaceAll(' ', '-')}.hex`;
            writeFileSync(join(scratch, file), text, 'latin1');
            const result = reader.readHex(Buffer.from(text, 'latin1'), file);
            const run = spawnSync(commandLine(), ['image', file, '--output', 'out.bin'],
                                  {cwd: scratch, encoding: 'utf8'});
            assert.equal(run.status, 2);
            assert.equal(result.ok, false);
            assert.equal(run.stderr, `quorvel-loader: ${result.error}\n`);
            assert.deepEqual(result.image, new Uint8Array(0));
        });
    }

    test('a file over the size limit is refused without being read', () => {
        const huge = {length: reader.constants.maxFileSize + 1};
        const result = reader.readHex(huge, 'huge.hex');
        assert.equal(result.ok, false);
        assert.equal(result.line, 0);
        assert.match(result.error, /^huge\.hex: the file is larger than 64 MiB/);
    });

    test('a refused file leaves no image for the packets', () => {
        const blink = readFileSync(join(repository, 'examples/blink.hex'));
        for (const refuse of [() => reader.readHex(Buffer.from(':00000007F9\n'), 'bad.hex'),
                              () => reader.readHex({length: reader.constants.maxFileSize + 1}, 'huge.hex')]) {
            reader.readHex(blink, 'blink.hex');
            refuse();
            const erased = reader.packet(1).subarray(4, 4 + reader.constants.blockSize);
            assert.ok(erased.every((byte) => byte === 0xff));
        }
    });
});

describe('the engine\'s constants', () => {
    test('match the packets the command line writes', () => {
        const c = reader.constants;
        assert.equal(c.blockCount * c.blockSize, c.uploadSize);
        reader.readHex(readFileSync(join(repository, 'examples/blink.hex')), 'blink.hex');
        const out = join(scratch, 'p.bin');
        execFileSync(commandLine(), ['packets', join(repository, 'examples/blink.hex'), '-o', out]);
        const wire = readFileSync(out);
        assert.equal(wire.length, 1 + c.blockCount * c.blockPacketSize);
        assert.equal(wire[0], c.probeByte);
        assert.equal(wire[1], c.blockLeadByte);
        assert.equal(wire[4], c.blockSize);
        assert.deepEqual([...reader.probe], [c.probeByte]);
    });
    test('carry the wire loop\'s limits and the sequence\'s delays', () => {
        const c = reader.constants;
        for (const key of ['probeReplyWaitMs', 'blockReplyWaitMs', 'probeRetries', 'blockRetries',
                           'firstStepDelayMs', 'restoreCommandDelayMs', 'restoreWriteDelayMs',
                           'resetSettleDelayMs', 'latencyTimerMs', 'baudRate']) {
            assert.ok(Number.isInteger(c[key]) && c[key] > 0, key);
        }
        assert.equal(c.probeReplyWaitMs, c.probeReplyTicks * c.replyTickMs);
        assert.equal(c.blockReplyWaitMs, c.blockReplyTicks * c.replyTickMs);
        assert.equal(c.probeReply.length, 2);
        assert.equal(c.restoreBootCommand.length, 12);
        assert.equal(c.texts.noAnswer, 'There is no answer from the adapter.');
        assert.equal(c.texts.uploadFinished, 'Upload finished successful.');
        assert.ok(Object.isFrozen(c) && Object.isFrozen(c.texts));
    });
    test('a block outside the image is refused', () => {
        assert.throws(() => reader.packet(reader.constants.blockCount), RangeError);
        assert.throws(() => reader.packet(-1), RangeError);
    });
});
