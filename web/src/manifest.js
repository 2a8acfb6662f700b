// A vendor's firmware manifest: the JSON file that names the firmware (name, version, the HEX
// file's URL relative to the manifest, its SHA-256) and the upload's options. Fetches the
// manifest, then the HEX file, and checks the file against its SHA-256 before anything is sent.
import {English} from './texts.js';

// A manifest or its firmware that cannot be used; `message` says why, for the person.
export class ManifestError extends Error {
    constructor(message, cause) {
        super(message);
        this.name = 'ManifestError';
        this.cause = cause;
    }
}

// The fields every manifest has, with the type each must be.
const Required = {name: 'string', version: 'string', firmware: 'string', sha256: 'string'};
// The optional ones.
const Optional = {invert: 'boolean', restoreBoot: 'boolean', notes: 'string'};

// Reads a manifest's text; `url` stands for it in messages. Returns {name, version, firmware (an
// absolute URL), sha256 (lower case), invert, restoreBoot, notes}; invert and restoreBoot are
// undefined when the manifest does not ask for them. Throws a ManifestError, whose message is in
// the language of `texts` (texts.js's textsFor; English by default), as for every function here.
export function parseManifest(text, url, {ManifestTexts} = English) {
    let manifest;
    try {
        manifest = JSON.parse(text);
    } catch (error) {
        throw new ManifestError(ManifestTexts.notJson(url, error.message), error);
    }
    if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) {
        throw new ManifestError(ManifestTexts.notObject(url));
    }
    for (const [key, type] of Object.entries(Required)) {
        if (manifest[key] === undefined) throw new ManifestError(ManifestTexts.missing(url, key));
        if (typeof manifest[key] !== type || manifest[key] === '') throw new ManifestError(ManifestTexts.wrongType(url, key, type));
    }
    for (const [key, type] of Object.entries(Optional)) {
        if (manifest[key] !== undefined && typeof manifest[key] !== type) throw new ManifestError(ManifestTexts.wrongType(url, key, type));
    }
    if (!/^[0-9a-fA-F]{64}$/.test(manifest.sha256)) throw new ManifestError(ManifestTexts.badSha256(url));
    let firmware;
    try {
        firmware = new URL(manifest.firmware, url).href;
    } catch (error) {
        throw new ManifestError(ManifestTexts.badFirmwareUrl(url, manifest.firmware), error);
    }
    return {
        name: manifest.name,
        version: manifest.version,
        firmware,
        sha256: manifest.sha256.toLowerCase(),
        invert: manifest.invert,
        restoreBoot: manifest.restoreBoot,
        notes: manifest.notes ?? '',
    };
}

// The body of `url` as bytes; `what` names the file in messages ('manifest' or 'firmware').
// A fetch that fails before any answer is, for another site's file, most likely refused by CORS.
async function fetchBytes(url, what, {ManifestTexts}) {
    let response;
    try {
        response = await fetch(url, {cache: 'no-cache'});
    } catch (error) {
        const elsewhere = new URL(url).origin !== location.origin;
        throw new ManifestError(elsewhere ? ManifestTexts.fetchFailedCors(what, url) : ManifestTexts.fetchFailed(what, url), error);
    }
    if (!response.ok) {
        throw new ManifestError(ManifestTexts.httpError(what, url, `${response.status} ${response.statusText}`.trim()));
    }
    return new Uint8Array(await response.arrayBuffer());
}

// The SHA-256 of `bytes` in lower-case hex. A page that is not a secure context (plain http://
// from another computer) has no crypto.subtle: a ManifestError then says that the page needs
// HTTPS.
export async function sha256Hex(bytes, {Texts} = English) {
    if (!globalThis.crypto?.subtle) throw new ManifestError(Texts.notSecure);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Fetches the manifest at `manifestUrl` (relative to the page) and reads it (parseManifest).
// Throws a ManifestError.
export async function fetchManifest(manifestUrl, texts = English) {
    const url = new URL(manifestUrl, document.baseURI).href;
    const text = new TextDecoder().decode(await fetchBytes(url, 'manifest', texts));
    return parseManifest(text, url, texts);
}

// Fetches the manifest at `manifestUrl` (relative to the page) and its firmware; returns the
// manifest's fields with `hex`, the firmware's bytes, whose SHA-256 matched. Throws a
// ManifestError.
export async function loadManifest(manifestUrl, texts = English) {
    const manifest = await fetchManifest(manifestUrl, texts);
    const hex = await fetchBytes(manifest.firmware, 'firmware', texts);
    const found = await sha256Hex(hex, texts);
    if (found !== manifest.sha256) throw new ManifestError(texts.ManifestTexts.shaMismatch(manifest.firmware, manifest.sha256, found));
    return {...manifest, hex};
}

// The file name at the end of the firmware's URL, for the HEX reader's messages.
export function firmwareFileName(manifest) {
    return decodeURIComponent(new URL(manifest.firmware).pathname.split('/').pop() || 'firmware.hex');
}
