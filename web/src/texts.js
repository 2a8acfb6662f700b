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

    return {Texts, UsbTexts, ManifestTexts, SimulateTexts, PageTexts, tr};
}

// The English texts, as the tests and the default language have them.
export const English = textsFor(englishTr);
export const {Texts, UsbTexts, ManifestTexts, SimulateTexts, PageTexts} = English;
