// The page's minisign verifier against the shared signature vectors (tests/feed/vectors.json),
// which the command line's verifier passes too: the same verdict for every vector. In Node the
// prehashed ("ED") signatures are checked with Node's own BLAKE2b-512 (OpenSSL's); without one, as
// in a browser, each of them that reaches the hash is refused as prehashed and nothing else
// changes.
import assert from 'node:assert/strict';
import {createHash, webcrypto} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {copyFile, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {SignatureVerdict, keyIdText, parsePublicKey, verifySignature} from '../src/minisign.js';

import {commandLine} from './build_paths.js';

const table = JSON.parse(await readFile(new URL('../../tests/feed/vectors.json', import.meta.url), 'utf8'));
const {subtle} = webcrypto;
const blake2b512 = async (bytes) => new Uint8Array(createHash('blake2b512').update(bytes).digest());
const encode = (text) => new TextEncoder().encode(text);
const keys = Object.fromEntries(Object.entries(table.keys).map(([name, line]) => [name, parsePublicKey(line)]));

// Verdicts given only once the signature's hash is known.
const AfterHash = ['valid', 'invalid', 'comment-forged'];

// Whether the signature is a prehashed one whose key id is the pinned key's and whose verdict
// needs the hash: the ones a verifier without BLAKE2b cannot finish.
function reachesHash(vector) {
    if (!AfterHash.includes(vector.verdict)) return false;
    const line = vector.signature.split('\n')[1] ?? '';
    try {
        const raw = Buffer.from(line, 'base64');
        return raw.length === 74 && raw.subarray(0, 2).toString() === 'ED' && keyIdText(raw.subarray(2, 10)) === keyIdText(keys[vector.key].id);
    } catch {
        return false;
    }
}

test('the vectors hold valid, prehashed, legacy and spoiled signatures', () => {
    const verdicts = new Set(table.vectors.map((v) => v.verdict));
    for (const verdict of ['valid', 'missing', 'malformed', 'algorithm', 'other-key', 'invalid', 'comment-forged']) assert.ok(verdicts.has(verdict), verdict);
    assert.ok(table.vectors.some((v) => v.verdict === 'valid' && reachesHash(v)));
    assert.ok(table.vectors.some((v) => v.verdict === 'valid' && !reachesHash(v)));
});

test('every vector gets the command line\'s verdict (with a BLAKE2b-512)', async () => {
    for (const vector of table.vectors) {
        const result = await verifySignature(keys[vector.key], encode(vector.message), vector.signature, {subtle, blake2b512});
        assert.equal(result.verdict, vector.verdict, `${vector.name}: ${result.reason}`);
        if (vector.verdict === 'valid') assert.equal(result.trustedComment, vector.trusted_comment, vector.name);
        else assert.notEqual(result.reason, '', vector.name);
    }
});

test('without a BLAKE2b-512 (a browser) the prehashed ones are refused as such, the rest alike', async () => {
    for (const vector of table.vectors) {
        const result = await verifySignature(keys[vector.key], encode(vector.message), vector.signature, {subtle});
        const expected = reachesHash(vector) ? SignatureVerdict.Prehashed : vector.verdict;
        assert.equal(result.verdict, expected, `${vector.name}: ${result.reason}`);
    }
});

test('a public key: the file, its line, and anything else refused', async () => {
    const file = await readFile(new URL('../../examples/feed/test-key.pub', import.meta.url), 'utf8');
    const key = parsePublicKey(file);
    assert.equal(keyIdText(key.id), '8946B93A68FD9179');
    assert.deepEqual(parsePublicKey(key.line), key);
    for (const bad of ['', 'RW', `${key.line.slice(0, -4)}`, `${key.line}AAAA`, file.replace('RWR', 'RER')]) assert.equal(parsePublicKey(bad), null, bad);
});

test('what the command line signs with --legacy the page takes; its prehashed default it cannot check', async () => {
    const folder = await mkdtemp(path.join(os.tmpdir(), 'quorvel-sign-'));
    try {
        const example = new URL('../../examples/feed/', import.meta.url);
        const key = path.join(folder, 'test-key.key');
        await copyFile(new URL('test-key.key', example), key);
        const pinned = parsePublicKey(await readFile(new URL('test-key.pub', example), 'utf8'));
        const file = path.join(folder, 'notes.txt');
        const message = encode('release notes\n');
        await writeFile(file, message);
        const password = 'example-test-key-never-for-real-firmware\n';
        for (const [flags, verdict] of [[['--legacy'], SignatureVerdict.Valid], [[], SignatureVerdict.Prehashed]]) {
            execFileSync(commandLine(), ['sign', file, '--key', key, '--trusted-comment', 'cross-check', ...flags], {input: password, stdio: ['pipe', 'ignore', 'pipe']});
            const result = await verifySignature(pinned, message, await readFile(`${file}.minisig`, 'utf8'), {subtle});
            assert.equal(result.verdict, verdict, `${flags}: ${result.reason}`);
            if (verdict === SignatureVerdict.Valid) assert.equal(result.trustedComment, 'cross-check');
        }
    } finally {
        await rm(folder, {recursive: true, force: true});
    }
});
