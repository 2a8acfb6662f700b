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
