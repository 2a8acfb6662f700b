// A signed firmware feed in the browser (docs/firmware-feed.md): feed.json with its signature
// feed.json.minisig beside it, checked against a pinned key before anything is shown or written.
// The checks and their order are the command line's: the feed's size, its signature (minisign.js),
// its form, its expiry, its sequence number (not lower than the last one this browser took for
// the same product and key, kept in localStorage), and a firmware's size and SHA-256. Each
// refusal is a FeedError naming its check, what was found and what to do.
import {SignatureVerdict, keyIdText, parsePublicKey, verifySignature} from './minisign.js';
import {English} from './texts.js';

// Largest feed file taken: far beyond the releases of any product, small enough that a feed
// without end cannot exhaust the page's memory.
export const MaxFeedBytes = 1 << 20;
// Largest signature file taken: four lines, the trusted comment at most 8 KiB.
export const MaxSignatureBytes = 16 * 1024;
// Largest firmware a release may name: the HEX reader's own limit.
export const MaxFirmwareBytes = 64 * 1024 * 1024;
// The one feed format this page reads ("format_version").
export const FeedFormatVersion = 1;
// Where this browser keeps the sequence numbers it took, per product and key (localStorage).
export const SequenceStorageKey = 'quorvel-feed-sequences';

// The checks, by the names the messages give them.
export const FeedCheck = Object.freeze({
    Read: 'read',
    Size: 'size',
    Signature: 'signature',
    Format: 'format',
    Expiry: 'expiry',
    Sequence: 'sequence',
    State: 'state',
    Release: 'release',
    Firmware: 'firmware',
});

// A refusal: `check` (FeedCheck), `reason` (what was found), `remedy` (what to do); `message` is
// the whole sentence for people, in the language of `texts` (texts.js's textsFor; English by
// default), as for every function here that takes texts.
export class FeedError extends Error {
    constructor(check, reason, remedy, cause, {FeedTexts} = English) {
        super(FeedTexts.refused(check, reason, remedy));
        this.name = 'FeedError';
        this.check = check;
        this.reason = reason;
        this.remedy = remedy;
        this.cause = cause;
    }
}

const formatError = (where, what, texts = English) =>
    new FeedError(FeedCheck.Format, `${where}: ${what}`, texts.FeedTexts.formatRemedy, undefined, texts);

// "YYYY-MM-DD" as a valid day: its time at midnight UTC (ms), or null.
function dayTime(text) {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    if (!match) return null;
    const [year, month, day] = match.slice(1).map(Number);
    const at = Date.UTC(year, month - 1, day);
    const date = new Date(at);
    if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
    return at;
}

// "YYYY-MM-DDTHH:MM:SSZ" as a time (ms since 1970), or null for anything else.
export function parseUtcTime(text) {
    const match = /^(\d{4}-\d{2}-\d{2})T(\d{2}):(\d{2}):(\d{2})Z$/.exec(text);
    if (!match) return null;
    const day = dayTime(match[1]);
    const [hour, minute, second] = match.slice(2).map(Number);
    if (day === null || hour > 23 || minute > 59 || second > 59) return null;
    return day + ((hour * 60 + minute) * 60 + second) * 1000;
}

const isVersion = (text) => /^[0-9]+(\.[0-9]+)*$/.test(text.split('-')[0]);

// Orders two versions: negative, 0 or positive as `a` is older, the same or newer than `b`.
// Numbers separated by dots compare as numbers; a "-suffix" (a pre-release) comes before the
// version without one.
export function compareVersions(a, b) {
    const split = (version) => {
        const dash = version.indexOf('-');
        const numbers = (dash < 0 ? version : version.slice(0, dash)).split('.').map((part) => BigInt(part.replace(/[^0-9]/g, '') || '0'));
        return {numbers, suffix: dash < 0 ? '' : version.slice(dash + 1)};
    };
    const x = split(a);
    const y = split(b);
    for (let i = 0; i < Math.max(x.numbers.length, y.numbers.length); ++i) {
        const p = x.numbers[i] ?? 0n;
        const q = y.numbers[i] ?? 0n;
        if (p !== q) return p < q ? -1 : 1;
    }
    if (x.suffix === y.suffix) return 0;
    if (x.suffix === '') return 1;
    if (y.suffix === '') return -1;
    return x.suffix < y.suffix ? -1 : 1;
}

const wholeNumber = (value) => Number.isSafeInteger(value) && value >= 0;

function stringField(object, where, name, mayBeEmpty = false) {
    const value = object[name];
    if (typeof value !== 'string') throw formatError(where, `"${name}" is missing or not a string`);
    if (value === '' && !mayBeEmpty) throw formatError(where, `"${name}" is empty`);
    return value;
}

function numberField(object, where, name) {
    if (!wholeNumber(object[name])) throw formatError(where, `"${name}" is missing or not a whole number >= 0`);
    return object[name];
}

// A release's firmware names a file below the feed's folder: no absolute path, URL, backslash
// or "..".
function firmwareInside(relative) {
    return !(relative === '' || relative.startsWith('/') || relative.includes('\\') || relative.includes(':') || relative.split('/').includes('..'));
}

function parseRelease(item, where) {
    if (item === null || typeof item !== 'object' || Array.isArray(item)) throw formatError(where, 'not an object');
    const release = {
        name: stringField(item, where, 'name'),
        version: stringField(item, where, 'version'),
        date: stringField(item, where, 'date'),
        channel: stringField(item, where, 'channel'),
        firmware: stringField(item, where, 'firmware'),
        sha256: stringField(item, where, 'sha256'),
        size: numberField(item, where, 'size'),
        notes: stringField(item, where, 'notes', true),
        invert: false,
        restoreBoot: false,
    };
    if (!isVersion(release.version)) throw formatError(where, `"version" '${release.version}' is not numbers separated by dots ("1.2.0", "1.3.0-rc1")`);
    if (dayTime(release.date) === null) throw formatError(where, `"date" '${release.date}' is not a day YYYY-MM-DD`);
    if (release.channel !== 'stable' && release.channel !== 'beta') throw formatError(where, `"channel" '${release.channel}' is neither "stable" nor "beta"`);
    if (!/^[0-9a-f]{64}$/.test(release.sha256)) throw formatError(where, '"sha256" is not 64 lower-case hexadecimal digits');
    if (release.size === 0 || release.size > MaxFirmwareBytes) throw formatError(where, `"size" ${release.size} is not between 1 and ${MaxFirmwareBytes} bytes`);
    if (!firmwareInside(release.firmware)) throw formatError('the feed', `the firmware '${release.firmware}' is not a path inside the feed's folder`);
    if (item.options !== undefined) {
        if (item.options === null || typeof item.options !== 'object' || Array.isArray(item.options)) throw formatError(where, '"options" is not an object');
        for (const [name, key] of [['invert', 'invert'], ['restore_boot', 'restoreBoot']]) {
            const flag = item.options[name];
            if (flag === undefined) continue;
            if (typeof flag !== 'boolean') throw formatError(where, `"options"."${name}" is not true or false`);
            release[key] = flag;
        }
    }
    return release;
}

// Reads a feed's JSON text (after its signature held): {product, sequence, expires, expiresAt,
// nextKey, releases}. Throws a FeedError (format) naming the field.
export function parseFeed(text) {
    let root;
    try {
        root = JSON.parse(text);
    } catch {
        root = null;
    }
    if (root === null || typeof root !== 'object' || Array.isArray(root)) throw formatError('the feed', 'not a JSON object');
    if (root.format_version !== FeedFormatVersion) throw formatError('the feed', `"format_version" is not ${FeedFormatVersion} (a newer program may read it)`);
    const feed = {
        product: stringField(root, 'the feed', 'product'),
        sequence: numberField(root, 'the feed', 'sequence'),
        expires: stringField(root, 'the feed', 'expires'),
        expiresAt: 0,
        nextKey: null,
        releases: [],
    };
    feed.expiresAt = parseUtcTime(feed.expires);
    if (feed.expiresAt === null) throw formatError('the feed', `"expires" '${feed.expires}' is not a UTC time YYYY-MM-DDTHH:MM:SSZ`);
    if (root.next_key !== undefined && root.next_key !== null) {
        feed.nextKey = typeof root.next_key === 'string' ? parsePublicKey(root.next_key) : null;
        if (!feed.nextKey) throw formatError('the feed', '"next_key" is not a minisign public key ("RW...")');
    }
    if (!Array.isArray(root.releases)) throw formatError('the feed', '"releases" is missing or not a list');
    root.releases.forEach((item, i) => {
        const release = parseRelease(item, `release ${i + 1}`);
        if (feed.releases.some((earlier) => compareVersions(earlier.version, release.version) === 0)) {
            throw formatError(`release ${i + 1}`, `version ${release.version} is listed twice`);
        }
        feed.releases.push(release);
    });
    return feed;
}

// Whether `release` shows on `channel`: "stable" sees stable releases, "beta" beta and stable.
export const onChannel = (release, channel) => release.channel === 'stable' || channel === 'beta';

// The releases `channel` sees, newest first.
export function releasesOn(feed, channel) {
    return feed.releases.filter((release) => onChannel(release, channel)).sort((a, b) => compareVersions(b.version, a.version));
}

// The newest release on `channel`, or null.
export const newestRelease = (feed, channel) => releasesOn(feed, channel)[0] ?? null;

// Whether the feed offers a choice of channel: it holds a beta release.
export const offersChannels = (feed) => feed.releases.some((release) => release.channel === 'beta');

// The sequence numbers this browser took, per product and key, in `storage` (localStorage):
// {"format": "quorvel-feed-sequences", "feeds": {"KEYID product": N}}, the desktop's layout.
export class SequenceRecord {
    constructor(storage = globalThis.localStorage, texts = English) {
        this.storage = storage;
        this.texts = texts;
    }

    // A refusal of the state check: the record cannot be used.
    unusable(reason, cause) {
        const {FeedTexts} = this.texts;
        const finding = reason === null ? FeedTexts.stateDamaged : FeedTexts.stateUnreadable(reason);
        return new FeedError(FeedCheck.State, finding, FeedTexts.stateRemedy, cause, this.texts);
    }

    read() {
        let text;
        try {
            if (!this.storage) throw new Error('no localStorage');
            text = this.storage.getItem(SequenceStorageKey);
        } catch (error) {
            throw this.unusable(error.message, error);
        }
        if (text === null) return {feeds: {}};
        let record = null;
        try {
            record = JSON.parse(text);
        } catch {
            record = null;
        }
        if (record === null || typeof record !== 'object' || Array.isArray(record) || (record.feeds !== undefined && (record.feeds === null || typeof record.feeds !== 'object'))) {
            throw this.unusable(null);
        }
        record.feeds ??= {};
        return record;
    }

    // The highest sequence number taken for `product` signed by `keyId` (bytes); 0 when none was.
    seen(product, keyId) {
        const seen = this.read().feeds[`${keyIdText(keyId)} ${product}`] ?? 0;
        if (!wholeNumber(seen)) throw this.unusable(null);
        return seen;
    }

    // Records `sequence` when it is higher than the one seen.
    record(product, keyId, sequence) {
        const record = this.read();
        const name = `${keyIdText(keyId)} ${product}`;
        if (wholeNumber(record.feeds[name]) && record.feeds[name] >= sequence) return;
        record.feeds[name] = sequence;
        record.format = 'quorvel-feed-sequences';
        try {
            this.storage.setItem(SequenceStorageKey, JSON.stringify(record));
        } catch (error) {
            throw this.unusable(error.message, error);
        }
    }
}

// The pinned key from its text (the key attribute, ?key=): parsePublicKey's, or a FeedError.
export function pinnedKey(text, texts = English) {
    const key = parsePublicKey(text ?? '');
    if (!key) throw new FeedError(FeedCheck.Signature, texts.FeedTexts.badKey(text ?? ''), texts.FeedTexts.badKeyRemedy, undefined, texts);
    return key;
}

const signatureRemedies = (FeedTexts) => ({
    [SignatureVerdict.OtherKey]: FeedTexts.signatureRemedyOtherKey,
    [SignatureVerdict.Missing]: FeedTexts.signatureRemedyMissing,
    [SignatureVerdict.Malformed]: FeedTexts.signatureRemedyMissing,
    [SignatureVerdict.Prehashed]: FeedTexts.signatureRemedyPrehashed,
    [SignatureVerdict.NoEd25519]: FeedTexts.signatureRemedyNoEd25519,
});

// Every check of a feed's bytes and signature text, in order, against `pinned` at `now` (ms),
// with the sequence numbers in `record`; on success the sequence number is recorded and the
// feed returned. `crypto`: {subtle, blake2b512} for minisign.js. Throws a FeedError.
export async function verifyFeed(bytes, signatureText, pinned, {now = Date.now(), texts = English, record = new SequenceRecord(undefined, texts), crypto = {}} = {}) {
    const {FeedTexts} = texts;
    if (bytes.length > MaxFeedBytes) throw new FeedError(FeedCheck.Size, FeedTexts.feedTooLarge(MaxFeedBytes), FeedTexts.tooLargeRemedy, undefined, texts);
    const signature = await verifySignature(pinned, bytes, signatureText, crypto, texts);
    if (signature.verdict !== SignatureVerdict.Valid) {
        const remedy = signatureRemedies(FeedTexts)[signature.verdict] ?? FeedTexts.signatureRemedyChanged;
        throw new FeedError(FeedCheck.Signature, signature.reason, remedy, undefined, texts);
    }
    let text;
    try {
        text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);
    } catch {
        throw formatError('the feed', 'not UTF-8 text', texts);
    }
    let feed;
    try {
        feed = parseFeed(text);
    } catch (error) {
        // The field's finding as the command line words it; the sentence around it in `texts`.
        throw new FeedError(FeedCheck.Format, error.reason, FeedTexts.formatRemedy, error, texts);
    }
    if (now >= feed.expiresAt) throw new FeedError(FeedCheck.Expiry, FeedTexts.expired(feed.product, feed.expires), FeedTexts.expiredRemedy, undefined, texts);
    const seen = record.seen(feed.product, pinned.id);
    if (feed.sequence < seen) {
        const replayed = FeedTexts.replayed(feed.sequence, seen, feed.product, keyIdText(pinned.id));
        throw new FeedError(FeedCheck.Sequence, replayed, FeedTexts.replayedRemedy, undefined, texts);
    }
    record.record(feed.product, pinned.id, feed.sequence);
    return feed;
}

// The body of `url` as bytes, at most `limit` of them (more: a Size refusal, read no further);
// `what` names the file in messages ('feed', 'signature' or 'firmware'). A redirect to another
// site is refused: the feed's files come from the feed's own host.
export async function fetchBounded(url, what, limit, texts = English) {
    const {FeedTexts} = texts;
    let response;
    try {
        response = await fetch(url, {cache: 'no-cache', redirect: 'follow'});
    } catch (error) {
        throw new FeedError(FeedCheck.Read, FeedTexts.fetchFailed(what, url), FeedTexts.fetchRemedy, error, texts);
    }
    if (response.redirected && new URL(response.url).origin !== new URL(url).origin) {
        await response.body?.cancel();
        throw new FeedError(FeedCheck.Read, FeedTexts.redirected(what, url, new URL(response.url).origin), FeedTexts.fetchRemedy, undefined, texts);
    }
    if (!response.ok) {
        await response.body?.cancel();
        const answered = FeedTexts.httpError(what, url, `${response.status} ${response.statusText}`.trim());
        const error = new FeedError(FeedCheck.Read, answered, FeedTexts.fetchRemedy, undefined, texts);
        error.status = response.status;
        throw error;
    }
    const tooLarge = () => new FeedError(FeedCheck.Size, FeedTexts.tooLarge(what, url, limit), FeedTexts.tooLargeRemedy, undefined, texts);
    if (Number(response.headers.get('Content-Length')) > limit) {
        await response.body?.cancel();
        throw tooLarge();
    }
    const chunks = [];
    let total = 0;
    const reader = response.body.getReader();
    for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        total += value.length;
        if (total > limit) {
            await reader.cancel();
            throw tooLarge();
        }
        chunks.push(value);
    }
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const chunk of chunks) {
        bytes.set(chunk, at);
        at += chunk.length;
    }
    return bytes;
}

// The SHA-256 of `bytes`, lower-case hex, through WebCrypto.
async function sha256Hex(bytes, subtle) {
    const digest = new Uint8Array(await subtle.digest('SHA-256', bytes));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Fetches the feed at `feedUrl` (absolute) and its signature (feedUrl + ".minisig") and checks
// them (verifyFeed) against `pinned`. Resolves to {feed, url, key, ms}: `ms` the time the checks
// took, fetching aside. `options`: verifyFeed's, `texts` among them. Throws a FeedError.
export async function loadFeed(feedUrl, pinned, options = {}) {
    const {texts = English} = options;
    const {FeedTexts} = texts;
    const bytes = await fetchBounded(feedUrl, 'feed', MaxFeedBytes, texts);
    const signatureUrl = `${feedUrl}.minisig`;
    let signatureBytes;
    try {
        signatureBytes = await fetchBounded(signatureUrl, 'signature', MaxSignatureBytes, texts);
    } catch (error) {
        // No signature beside the feed: an unsigned feed (or a manifest), refused as such.
        if (error.status !== 404) throw error;
        throw new FeedError(FeedCheck.Signature, FeedTexts.noSignature(signatureUrl), FeedTexts.signatureRemedyMissing, error, texts);
    }
    const started = performance.now();
    const feed = await verifyFeed(bytes, new TextDecoder().decode(signatureBytes), pinned, options);
    return {feed, url: feedUrl, key: pinned, ms: performance.now() - started};
}

// The firmware's URL: its path relative to the feed's.
export const firmwareUrl = (loaded, release) => new URL(release.firmware, loaded.url).href;

// Fetches `release`'s firmware (of the feed `loaded`) and checks its size, then its SHA-256.
// Resolves to its bytes; throws a FeedError.
export async function loadFirmware(loaded, release, {subtle = globalThis.crypto?.subtle, texts = English} = {}) {
    const {FeedTexts} = texts;
    const refuse = (finding) => new FeedError(FeedCheck.Firmware, finding, FeedTexts.firmwareRemedy, undefined, texts);
    const url = firmwareUrl(loaded, release);
    let bytes;
    try {
        bytes = await fetchBounded(url, 'firmware', release.size, texts);
    } catch (error) {
        // More bytes than the release names: the firmware on the server is another one.
        if (error.check !== FeedCheck.Size) throw error;
        throw refuse(FeedTexts.firmwareTooLarge(release.firmware, release.version, release.size));
    }
    if (bytes.length !== release.size) {
        throw refuse(FeedTexts.firmwareSize(release.firmware, bytes.length, release.version, release.size));
    }
    const found = await sha256Hex(bytes, subtle);
    if (found !== release.sha256) {
        throw refuse(FeedTexts.firmwareSha(release.firmware, found, release.version, release.sha256));
    }
    return bytes;
}
