// The page: connecting the adapter (Web Serial, or its FTDI chip over WebUSB), choosing the HEX
// file or taking a vendor's manifest (?manifest=URL), the upload with its progress and result,
// and the messages for each way it can go wrong. With ?key=RW... too, ?manifest= names a maker's
// signed firmware feed: the page takes it only when every check holds (feed.js), lists its
// releases, and reads the chosen one's firmware once its size and SHA-256 are the feed's. With
// ?simulate in its address the page plays the adapter itself (the simulated adapter's chip model),
// in any browser, and says so at the top.
// It speaks the person's language (navigator.languages, or the one chosen in its menu and kept).
import {Route, connectAdapter, linkErrorText, linkIdentity, preferredRoute, usbAlsoOffered} from './adapter.js';
import {loadImageModule} from './image_module.js';
import {FeedCheck, FeedError, firmwareUrl, loadFeed, loadFirmware, pinnedKey} from './feed.js';
import {FeedChooser} from './feed_view.js';
import {ManifestError, firmwareFileName, loadManifest} from './manifest.js';
import {LinkError, LinkFault} from './serial_link.js';
import {StoredLanguageKey, availableLanguages, chooseCatalogs, languageName, loadTexts} from './language.js';
import {English} from './texts.js';
import {Outcome, runUpload, slowBlocks} from './upload.js';

const $ = (id) => document.getElementById(id);
const ui = {
    language: $('language'),
    support: $('support'),
    simulated: $('simulated'),
    connect: $('connect'),
    connectUsb: $('connect-usb'),
    disconnect: $('disconnect'),
    identity: $('port-identity'),
    file: $('hex-file'),
    dropZone: $('drop-zone'),
    summary: $('file-summary'),
    invert: $('invert'),
    restoreBoot: $('restore-boot'),
    upload: $('upload'),
    stop: $('stop'),
    progress: $('progress'),
    progressText: $('progress-text'),
    status: $('status'),
    note: $('note'),
    resends: $('resends'),
};

const state = {
    module: null,
    link: null,
    connecting: false, // the chooser is open or the link opening
    reading: false, // a file is being read
    image: null, // {file, name, ok}: the file read last (no file for a manifest's firmware)
    manifest: null, // the vendor's manifest named by ?manifest=, once its firmware was read
    feedChooser: null, // the releases of the signed feed named by ?manifest= and ?key=
    releaseChoice: 0, // counts the releases chosen: only the latest one's firmware is taken
    uploading: null, // the AbortController of the running upload
};

// Simulate mode (?simulate): Connect opens the simulated adapter in place of a port.
const simulate = new URLSearchParams(location.search).has('simulate');

// The texts in the page's language (language.js), English until the catalog is loaded.
let T = English;
// What each element of the page says, as a function of the texts, to say it again in another
// language; a plain string (the HEX reader's words) stays as it is.
const shown = new Map();

function show(element, make) {
    shown.set(element, make);
    element.textContent = typeof make === 'function' ? make(T) : make;
}

// The status, the page's live region: every step and the result are announced from it.
function say(make, kind = '') {
    show(ui.status, make);
    ui.status.className = `status ${kind}`.trim();
}

function refresh() {
    const busy = state.uploading !== null;
    const canConnect = simulate || (preferredRoute() !== Route.None && window.isSecureContext);
    // One link at a time, on either route: Connect waits until the one in use is let go.
    const linkInUse = state.connecting || state.link !== null;
    ui.connect.disabled = busy || !canConnect || linkInUse;
    ui.connectUsb.disabled = busy || linkInUse;
    ui.disconnect.disabled = busy || !state.link;
    ui.file.disabled = busy || !state.module;
    ui.invert.disabled = busy;
    ui.restoreBoot.disabled = busy;
    ui.upload.disabled = busy || state.reading || !state.link || !state.image?.ok;
    state.feedChooser?.setDisabled(busy);
    ui.stop.disabled = !busy;
}

function showProgress(sent) {
    const total = state.module.constants.uploadSize;
    ui.progress.max = total;
    ui.progress.value = sent;
    show(ui.progressText, (t) => t.Texts.progress(sent, total));
}

// ---- the adapter

async function connect(route = simulate ? Route.Simulated : preferredRoute()) {
    if (state.connecting || state.link || state.uploading) return;
    state.connecting = true;
    refresh();
    try {
        await openLink(route);
    } finally {
        state.connecting = false;
        refresh();
    }
}

async function openLink(route) {
    ui.connectUsb.hidden = true;
    say((t) => (route === Route.Usb ? t.UsbTexts.connectingUsb : t.Texts.connecting));
    let link;
    try {
        link = await connectAdapter(state.module.constants, route, T);
    } catch (error) {
        // The chooser showed no adapter: on a desktop with WebUSB too, offer the chip directly.
        const offer = error instanceof LinkError && error.fault === LinkFault.Cancelled && route === Route.Serial && usbAlsoOffered();
        say((t) => (offer ? `${linkErrorText(error, t)} ${t.UsbTexts.offerUsb}` : linkErrorText(error, t)), 'error');
        ui.connectUsb.hidden = !offer;
        return;
    }
    link.onLost = (failure) => lost(link, failure);
    state.link = link;
    const identity = (t) => (route === Route.Simulated ? t.SimulateTexts.identity : linkIdentity(link));
    show(ui.identity, (t) => t.Texts.connected(identity(t)));
    say((t) => t.Texts.connected(identity(t)));
    refresh();
}

// The adapter went away: during an upload the upload reports it; otherwise say it here.
async function lost(link, failure) {
    if (state.link !== link) return;
    state.link = null;
    show(ui.identity, (t) => t.Texts.notConnected);
    if (state.uploading) state.uploading.abort(failure);
    else say((t) => t.Texts.unplugged, 'error');
    await link.close();
    refresh();
}

async function disconnect() {
    const link = state.link;
    if (!link) return;
    state.link = null;
    await link.release();
    await link.close();
    show(ui.identity, (t) => t.Texts.notConnected);
    say((t) => t.Texts.disconnected);
    refresh();
}

// ---- the HEX file

async function readFile(file) {
    if (!file || !state.module) return;
    // The upload sends the file it was started with: another one waits until it is over.
    if (state.uploading || state.reading) {
        showFileInUse();
        const inUse = state.image?.name ?? '';
        say((t) => t.Texts.fileDuringUpload(file.name, inUse), 'error');
        return;
    }
    say((t) => t.Texts.readingFile(file.name));
    state.reading = true;
    refresh();
    let bytes;
    try {
        bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
        state.reading = false;
        state.image = null;
        show(ui.summary, (t) => t.Texts.fileUnreadable(file.name, error.message));
        ui.summary.className = 'summary error';
        say('');
        refresh();
        return;
    }
    state.reading = false;
    const result = state.module.readHex(bytes, file.name);
    state.image = {file, name: file.name, ok: result.ok};
    state.manifest = null;
    if (result.ok) {
        show(ui.summary, (t) => t.Texts.summaryLine(file.name, result.summary));
        ui.summary.className = 'summary';
    } else {
        show(ui.summary, (t) => t.Texts.result(result.error));
        ui.summary.className = 'summary error';
    }
    say('');
    refresh();
}

// The file field names the file read last again, after a pick that was refused.
function showFileInUse() {
    const files = new DataTransfer();
    if (state.image?.file) files.items.add(state.image.file);
    ui.file.files = files.files;
}

// ---- a vendor's manifest (?manifest=URL): its firmware in place of a file

async function takeManifest(url) {
    show(ui.summary, (t) => t.ManifestTexts.loading);
    let manifest;
    try {
        manifest = await loadManifest(url, T);
    } catch (error) {
        show(ui.summary, error instanceof ManifestError ? error.message : String(error));
        ui.summary.className = 'summary error';
        return;
    }
    const name = firmwareFileName(manifest);
    const result = state.module.readHex(manifest.hex, name);
    state.image = {name, ok: result.ok};
    if (!result.ok) {
        show(ui.summary, (t) => t.Texts.result(result.error));
        ui.summary.className = 'summary error';
        return;
    }
    state.manifest = {name, title: manifest.name, version: manifest.version};
    show(ui.summary, (t) => `${t.ManifestTexts.ready(manifest.name, manifest.version)}: ${t.Texts.summaryLine(name, result.summary)}`);
    ui.summary.className = 'summary';
    if (manifest.invert !== undefined) ui.invert.checked = manifest.invert;
    if (manifest.restoreBoot !== undefined) ui.restoreBoot.checked = manifest.restoreBoot;
}

// ---- a maker's signed feed (?manifest=URL&key=RW...): its releases in place of a file

// A refusal in the file summary (a live region, so it is announced).
function summaryError(make) {
    show(ui.summary, make);
    ui.summary.className = 'summary error';
}

async function takeFeed(url, key) {
    show(ui.summary, (t) => t.FeedTexts.loading);
    let loaded;
    try {
        loaded = await loadFeed(new URL(url, document.baseURI).href, pinnedKey(key, T), {texts: T});
    } catch (error) {
        summaryError(error instanceof FeedError ? error.message : String(error));
        return;
    }
    document.body.dataset.verifyMs = loaded.ms.toFixed(2);
    // The chooser takes the newest release at once: the page is ready once its firmware is read.
    let first = null;
    state.feedChooser = new FeedChooser(document, loaded, (release) => {
        const taking = takeRelease(loaded, release);
        first ??= taking;
    }, T);
    state.feedChooser.root.id = 'feed';
    ui.summary.before(state.feedChooser.root);
    await first;
}

// The chosen release's firmware, fetched, checked against the feed and read, as a file would be.
async function takeRelease(loaded, release) {
    const choice = ++state.releaseChoice;
    state.image = null;
    state.manifest = null;
    if (!release) {
        const channel = state.feedChooser?.channel.select.value ?? 'stable';
        summaryError((t) => new FeedError(FeedCheck.Release, t.FeedTexts.noRelease(loaded.feed.product, channel), t.FeedTexts.noReleaseRemedy, undefined, t).message);
        refresh();
        return;
    }
    show(ui.summary, (t) => t.FeedTexts.fetchingFirmware(release.name, release.version));
    ui.summary.className = 'summary';
    state.reading = true;
    refresh();
    let hex = null;
    let refusal = null;
    try {
        hex = await loadFirmware(loaded, release, {texts: T});
    } catch (error) {
        refusal = error instanceof FeedError ? error.message : String(error);
    }
    if (choice !== state.releaseChoice) return;
    state.reading = false;
    if (refusal) {
        summaryError(refusal);
        refresh();
        return;
    }
    const name = firmwareFileName({firmware: firmwareUrl(loaded, release)});
    const result = state.module.readHex(hex, name);
    state.image = {name, ok: result.ok};
    if (!result.ok) {
        summaryError((t) => t.Texts.result(result.error));
        refresh();
        return;
    }
    state.manifest = {name, title: release.name, version: release.version};
    show(ui.summary, (t) => `${t.ManifestTexts.ready(release.name, release.version)}: ${t.Texts.summaryLine(name, result.summary)}`);
    ui.summary.className = 'summary';
    ui.invert.checked = release.invert;
    ui.restoreBoot.checked = release.restoreBoot;
    refresh();
}

// ---- the upload

async function upload() {
    if (state.uploading || !state.link) return;
    if (!state.image?.ok) {
        say((t) => t.Texts.chooseFile, 'error');
        return;
    }
    const link = state.link;
    // The upload's own copy of the image's packets: a file read later leaves them as they are.
    const packets = state.module.packets();
    // The manifest those packets came from, if they did, for the result.
    const manifest = state.manifest;
    const controller = new AbortController();
    state.uploading = controller;
    show(ui.note, '');
    for (const item of ui.resends.children) shown.delete(item);
    ui.resends.replaceChildren();
    showProgress(0);
    refresh();
    // Upload is disabled now: the focus goes to the status, where a second Enter does nothing
    // (on Stop it would stop the upload just started).
    ui.status.focus();

    const steps = {
        settle: (t) => t.Texts.stepSettle,
        'restore-boot': (t) => t.Texts.stepRestoreBoot,
        reset: (t) => t.Texts.stepReset,
        blocks: (t) => t.Texts.stepBlocks,
    };
    let result = null;
    let failure = null;
    let sent = 0;
    let restoreBootSent = false;
    try {
        result = await runUpload({
            link,
            module: state.module,
            packets,
            invert: () => ui.invert.checked,
            restoreBoot: ui.restoreBoot.checked,
            signal: controller.signal,
            onStep: (step) => {
                if (step === 'restore-boot-sent') restoreBootSent = true;
                else say(steps[step]);
            },
            onProgress: (bytes) => {
                sent = bytes;
                showProgress(bytes);
            },
            onResend: ({offset, attempt, wrongReply}) => {
                const item = document.createElement('li');
                show(item, (t) => t.Texts.resend(offset, attempt, wrongReply));
                ui.resends.append(item);
            },
        });
    } catch (error) {
        failure = error;
    }
    state.uploading = null;

    const {texts} = state.module.constants;
    if (result?.outcome === Outcome.Finished) {
        say((t) => (manifest ? t.ManifestTexts.written(manifest.title, manifest.version) : t.Texts.result(texts.uploadFinished)), 'ok');
        const slow = slowBlocks(state.module.constants, result);
        if (slow) show(ui.note, (t) => t.Texts.slow(slow.msPerBlock, slow.floorMs));
    } else if (result?.outcome === Outcome.NoAnswer) {
        say((t) => t.Texts.result(texts.noAnswer), 'error');
    } else if (failure instanceof LinkError && failure.fault === LinkFault.Lost) {
        await lost(link, failure);
        say((t) => t.Texts.unpluggedDuringUpload, 'error');
    } else if (controller.signal.aborted) {
        await link.release();
        say((t) => (sent > 0 ? t.Texts.stopped : t.Texts.stoppedBeforeBlocks(restoreBootSent)));
    } else {
        await link.release();
        say((t) => t.Texts.failed(failure?.message ?? String(failure)), 'error');
    }
    refresh();
    ui.upload.focus();
}

function stop() {
    state.uploading?.abort(new DOMException('Stopped by the user.', 'AbortError'));
}

// ---- the language

// The page's fixed texts (data-text: a key of PageTexts; %1.. stand for the element's child
// elements, in order) and names (data-label), then everything said so far, in the language of T.
function applyTexts() {
    document.documentElement.lang = T.language ?? 'en';
    for (const element of document.querySelectorAll('[data-text]')) {
        const text = T.PageTexts[element.dataset.text];
        element.quorvelChildren ??= [...element.children];
        const children = element.quorvelChildren;
        if (children.length === 0) {
            element.textContent = text;
            continue;
        }
        const pieces = text.split(/(%[1-9])/).map((piece) => (/^%[1-9]$/.test(piece) ? children[Number(piece[1]) - 1] ?? piece : piece));
        element.replaceChildren(...pieces.filter((piece) => piece !== ''));
    }
    for (const element of document.querySelectorAll('[data-label]')) element.setAttribute('aria-label', T.PageTexts[element.dataset.label]);
    for (const [element, make] of shown) element.textContent = typeof make === 'function' ? make(T) : make;
    state.feedChooser?.showTexts(T);
}

// The language the person's browser asks for, or the one chosen in the menu before.
function storedLanguage() {
    try {
        return localStorage.getItem(StoredLanguageKey);
    } catch {
        return null; // storage refused (a sandboxed frame, a browser setting)
    }
}

// Only the latest choice shows, whatever order the catalogs come in.
let languageChoice = 0;
async function useLanguage(wanted, available) {
    const choice = ++languageChoice;
    const chosen = await loadTexts(chooseCatalogs(wanted, available));
    if (choice !== languageChoice) return;
    T = chosen;
    ui.language.value = T.language;
    applyTexts();
}

// The menu: every shipped language, named in itself.
async function startLanguage() {
    const available = await availableLanguages();
    ui.language.replaceChildren(...available.map((code) => {
        const option = document.createElement('option');
        option.value = code;
        option.lang = code;
        option.textContent = languageName(code);
        return option;
    }));
    const stored = storedLanguage();
    await useLanguage(stored ? [stored] : [...(navigator.languages ?? [navigator.language])], available);
    ui.language.addEventListener('change', async () => {
        const code = ui.language.value;
        try {
            localStorage.setItem(StoredLanguageKey, code);
        } catch {
            // Not kept: the choice holds for this visit.
        }
        await useLanguage([code], available);
    });
}

// ---- start

function wire() {
    ui.connect.addEventListener('click', () => connect());
    ui.connectUsb.addEventListener('click', () => connect(Route.Usb));
    ui.disconnect.addEventListener('click', disconnect);
    ui.upload.addEventListener('click', upload);
    ui.stop.addEventListener('click', stop);
    ui.file.addEventListener('change', () => readFile(ui.file.files[0]));
    for (const target of [ui.dropZone, document.body]) {
        target.addEventListener('dragover', (event) => {
            event.preventDefault();
            ui.dropZone.classList.add('over');
        });
        target.addEventListener('dragleave', () => ui.dropZone.classList.remove('over'));
        target.addEventListener('drop', (event) => {
            event.preventDefault();
            event.stopPropagation();
            ui.dropZone.classList.remove('over');
            readFile(event.dataTransfer?.files?.[0]);
        });
    }
}

async function start() {
    wire();
    refresh();
    // First: a browser hides Web Serial and WebUSB from a page that is not a secure context. The
    // simulated adapter needs neither.
    await startLanguage();
    show(ui.identity, (t) => t.Texts.notConnected);
    if (simulate) {
        show(ui.simulated, (t) => t.SimulateTexts.page);
        ui.simulated.hidden = false;
    } else if (!window.isSecureContext) {
        show(ui.support, (t) => t.Texts.notSecure);
        ui.support.hidden = false;
    } else if (preferredRoute() === Route.None) {
        show(ui.support, (t) => t.UsbTexts.neitherApi);
        ui.support.hidden = false;
    }
    try {
        state.module = await loadImageModule();
    } catch (error) {
        say((t) => t.Texts.moduleFailed(error?.message ?? String(error)), 'error');
        return;
    }
    showProgress(0);
    ui.progress.value = 0;
    show(ui.progressText, '');
    const query = new URLSearchParams(location.search);
    const manifestUrl = query.get('manifest');
    // With a key, only a signed feed is taken.
    if (manifestUrl && query.has('key')) await takeFeed(manifestUrl, query.get('key'));
    else if (manifestUrl) await takeManifest(manifestUrl);
    refresh();
    document.body.dataset.ready = 'true';
}

start();
