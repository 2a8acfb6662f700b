// What the page and the install button say. Every text goes through `tr`, which gives it in the
// chosen language: `tr(english, ...values)` with %1..%9 for the values, as the program's other
// fronts write them. The English text is the key into the catalog (po/web.pot is extracted from
// the `tr` calls in this file) and the text shown when a language lacks it. The result texts are
// the command line's own, from the image module (constants.texts), looked up by their English.

// Replaces %1..%9 in `text` by `values`, in order of the numbers (a translation may reorder them).
export function fillIn(text, values) {
    return text.replace(/%([1-9])/g, (whole, digit) => {
        const index = Number(digit) - 1;
        return index < values.length ? String(values[index]) : whole;
    });
}

// The English `tr`: no catalog, the texts as written.
export const englishTr = (english, ...values) => fillIn(english, values);

// A block's offset as the page writes it: four upper-case hexadecimal digits.
const hex4 = (offset) => offset.toString(16).toUpperCase().padStart(4, '0');

// Every text, through `tr` (a catalog's lookup, see language.js); `trText` translates a message
// the image module put together in English (language.js's composeTranslator).
export function textsFor(tr, trText = (english) => english) {
    // What the page says.
    const Texts = Object.freeze({
        noWebSerial: tr(
            'This browser cannot open serial ports: it has no Web Serial. Open this page in Chrome or ' +
                'Edge, version 89 or later, on a desktop computer (Windows, macOS, Linux or ChromeOS). ' +
                'Firefox and Safari do not offer Web Serial.'),
        notSecure: tr(
            'This page needs HTTPS: browsers offer serial ports (Web Serial) only to pages served ' +
                'over https:// or from http://localhost, and this one came over plain http://. Open it ' +
                'at an https:// address.'),
        moduleFailed: (reason) => tr('The page could not load its HEX reader: %1', reason),
        notConnected: tr('No adapter connected.'),
        connecting: tr('Choose the adapter (an FTDI USB serial port) in the browser\u2019s list.'),
        connected: (identity) => (identity ? tr('Connected to the adapter (%1).', identity) : tr('Connected to the adapter.')),
        cancelled: tr(
            'No adapter was chosen. Press Connect and choose the adapter in the list; if it is not ' +
                'listed, plug it in and try again.'),
        busy: tr(
            'The adapter\u2019s port is in use by another program or browser tab. Close that program ' +
                'or tab, then press Connect again.'),
        openFailed: (reason) => tr("Can't open the adapter. (%1)", reason),
        unpluggedDuringUpload: tr(
            'The adapter was unplugged during the upload, so the upload did not complete. Plug it in ' +
                'again, press Connect and upload again.'),
        unplugged: tr('The adapter was unplugged. Plug it in and press Connect.'),
        disconnected: tr('The adapter was let go. Press Connect to use it again.'),
        chooseFile: tr('Choose a HEX file before uploading.'),
        readingFile: (name) => tr('Reading %1\u2026', name),
        fileDuringUpload: (name, inUse) =>
            (inUse
                ? tr('%1 was not read: the upload in progress sends %2. Choose the file again once the upload is over.', name, inUse)
                : tr('%1 was not read: the upload in progress sends the file read before. Choose the file again once the upload is over.', name)),
        fileUnreadable: (name, reason) => tr("%1: can't read the file (%2)", name, reason),
        stepSettle: tr('Resetting the adapter\u2026'),
        stepRestoreBoot: tr('Sending the restore-boot command\u2026'),
        stepReset: tr('Waiting for the bootloader\u2026'),
        stepBlocks: tr('Uploading\u2026'),
        progress: (sent, total) => tr('%1 of %2 bytes sent', sent, total),
        resend: (offset, attempt, wrong) =>
            (wrong
                ? tr('Block at 0x%1 sent again (attempt %2, wrong reply).', hex4(offset), attempt)
                : tr('Block at 0x%1 sent again (attempt %2, no reply in time).', hex4(offset), attempt)),
        stopped: tr(
            'Upload stopped; both lines were released. The firmware in the adapter is incomplete ' +
                'until an upload finishes.'),
        stoppedBeforeBlocks: (restoreBootSent) =>
            (restoreBootSent
                ? tr('Upload stopped before any block was sent; both lines were released. Only the ' +
                     'restore-boot command was sent: the adapter now starts in its bootloader, and its ' +
                     'firmware is otherwise unchanged.')
                : tr('Upload stopped before any block was sent; both lines were released. The firmware ' +
                     'in the adapter was not changed.')),
        failed: (reason) => tr('The upload failed: %1', reason),
        slow: (msPerBlock, floorMs) =>
            tr('This upload took %1 ms a block, where the link allows about %2 ms: the adapter\u2019s ' +
                   'USB chip holds each answer for its latency timer, which a web page cannot set (the ' +
                   'system\u2019s default is 16 ms). Lower it in the system\u2019s settings for the port ' +
                   'to upload faster (see \u201cFaster uploads\u201d below).',
               msPerBlock.toFixed(1), floorMs.toFixed(1)),
        // A result text of the image module (the command line's own), or a message it put
        // together (the HEX reader's summary or refusal), by its English.
        result: (english) => trText(english),
        // A HEX file's summary line: the file's name, then the reader's summary.
        summaryLine: (name, summary) => `${name}: ${trText(summary)}`,
    });

    // What the page and the install button say about the adapter's USB link (WebUSB).
    const UsbTexts = Object.freeze({
        neitherApi: tr(
            'This browser can reach neither serial ports (Web Serial) nor USB devices (WebUSB). Use ' +
                'Chrome or Edge on Windows, macOS, Linux or ChromeOS, or Chrome on Android (the adapter ' +
                'through a USB OTG cable). Firefox and Safari offer neither.'),
        connectingUsb: tr('Choose the adapter (an FTDI USB device) in the browser\u2019s list.'),
        claimFailed: tr(
            'The adapter\u2019s USB chip is held by this computer\u2019s own serial driver, so the ' +
                'page cannot drive it directly over USB. Use Connect (Web Serial) instead and choose the ' +
                'adapter\u2019s serial port.'),
        offerUsb: tr(
            'If the adapter was not in the list, the page can drive its USB chip directly: press ' +
                'Connect over USB.'),
    });

    // What the page and the install button say about a vendor's firmware manifest.
    const ManifestTexts = Object.freeze({
        notJson: (url, reason) => tr('The firmware manifest %1 is not valid JSON (%2). Nothing was written.', url, reason),
        notObject: (url) => tr('The firmware manifest %1 is not a JSON object. Nothing was written.', url),
        missing: (url, key) => tr('The firmware manifest %1 lacks "%2". Nothing was written.', url, key),
        noManifestAttribute: tr(
            'This install button names no firmware manifest: its tag needs a manifest attribute with ' +
                'the manifest\u2019s URL, as in <quorvel-install manifest="firmware.json">. Nothing was written.'),
        wrongType: (url, key, type) => tr('The firmware manifest %1: "%2" must be a non-empty %3. Nothing was written.', url, key, type),
        badSha256: (url) => tr('The firmware manifest %1: "sha256" must be 64 hexadecimal digits. Nothing was written.', url),
        badFirmwareUrl: (url, firmware) => tr('The firmware manifest %1: "firmware" (%2) is not a URL. Nothing was written.', url, firmware),
        // `what`: 'manifest' or 'firmware', the file that could not be fetched.
        fetchFailed: (what, url) =>
            (what === 'manifest'
                ? tr("Can't fetch the firmware manifest %1: the server could not be reached. Nothing was written.", url)
                : tr("Can't fetch the firmware %1: the server could not be reached. Nothing was written.", url)),
        fetchFailedCors: (what, url) =>
            (what === 'manifest'
                ? tr("Can't fetch the firmware manifest %1. It is on another site, so the likely cause is CORS: " +
                         'that server must answer with an Access-Control-Allow-Origin header that admits this ' +
                         'page (or the server could not be reached). Nothing was written.',
                     url)
                : tr("Can't fetch the firmware %1. It is on another site, so the likely cause is CORS: that " +
                         'server must answer with an Access-Control-Allow-Origin header that admits this page ' +
                         '(or the server could not be reached). Nothing was written.',
                     url)),
        httpError: (what, url, status) =>
            (what === 'manifest'
                ? tr("Can't fetch the firmware manifest %1: the server answered %2. Nothing was written.", url, status)
                : tr("Can't fetch the firmware %1: the server answered %2. Nothing was written.", url, status)),
        // The HEX reader's refusal of the firmware ("FILE:LINE: reason", without a full stop).
        hexRefused: (reason) =>
            (/[.!?]$/.test(reason) ? tr('%1 Nothing was written.', reason) : tr('%1. Nothing was written.', reason)),
        shaMismatch: (url, expected, found) =>
            tr('The firmware %1 is not the one the manifest names: its SHA-256 is %2, the ' +
                   'manifest says %3. Nothing was written.',
               url, found, expected),
        loading: tr('Fetching the firmware\u2026'),
        // TRANSLATORS: the firmware's name and version, as the vendor's manifest gives them.
        ready: (name, version) => tr('%1 %2', name, version),
        written: (name, version) => tr('%1 %2 written.', name, version),
        install: tr('Install'),
        installing: tr('Installing\u2026'),
    });

    // What the page and the install button say in simulate mode (the page's ?simulate, the
    // element's simulate attribute), where the simulated adapter's chip model, played in the
    // browser, stands in for the adapter.
    const SimulateTexts = Object.freeze({
        identity: tr('Simulated adapter'),
        page: tr(
            'Simulated adapter: this page runs in simulate mode (?simulate). Connect and Upload drive a ' +
                'Quorvel adapter that the page plays itself with the simulated adapter\u2019s chip model; ' +
                'no real adapter is used and nothing is written to one. Open the page without ?simulate ' +
                'to write a real adapter.'),
        element: tr(
            'Simulated adapter: Install writes the firmware into an adapter played in this browser, ' +
                'not into a real one.'),
    });

    // The controls and fixed texts of the page (index.html holds the same English for the first
    // paint) and of the install button, by the key the markup names them with (data-text).
    const PageTexts = Object.freeze({
        title: tr('Quorvel loader'),
        lead: tr('Writes new firmware into a Quorvel USB adapter, straight from this browser.'),
        language: tr('Language'),
        adapterHeading: tr('1. Adapter'),
        connect: tr('Connect'),
        connectUsb: tr('Connect over USB'),
        disconnect: tr('Disconnect'),
        firmwareHeading: tr('2. Firmware'),
        hexFile: tr('HEX file'),
        dropHint: tr('or drop the HEX file anywhere on this box'),
        uploadHeading: tr('3. Upload'),
        invert: tr('Invert DTR RTS'),
        restoreBoot: tr('Restore boot'),
        upload: tr('Upload'),
        stop: tr('Stop'),
        bytesSent: tr('Bytes sent'),
        resends: tr('Blocks sent again'),
        options: tr('Options'),
        fasterSummary: tr('Faster uploads: the latency timer'),
        fasterText: tr(
            "The adapter's USB chip holds what the adapter answers for up to its latency timer, " +
                '16\u00a0ms unless the system was told otherwise. A web page cannot change it, so every ' +
                'block of the upload waits that long for its answer. Lowering it to 2\u00a0ms makes the ' +
                'upload about three times faster:'),
        fasterWindows: tr(
            "%1 Device Manager, Ports (COM & LPT), the adapter's port, Properties, Port Settings, " +
                'Advanced: Latency Timer (msec) = 2. Then connect again.'),
        fasterLinux: tr("%1 %2 (the adapter's ttyUSB name), after each time it is plugged in."),
        fasterMac: tr("%1 the system's own driver offers no setting for it; the upload works, only slower."),
        windows: tr('Windows:'),
        linux: tr('Linux:'),
        macos: tr('macOS:'),
    });


    // What the page and the install button say about a signed firmware feed
    // (docs/firmware-feed.md): each refusal names its check ("signature", "expiry", ...) as the
    // command line does, then what was found and what to do. `what`, where a file is named: 'feed',
    // 'signature' or 'firmware'.
    const byFile = (what, feed, signature, firmware) => (what === 'feed' ? feed : what === 'signature' ? signature : firmware);
    const FeedTexts = Object.freeze({
        refused: (check, reason, remedy) =>
            (remedy
                ? tr('Feed refused, nothing was written: %1 check failed: %2; %3.', check, reason, remedy)
                : tr('Feed refused, nothing was written: %1 check failed: %2.', check, reason)),
        // The checks' findings and remedies.
        badKey: (key) => tr('the pinned key "%1" is not a minisign public key ("RW...")', key),
        badKeyRemedy: tr('give the feed maker\u2019s public key (its RW... line) in the key attribute or ?key='),
        fetchFailed: (what, url) =>
            byFile(what,
                   tr('can\u2019t fetch the firmware feed %1 (the server could not be reached, or it is on another ' +
                          'site that does not admit this page through CORS)', url),
                   tr('can\u2019t fetch the feed\u2019s signature %1 (the server could not be reached, or it is on ' +
                          'another site that does not admit this page through CORS)', url),
                   tr('can\u2019t fetch the firmware %1 (the server could not be reached, or it is on another ' +
                          'site that does not admit this page through CORS)', url)),
        httpError: (what, url, status) =>
            byFile(what,
                   tr('can\u2019t fetch the firmware feed %1: the server answered %2', url, status),
                   tr('can\u2019t fetch the feed\u2019s signature %1: the server answered %2', url, status),
                   tr('can\u2019t fetch the firmware %1: the server answered %2', url, status)),
        redirected: (what, url, to) =>
            byFile(what,
                   tr('the firmware feed %1 was redirected to another site, %2', url, to),
                   tr('the feed\u2019s signature %1 was redirected to another site, %2', url, to),
                   tr('the firmware %1 was redirected to another site, %2', url, to)),
        fetchRemedy: tr('check the feed\u2019s address and try again later; report a feed that keeps failing to its maker'),
        tooLarge: (what, url, limit) =>
            byFile(what,
                   tr('the firmware feed %1 holds more than %2 bytes', url, limit),
                   tr('the feed\u2019s signature %1 holds more than %2 bytes', url, limit),
                   tr('the firmware %1 holds more than %2 bytes', url, limit)),
        feedTooLarge: (limit) => tr('the feed holds more than %1 bytes', limit),
        tooLargeRemedy: tr('a feed lists releases, never firmware: check the feed\u2019s address'),
        signatureRemedyOtherKey: tr('use the public key of the feed\u2019s maker, or ask them to sign with the key you pinned'),
        signatureRemedyMissing: tr('the feed is not signed, or its signature file is damaged: ask the feed\u2019s maker to sign it again'),
        signatureRemedyChanged: tr('the feed is not the one its maker signed: fetch it again from its maker, and report a feed that keeps failing'),
        signatureRemedyPrehashed: tr('ask the feed\u2019s maker to sign it for the web too, with minisign -S -l (docs/firmware-feed.md)'),
        signatureRemedyNoEd25519: tr('open the page over HTTPS in Chromium or Chrome 113 or later'),
        formatRemedy: tr(
            'the feed was signed but is not a firmware feed of format version 1 (docs/firmware-feed.md); ask its ' +
                'maker for a corrected feed'),
        expired: (product, expires) => tr('the feed of %1 expired at %2', product, expires),
        expiredRemedy: tr(
            'the maker must publish a newer feed (a higher sequence number, a later expiry); check the ' +
                'computer\u2019s clock too'),
        replayed: (sequence, seen, product, keyId) =>
            tr('the feed\u2019s sequence number is %1, lower than %2, the last one taken in this browser for %3 and key %4',
               sequence, seen, product, keyId),
        replayedRemedy: tr('an older feed is being served again (a replay, or a stale mirror): fetch the current feed from its maker'),
        stateUnreadable: (reason) => tr('this browser\u2019s record of feed sequence numbers cannot be used (%1)', reason),
        stateDamaged: tr('this browser\u2019s record of feed sequence numbers cannot be used (damaged)'),
        stateRemedy: tr('allow this site to store data (localStorage), or clear the site\u2019s data to forget the feeds seen'),
        noRelease: (product, channel) => tr('the feed of %1 has no release on channel %2', product, channel),
        noReleaseRemedy: tr('choose another channel, or ask the feed\u2019s maker'),
        firmwareSize: (firmware, found, version, size) => tr('%1 holds %2 bytes, its release %3 names %4', firmware, found, version, size),
        firmwareTooLarge: (firmware, version, size) => tr('%1 holds more bytes than its release %2 names, %3', firmware, version, size),
        firmwareSha: (firmware, found, version, sha) => tr('%1 has SHA-256 %2, its release %3 names %4', firmware, found, version, sha),
        firmwareRemedy: tr('the firmware on the server is not the one the feed\u2019s maker signed; report it to the feed\u2019s maker'),
        // What the signature check found (minisign.js).
        noSignature: (url) => tr('the feed has no signature: %1 is not there', url),
        sigEmpty: tr('the signature is empty'),
        sigNotWhole: (found) =>
            tr('the signature is not a whole minisign signature (expected 4 lines: untrusted comment, ' +
                   'signature, trusted comment, global signature; found %1)',
               found),
        // `which`: 'second' or 'fourth', the line of the signature file.
        sigLine: (which, bytes) =>
            (which === 'second'
                ? tr('the signature\u2019s second line is not base64 of %1 bytes (cut short or damaged)', bytes)
                : tr('the signature\u2019s fourth line is not base64 of %1 bytes (cut short or damaged)', bytes)),
        sigComment: (bytes) => tr('the trusted comment is longer than %1 bytes', bytes),
        sigAlgorithm: tr('the signature\u2019s algorithm is neither "ED" nor "Ed"'),
        sigOtherKey: (signedBy, pinned) => tr('signed by key %1, not by the pinned key %2', signedBy, pinned),
        sigNoEd25519: tr('this browser cannot check Ed25519 signatures (WebCrypto without Ed25519, or a page not served over HTTPS)'),
        sigPrehashed: (keyId) =>
            tr('the signature of key %1 is prehashed ("ED", over the file\u2019s BLAKE2b-512), which a browser cannot check', keyId),
        sigInvalid: (keyId) =>
            tr('the signature of key %1 does not hold for these bytes: the file was changed after signing, or the signature is forged', keyId),
        sigCommentForged: tr('the trusted comment was changed after signing (the global signature does not hold)'),
        // The releases' list.
        loading: tr('Fetching and checking the firmware feed\u2026'),
        product: (product, keyId) => tr('%1: releases signed by key %2', product, keyId),
        channel: tr('Channel'),
        channelStable: tr('stable'),
        channelBeta: tr('beta (and stable)'),
        release: tr('Release'),
        // A release in the list: its name, version, date and channel ('stable' or 'beta').
        releaseLine: (name, version, date, channel) =>
            (channel === 'beta'
                ? tr('%1 %2 (%3, beta)', name, version, date)
                : tr('%1 %2 (%3, stable)', name, version, date)),
        // TRANSLATORS: a release in the list (name, version, date, channel), marked as the newest.
        newest: (line) => tr('%1, newest', line),
        verified: (ms) => tr('Feed verified in %1 ms.', ms.toFixed(1)),
        fetchingFirmware: (name, version) => tr('Fetching %1 %2\u2026', name, version),
    });

    return {Texts, UsbTexts, ManifestTexts, SimulateTexts, PageTexts, FeedTexts, tr};
}

// The English texts, as the tests and the default language have them.
export const English = textsFor(englishTr);
export const {Texts, UsbTexts, ManifestTexts, SimulateTexts, PageTexts, FeedTexts} = English;
