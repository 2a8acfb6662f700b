// Keys and signatures in minisign's Ed25519 format, checked in the browser: the files are read
// here, every cryptographic step is the platform's (WebCrypto's Ed25519; a BLAKE2b-512 only when
// the caller hands one in). The verdicts are the command line's, by the same names
// (tests/feed/vectors.json holds both to the same answers):
//
//   public key:  "untrusted comment: ...\n" base64("Ed" key_id[8] public_key[32])
//   signature:   "untrusted comment: ...\n" base64(ALG key_id[8] Ed25519(...)[64])
//                "\ntrusted comment: TEXT\n" base64(Ed25519(signature[64] TEXT))
//
// ALG "Ed" signs the file's bytes themselves; "ED" signs their BLAKE2b-512. Browsers offer no
// BLAKE2b, so a page takes "Ed" signatures only and refuses "ED" ones as `prehashed`
// (docs/firmware-feed.md: a feed for the page is signed with `minisign -S -l`).
import {English} from './texts.js';

const UntrustedPrefix = 'untrusted comment: ';
const TrustedPrefix = 'trusted comment: ';
// Bytes of each binary part, as the format lays them out.
const AlgorithmBytes = 2;
const KeyIdBytes = 8;
const PublicKeyBytes = 32;
const SignatureBytes = 64;
const PublicLineBytes = AlgorithmBytes + KeyIdBytes + PublicKeyBytes;
const SignatureLineBytes = AlgorithmBytes + KeyIdBytes + SignatureBytes;
// Longest trusted comment taken: minisign's own bound.
const MaxTrustedComment = 8192;

// Why a signature was refused, by the names the command line and the vectors use.
export const SignatureVerdict = Object.freeze({
    Valid: 'valid',
    Missing: 'missing', // no signature, or an empty file
    Malformed: 'malformed', // not the four lines of a signature file, bad base64, a wrong length
    Algorithm: 'algorithm', // neither "ED" nor "Ed"
    OtherKey: 'other-key', // made by another key than the one pinned
    Invalid: 'invalid', // does not hold for these bytes
    CommentForged: 'comment-forged', // the trusted comment does not hold under the global signature
    // A prehashed ("ED") signature where no BLAKE2b-512 is at hand (a browser): not checked.
    Prehashed: 'prehashed',
    // The platform has no Ed25519 (WebCrypto without it, or no WebCrypto: a page over plain http).
    NoEd25519: 'no-ed25519',
});

// Exactly `size` bytes of standard, padded base64 in its one canonical spelling; null otherwise.
function fromBase64(text, size) {
    if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
    let binary;
    try {
        binary = atob(text);
    } catch {
        return null;
    }
    if (binary.length !== size || btoa(binary) !== text) return null;
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// The text's lines without their line ends ("\n" or "\r\n"); no empty line after the last end.
function lines(text) {
    const parts = text.split('\n');
    if (parts.at(-1) === '') parts.pop();
    return parts.map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
}

const equalBytes = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);

// The key id as minisign shows it: 16 upper-case hexadecimal digits of the little-endian number.
export function keyIdText(id) {
    return Array.from(id, (b) => b.toString(16).toUpperCase().padStart(2, '0')).reverse().join('');
}

// A public key file's text, or its one base64 line ("RW..."): {id, key, line}; null when it is
// neither.
export function parsePublicKey(text) {
    const all = lines(String(text).trim());
    let line = null;
    if (all.length >= 2 && all[0].startsWith(UntrustedPrefix)) line = all[1].trim();
    else if (all.length === 1) line = all[0].trim();
    const raw = line === null ? null : fromBase64(line, PublicLineBytes);
    if (!raw || raw[0] !== 0x45 || raw[1] !== 0x64) return null; // "Ed"
    return {id: raw.slice(AlgorithmBytes, AlgorithmBytes + KeyIdBytes), key: raw.slice(AlgorithmBytes + KeyIdBytes), line};
}

// Ed25519 over `message` by `key` (32 bytes), through WebCrypto's `subtle`.
async function ed25519Holds(subtle, key, signature, message) {
    const imported = await subtle.importKey('raw', key, {name: 'Ed25519'}, false, ['verify']);
    return subtle.verify({name: 'Ed25519'}, imported, signature, message);
}

// True when `subtle` verifies Ed25519 (Chromium from version 113 on, Node from 18.4).
export async function hasEd25519(subtle = globalThis.crypto?.subtle) {
    if (!subtle) return false;
    try {
        await subtle.importKey('raw', new Uint8Array(PublicKeyBytes), {name: 'Ed25519'}, false, ['verify']);
        return true;
    } catch {
        return false;
    }
}

// Checks `signatureText` (the .minisig file's text) against `pinned` (parsePublicKey's) for
// `message` (bytes). `options.subtle`: WebCrypto's SubtleCrypto (default the page's);
// `options.blake2b512`: an async function from bytes to their BLAKE2b-512, for "ED" signatures.
// Resolves to {verdict, reason, trustedComment, signedBy}; `reason` says for people what was
// wrong, with what was expected and found, in the language of `texts` (texts.js's textsFor).
export async function verifySignature(pinned, message, signatureText, {subtle = globalThis.crypto?.subtle, blake2b512 = null} = {}, {FeedTexts} = English) {
    const refuse = (verdict, reason, signedBy = null) => ({verdict, reason, trustedComment: null, signedBy});
    const text = String(signatureText ?? '');
    if (/^[ \t\r\n]*$/.test(text)) return refuse(SignatureVerdict.Missing, FeedTexts.sigEmpty);
    const all = lines(text);
    if (all.length < 4 || !all[0].startsWith(UntrustedPrefix) || !all[2].startsWith(TrustedPrefix)) {
        return refuse(SignatureVerdict.Malformed, FeedTexts.sigNotWhole(all.length));
    }
    const line = fromBase64(all[1], SignatureLineBytes);
    if (!line) {
        return refuse(SignatureVerdict.Malformed, FeedTexts.sigLine('second', SignatureLineBytes));
    }
    const globalSignature = fromBase64(all[3], SignatureBytes);
    if (!globalSignature) {
        return refuse(SignatureVerdict.Malformed, FeedTexts.sigLine('fourth', SignatureBytes));
    }
    const trusted = new TextEncoder().encode(all[2].slice(TrustedPrefix.length));
    if (trusted.length > MaxTrustedComment) {
        return refuse(SignatureVerdict.Malformed, FeedTexts.sigComment(MaxTrustedComment));
    }
    const algorithm = String.fromCharCode(line[0], line[1]);
    if (algorithm !== 'ED' && algorithm !== 'Ed') {
        return refuse(SignatureVerdict.Algorithm, FeedTexts.sigAlgorithm);
    }
    const signedBy = line.slice(AlgorithmBytes, AlgorithmBytes + KeyIdBytes);
    if (!equalBytes(signedBy, pinned.id)) {
        return refuse(SignatureVerdict.OtherKey, FeedTexts.sigOtherKey(keyIdText(signedBy), keyIdText(pinned.id)), signedBy);
    }
    if (!(await hasEd25519(subtle))) {
        return refuse(SignatureVerdict.NoEd25519, FeedTexts.sigNoEd25519, signedBy);
    }
    const signature = line.slice(AlgorithmBytes + KeyIdBytes);
    let signed = message;
    if (algorithm === 'ED') {
        if (!blake2b512) {
            return refuse(SignatureVerdict.Prehashed, FeedTexts.sigPrehashed(keyIdText(pinned.id)), signedBy);
        }
        signed = await blake2b512(message);
    }
    if (!(await ed25519Holds(subtle, pinned.key, signature, signed))) {
        return refuse(SignatureVerdict.Invalid, FeedTexts.sigInvalid(keyIdText(pinned.id)), signedBy);
    }
    const global = new Uint8Array(SignatureBytes + trusted.length);
    global.set(signature);
    global.set(trusted, SignatureBytes);
    if (!(await ed25519Holds(subtle, pinned.key, globalSignature, global))) {
        return refuse(SignatureVerdict.CommentForged, FeedTexts.sigCommentForged, signedBy);
    }
    return {verdict: SignatureVerdict.Valid, reason: '', trustedComment: new TextDecoder().decode(trusted), signedBy};
}
