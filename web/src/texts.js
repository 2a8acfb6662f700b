// What the page says. The result texts are the command line's own, from the image module
// (constants.texts).

export const Texts = Object.freeze({
    noWebSerial:
        'This browser cannot open serial ports: it has no Web Serial. Open this page in Chrome or ' +
        'Edge, version 89 or later, on a desktop computer (Windows, macOS, Linux or ChromeOS). ' +
        'Firefox and Safari do not offer Web Serial.',
    notSecure:
        'This page needs HTTPS: browsers offer serial ports (Web Serial) only to pages served ' +
        'over https:// or from http://localhost, and this one came over plain http://. Open it ' +
        'at an https:// address.',
    moduleFailed: (reason) => `The page could not load its HEX reader: ${reason}`,
    notConnected: 'No adapter connected.',
    connecting: 'Choose the adapter (an FTDI USB serial port) in the browser\u2019s list.',
    connected: (identity) => `Connected to the adapter${identity ? ` (${identity})` : ''}.`,
    cancelled:
        'No adapter was chosen. Press Connect and choose the adapter in the list; if it is not ' +
        'listed, plug it in and try again.',
    busy:
        'The adapter\u2019s port is in use by another program or browser tab. Close that program ' +
        'or tab, then press Connect again.',
    openFailed: (reason) => `Can't open the adapter. (${reason})`,
    unpluggedDuringUpload:
        'The adapter was unplugged during the upload, so the upload did not complete. Plug it in ' +
        'again, press Connect and upload again.',
    unplugged: 'The adapter was unplugged. Plug it in and press Connect.',
    disconnected: 'The adapter was let go. Press Connect to use it again.',
    chooseFile: 'Choose a HEX file before uploading.',
    readingFile: (name) => `Reading ${name}\u2026`,
    fileDuringUpload: (name, inUse) =>
        `${name} was not read: the upload in progress sends ${inUse || 'the file read before'}. ` +
        'Choose the file again once the upload is over.',
    fileUnreadable: (name, reason) => `${name}: can't read the file (${reason})`,
    stepSettle: 'Resetting the adapter\u2026',
    stepRestoreBoot: 'Sending the restore-boot command\u2026',
    stepReset: 'Waiting for the bootloader\u2026',
    stepBlocks: 'Uploading\u2026',
    progress: (sent, total) => `${sent} of ${total} bytes sent`,
    resend: (offset, attempt, wrong) =>
        `Block at 0x${offset.toString(16).toUpperCase().padStart(4, '0')} sent again ` +
        `(attempt ${attempt}, ${wrong ? 'wrong reply' : 'no reply in time'}).`,
    stopped:
        'Upload stopped; both lines were released. The firmware in the adapter is incomplete ' +
        'until an upload finishes.',
    stoppedBeforeBlocks: (restoreBootSent) =>
        'Upload stopped before any block was sent; both lines were released. ' +
        (restoreBootSent
            ? 'Only the restore-boot command was sent: the adapter now starts in its bootloader, ' +
              'and its firmware is otherwise unchanged.'
            : 'The firmware in the adapter was not changed.'),
    failed: (reason) => `The upload failed: ${reason}`,
    slow: (msPerBlock, floorMs) =>
        `This upload took ${msPerBlock.toFixed(1)} ms a block, where the link allows about ` +
        `${floorMs.toFixed(1)} ms: the adapter\u2019s USB chip holds each answer for its latency ` +
        'timer, which a web page cannot set (the system\u2019s default is 16 ms). Lower it in ' +
        'the system\u2019s settings for the port to upload faster (see \u201cFaster uploads\u201d below).',
});

// What the page and the install button say about the adapter's USB link (WebUSB).
export const UsbTexts = Object.freeze({
    neitherApi:
        'This browser can reach neither serial ports (Web Serial) nor USB devices (WebUSB). Use ' +
        'Chrome or Edge on Windows, macOS, Linux or ChromeOS, or Chrome on Android (the adapter ' +
        'through a USB OTG cable). Firefox and Safari offer neither.',
    connectingUsb: 'Choose the adapter (an FTDI USB device) in the browser\u2019s list.',
    claimFailed:
        'The adapter\u2019s USB chip is held by this computer\u2019s own serial driver, so the ' +
        'page cannot drive it directly over USB. Use Connect (Web Serial) instead and choose the ' +
        'adapter\u2019s serial port.',
    offerUsb:
        'If the adapter was not in the list, the page can drive its USB chip directly: press ' +
        'Connect over USB.',
});

// What the page and the install button say about a vendor's firmware manifest.
export const ManifestTexts = Object.freeze({
    theManifest: 'the firmware manifest',
    theFirmware: 'the firmware',
    notJson: (url, reason) => `The firmware manifest ${url} is not valid JSON (${reason}). Nothing was written.`,
    notObject: (url) => `The firmware manifest ${url} is not a JSON object. Nothing was written.`,
    missing: (url, key) => `The firmware manifest ${url} lacks "${key}". Nothing was written.`,
    noManifestAttribute:
        'This install button names no firmware manifest: its tag needs a manifest attribute with ' +
        'the manifest\u2019s URL, as in <quorvel-install manifest="firmware.json">. Nothing was written.',
    wrongType: (url, key, type) => `The firmware manifest ${url}: "${key}" must be a non-empty ${type}. Nothing was written.`,
    badSha256: (url) => `The firmware manifest ${url}: "sha256" must be 64 hexadecimal digits. Nothing was written.`,
    badFirmwareUrl: (url, firmware) => `The firmware manifest ${url}: "firmware" (${firmware}) is not a URL. Nothing was written.`,
    fetchFailed: (what, url) => `Can't fetch ${what} ${url}: the server could not be reached. Nothing was written.`,
    fetchFailedCors: (what, url) =>
        `Can't fetch ${what} ${url}. It is on another site, so the likely cause is CORS: that ` +
        'server must answer with an Access-Control-Allow-Origin header that admits this page ' +
        '(or the server could not be reached). Nothing was written.',
    httpError: (what, url, status) => `Can't fetch ${what} ${url}: the server answered ${status}. Nothing was written.`,
    // The HEX reader's refusal of the firmware ("FILE:LINE: reason", without a full stop).
    hexRefused: (reason) => `${reason}${/[.!?]$/.test(reason) ? '' : '.'} Nothing was written.`,
    shaMismatch: (url, expected, found) =>
        `The firmware ${url} is not the one the manifest names: its SHA-256 is ${found}, the ` +
        `manifest says ${expected}. Nothing was written.`,
    loading: 'Fetching the firmware\u2026',
    ready: (name, version) => `${name} ${version}`,
    written: (name, version) => `${name} ${version} written.`,
    install: 'Install',
    installing: 'Installing\u2026',
});

// What the page and the install button say in simulate mode (the page's ?simulate, the element's
// simulate attribute), where the simulated adapter's chip model, played in the browser, stands in
// for the adapter.
export const SimulateTexts = Object.freeze({
    identity: 'Simulated adapter',
    page:
        'Simulated adapter: this page runs in simulate mode (?simulate). Connect and Upload drive a ' +
        'Quorvel adapter that the page plays itself with the simulated adapter\u2019s chip model; ' +
        'no real adapter is used and nothing is written to one. Open the page without ?simulate ' +
        'to write a real adapter.',
    element:
        'Simulated adapter: Install writes the firmware into an adapter played in this browser, ' +
        'not into a real one.',
});

// What the page and the install button say about a signed firmware feed (docs/firmware-feed.md):
// each refusal names its check ("signature", "expiry", ...) as the command line does, then what
// was found and what to do.
export const FeedTexts = Object.freeze({
    theFeed: 'the firmware feed',
    theSignature: 'the feed\u2019s signature',
    theFirmware: 'the firmware',
    refused: (check, reason, remedy) => `Feed refused, nothing was written: ${check} check failed: ${reason}${remedy ? `; ${remedy}` : ''}.`,
    // The checks' findings and remedies.
    badKey: (key) => `the pinned key "${key}" is not a minisign public key ("RW...")`,
    badKeyRemedy: 'give the feed maker\u2019s public key (its RW... line) in the key attribute or ?key=',
    fetchFailed: (what, url) => `can\u2019t fetch ${what} ${url} (the server could not be reached, or it is on another site that does not admit this page through CORS)`,
    httpError: (what, url, status) => `can\u2019t fetch ${what} ${url}: the server answered ${status}`,
    redirected: (what, url, to) => `${what} ${url} was redirected to another site, ${to}`,
    fetchRemedy: 'check the feed\u2019s address and try again later; report a feed that keeps failing to its maker',
    tooLarge: (what, url, limit) => `${what} ${url} holds more than ${limit} bytes`,
    feedTooLarge: (limit) => `the feed holds more than ${limit} bytes`,
    tooLargeRemedy: 'a feed lists releases, never firmware: check the feed\u2019s address',
    signatureRemedyOtherKey: 'use the public key of the feed\u2019s maker, or ask them to sign with the key you pinned',
    signatureRemedyMissing: 'the feed is not signed, or its signature file is damaged: ask the feed\u2019s maker to sign it again',
    signatureRemedyChanged: 'the feed is not the one its maker signed: fetch it again from its maker, and report a feed that keeps failing',
    signatureRemedyPrehashed: 'ask the feed\u2019s maker to sign it for the web too, with minisign -S -l (docs/firmware-feed.md)',
    signatureRemedyNoEd25519: 'open the page over HTTPS in Chromium or Chrome 113 or later',
    formatRemedy: 'the feed was signed but is not a firmware feed of format version 1 (docs/firmware-feed.md); ask its maker for a corrected feed',
    expired: (product, expires) => `the feed of ${product} expired at ${expires}`,
    expiredRemedy: 'the maker must publish a newer feed (a higher sequence number, a later expiry); check the computer\u2019s clock too',
    replayed: (sequence, seen, product, keyId) => `the feed\u2019s sequence number is ${sequence}, lower than ${seen}, the last one taken in this browser for ${product} and key ${keyId}`,
    replayedRemedy: 'an older feed is being served again (a replay, or a stale mirror): fetch the current feed from its maker',
    stateUnreadable: (reason) => `this browser\u2019s record of feed sequence numbers cannot be used (${reason})`,
    stateRemedy: 'allow this site to store data (localStorage), or clear the site\u2019s data to forget the feeds seen',
    noRelease: (product, channel) => `the feed of ${product} has no release on channel ${channel}`,
    noReleaseRemedy: 'choose another channel, or ask the feed\u2019s maker',
    firmwareSize: (firmware, found, version, size) => `${firmware} holds ${found} bytes, its release ${version} names ${size}`,
    firmwareTooLarge: (firmware, version, size) => `${firmware} holds more bytes than its release ${version} names, ${size}`,
    firmwareSha: (firmware, found, version, sha) => `${firmware} has SHA-256 ${found}, its release ${version} names ${sha}`,
    firmwareRemedy: 'the firmware on the server is not the one the feed\u2019s maker signed; report it to the feed\u2019s maker',
    // What the signature check found (minisign.js).
    noSignature: (url) => `the feed has no signature: ${url} is not there`,
    sigEmpty: 'the signature is empty',
    sigNotWhole: (found) =>
        'the signature is not a whole minisign signature (expected 4 lines: untrusted comment, ' +
        `signature, trusted comment, global signature; found ${found})`,
    sigLine: (which, bytes) => `the signature\u2019s ${which} line is not base64 of ${bytes} bytes (cut short or damaged)`,
    sigComment: (bytes) => `the trusted comment is longer than ${bytes} bytes`,
    sigAlgorithm: 'the signature\u2019s algorithm is neither "ED" nor "Ed"',
    sigOtherKey: (signedBy, pinned) => `signed by key ${signedBy}, not by the pinned key ${pinned}`,
    sigNoEd25519: 'this browser cannot check Ed25519 signatures (WebCrypto without Ed25519, or a page not served over HTTPS)',
    sigPrehashed: (keyId) => `the signature of key ${keyId} is prehashed ("ED", over the file\u2019s BLAKE2b-512), which a browser cannot check`,
    sigInvalid: (keyId) => `the signature of key ${keyId} does not hold for these bytes: the file was changed after signing, or the signature is forged`,
    sigCommentForged: 'the trusted comment was changed after signing (the global signature does not hold)',
    // The releases' list.
    loading: 'Fetching and checking the firmware feed\u2026',
    product: (product, keyId) => `${product}: releases signed by key ${keyId}`,
    channel: 'Channel',
    channelStable: 'stable',
    channelBeta: 'beta (and stable)',
    release: 'Release',
    releaseLine: (name, version, date, channel) => `${name} ${version} (${date}, ${channel})`,
    newest: (line) => `${line}, newest`,
    verified: (ms) => `Feed verified in ${ms.toFixed(1)} ms.`,
    fetchingFirmware: (name, version) => `Fetching ${name} ${version}\u2026`,
});
