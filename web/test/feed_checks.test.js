// The feed's checks in the page's module (feed.js), in Node: the form of a feed as the command
// line's ParseFeed takes and refuses it, the order of versions, the channels, and the record of
// sequence numbers in a storage like localStorage (damaged or refused: the state check).
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import {test} from 'node:test';

import {FeedCheck, FeedError, SequenceRecord, SequenceStorageKey, compareVersions, newestRelease, offersChannels, parseFeed, parseUtcTime, releasesOn} from '../src/feed.js';

const example = JSON.parse(await readFile(new URL('../../examples/feed/feed.json', import.meta.url), 'utf8'));
const release = example.releases[0];
const withRelease = (changes) => JSON.stringify({...example, releases: [{...release, ...changes}]});

// A storage with localStorage's methods over a Map; `refuse` makes every call throw.
function storage({refuse = false, items = {}} = {}) {
    const map = new Map(Object.entries(items));
    const check = () => {
        if (refuse) throw new Error('The operation is insecure.');
    };
    return {
        getItem: (key) => (check(), map.has(key) ? map.get(key) : null),
        setItem: (key, value) => (check(), map.set(key, String(value))),
        map,
    };
}

function refusedWith(check, pattern, fn) {
    assert.throws(fn, (error) => error instanceof FeedError && error.check === check && pattern.test(error.message), pattern.source);
}

test('the example feed is read as the command line reads it', () => {
    const feed = parseFeed(JSON.stringify(example));
    assert.equal(feed.product, 'Quorvel blink example');
    assert.equal(feed.expiresAt, Date.UTC(2036, 11, 31));
    assert.deepEqual(feed.releases.map((r) => [r.version, r.channel, r.invert, r.restoreBoot]), [['1.0', 'stable', false, false], ['1.1', 'beta', false, false]]);
    assert.equal(newestRelease(feed, 'stable').version, '1.0');
    assert.equal(newestRelease(feed, 'beta').version, '1.1');
    assert.deepEqual(releasesOn(feed, 'beta').map((r) => r.version), ['1.1', '1.0']);
    assert.equal(offersChannels(feed), true);
    assert.equal(offersChannels({...feed, releases: feed.releases.slice(0, 1)}), false);
});

test('a feed of another form is refused, naming the field', () => {
    const cases = [
        ['not JSON', '{', /the feed: not a JSON object/],
        ['a list', '[]', /the feed: not a JSON object/],
        ['format 2', JSON.stringify({...example, format_version: 2}), /"format_version" is not 1/],
        ['no product', JSON.stringify({...example, product: undefined}), /"product" is missing or not a string/],
        ['negative sequence', JSON.stringify({...example, sequence: -1}), /"sequence" is missing or not a whole number/],
        ['expiry not UTC', JSON.stringify({...example, expires: '2036-12-31T00:00:00+01:00'}), /"expires" .* is not a UTC time/],
        ['expiry on no day', JSON.stringify({...example, expires: '2036-02-30T00:00:00Z'}), /"expires" .* is not a UTC time/],
        ['next key not a key', JSON.stringify({...example, next_key: 'RWxyz'}), /"next_key" is not a minisign public key/],
        ['releases not a list', JSON.stringify({...example, releases: {}}), /"releases" is missing or not a list/],
        ['version with letters', withRelease({version: '1.a'}), /release 1: "version" '1\.a' is not numbers/],
        ['date not a day', withRelease({date: '2026-13-01'}), /release 1: "date" '2026-13-01' is not a day/],
        ['channel nightly', withRelease({channel: 'nightly'}), /"channel" 'nightly' is neither "stable" nor "beta"/],
        ['upper-case SHA-256', withRelease({sha256: release.sha256.toUpperCase()}), /"sha256" is not 64 lower-case/],
        ['size 0', withRelease({size: 0}), /"size" 0 is not between 1 and 67108864 bytes/],
        ['firmware outside', withRelease({firmware: '../blink.hex'}), /the firmware '\.\.\/blink\.hex' is not a path inside/],
        ['firmware elsewhere', withRelease({firmware: 'https://elsewhere.test/blink.hex'}), /is not a path inside/],
        ['firmware absolute', withRelease({firmware: '/blink.hex'}), /is not a path inside/],
        ['option not a flag', withRelease({options: {invert: 'yes'}}), /"options"\."invert" is not true or false/],
        ['version twice', JSON.stringify({...example, releases: [release, {...release, version: '1.0.0'}]}), /release 2: version 1\.0\.0 is listed twice/],
    ];
    for (const [name, text, pattern] of cases) refusedWith(FeedCheck.Format, pattern, () => parseFeed(text));
});

test('versions compare as numbers, a pre-release before its release', () => {
    const ordered = ['1.2-rc1', '1.2', '1.2.1', '1.9', '1.10', '2'];
    for (let i = 0; i + 1 < ordered.length; ++i) {
        assert.equal(compareVersions(ordered[i], ordered[i + 1]), -1, `${ordered[i]} < ${ordered[i + 1]}`);
        assert.equal(compareVersions(ordered[i + 1], ordered[i]), 1);
    }
    assert.equal(compareVersions('1.0', '1'), 0);
    assert.equal(parseUtcTime('2027-01-01T23:59:60Z'), null);
});

test('the sequence record: per product and key, only raised, refused when damaged or unavailable', () => {
    const id = Uint8Array.from([0x79, 0x91, 0xfd, 0x68, 0x3a, 0xb9, 0x46, 0x89]);
    const other = Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8]);
    const store = storage();
    const record = new SequenceRecord(store);
    assert.equal(record.seen('P', id), 0);
    record.record('P', id, 5);
    record.record('P', id, 3);
    assert.equal(record.seen('P', id), 5);
    assert.equal(record.seen('P', other), 0);
    assert.equal(record.seen('Q', id), 0);
    assert.deepEqual(JSON.parse(store.map.get(SequenceStorageKey)), {feeds: {'8946B93A68FD9179 P': 5}, format: 'quorvel-feed-sequences'});
    for (const items of [{[SequenceStorageKey]: '{'}, {[SequenceStorageKey]: '{"feeds": 3}'}, {[SequenceStorageKey]: '{"feeds": {"8946B93A68FD9179 P": "5"}}'}]) {
        refusedWith(FeedCheck.State, /record of feed sequence numbers cannot be used \(damaged\)/, () => new SequenceRecord(storage({items})).seen('P', id));
    }
    refusedWith(FeedCheck.State, /cannot be used \(The operation is insecure\.\)/, () => new SequenceRecord(storage({refuse: true})).seen('P', id));
});
