// <quorvel-install manifest="firmware.json">: the install button a vendor puts on its own site.
// It fetches the manifest and its firmware, checks the firmware's SHA-256, and on a press
// connects the adapter (Web Serial, or its FTDI chip over WebUSB) and uploads with the page's
// own wire loop, HEX reader and texts. Styled through CSS custom properties (--quorvel-*) and the
// parts named below; the host's `state` attribute says where it is: loading, ready, refused,
// installing, written or failed. With the `simulate` attribute (or ?simulate in the page's
// address) Install writes into a simulated adapter played in the browser, and a label says so.
// It speaks the language of its `lang` attribute (else the page's, else the browser's), and a
// vendor may put its own words for single texts in its `texts` attribute: a JSON object from the
// English text to the one to show, e.g. texts='{"Install": "Update my widget"}'.
//
// With a `key` attribute (the feed maker's minisign public key, "RW...") the manifest attribute
// names a signed firmware feed (feed.js): the element takes it only when its signature holds
// against that key, and every other check of the feed; it lists the releases (with the channel
// when the feed offers a beta) and on Install fetches the chosen one, checks its size and
// SHA-256, and only then connects the adapter. Anything unsigned is refused then.
import {Route, connectAdapter, linkErrorText, preferredRoute, usbAlsoOffered} from './adapter.js';
import {loadImageModule} from './image_module.js';
import {FeedError, firmwareUrl, loadFeed, loadFirmware, pinnedKey} from './feed.js';
import {FeedChooser} from './feed_view.js';
import {keyIdText} from './minisign.js';
import {ManifestError, fetchManifest, firmwareFileName, loadManifest} from './manifest.js';
import {LinkError, LinkFault} from './serial_link.js';
import {availableLanguages, chooseCatalogs, loadTexts} from './language.js';
import {English} from './texts.js';
import {Outcome, runUpload} from './upload.js';

const Style = `
:host {
    display: block;
    font-family: var(--quorvel-font, inherit);
    color: var(--quorvel-text, inherit);
}
[part~="box"] {
    background: var(--quorvel-background, transparent);
    border: var(--quorvel-border, 1px solid #c8ced6);
    border-radius: var(--quorvel-radius, 6px);
    padding: var(--quorvel-padding, 1rem);
}
[part~="title"] { font-weight: bold; margin: 0 0 .4rem; }
[part~="simulated"] {
    margin: 0 0 .6rem;
    padding: .3rem .6rem;
    border: 2px dashed var(--quorvel-simulated, #8a5a00);
    color: var(--quorvel-simulated, #8a5a00);
    font-weight: bold;
}
[part~="notes"] { margin: 0 0 .6rem; }
[part~="notes"]:empty, [part~="options"]:empty { display: none; }
[part~="feed"] { display: flex; flex-wrap: wrap; gap: 1rem; margin: 0 0 .6rem; }
[part~="feed"]:empty { display: none; }
[part~="feed"] label { max-width: 100%; }
select { font: inherit; margin-left: .3rem; max-width: calc(100% - .3rem); }
[part~="options"] { display: flex; gap: 1rem; margin: 0 0 .6rem; }
.row { display: flex; flex-wrap: wrap; gap: .6rem; align-items: center; }
button {
    font: inherit;
    padding: .5rem 1.2rem;
    border-radius: var(--quorvel-radius, 6px);
    border: 1px solid var(--quorvel-accent, #1d5fa8);
    cursor: pointer;
    transition: background-color .15s, color .15s;
}
[part~="button"] { background: var(--quorvel-accent, #1d5fa8); color: var(--quorvel-accent-text, #fff); }
[part~="usb-button"] { background: transparent; color: var(--quorvel-accent, #1d5fa8); }
button:disabled { opacity: .5; cursor: default; }
button:focus-visible, input:focus-visible, select:focus-visible { outline: 3px solid var(--quorvel-focus, #f0a500); outline-offset: 2px; }
[part~="progress"] { display: block; width: 100%; margin: .7rem 0 .2rem; accent-color: var(--quorvel-accent, #1d5fa8); }
[part~="status"] { margin: .3rem 0 0; min-height: 1.2em; }
:host([state="refused"]) [part~="status"], :host([state="failed"]) [part~="status"] { color: var(--quorvel-error, #a11d1d); font-weight: bold; }
:host([state="written"]) [part~="status"] { color: var(--quorvel-ok, #1f6b2c); font-weight: bold; }
[hidden] { display: none !important; }
/* High contrast: the system's colours throughout, a disabled button in its own colour, not faded. */
@media (forced-colors: active) {
    [part~="box"], button, select, [part~="simulated"] { border-color: CanvasText; }
    [part~="button"] { background: ButtonFace; color: ButtonText; border-color: ButtonText; }
    [part~="usb-button"] { color: ButtonText; }
    button:disabled { opacity: 1; color: GrayText; border-color: GrayText; }
    button:focus-visible, input:focus-visible, select:focus-visible { outline-color: Highlight; }
    [part~="status"] { color: CanvasText !important; }
}
@media (prefers-reduced-motion: reduce) {
    *, ::before, ::after { animation: none !important; transition: none !important; }
}
`;

const Markup = `
<div part="box">
  <p part="simulated" hidden></p>
  <p part="title"></p>
  <div part="releases"></div>
  <p part="notes"></p>
  <div part="options"></div>
  <div class="row">
    <button type="button" part="button" disabled></button>
    <button type="button" part="usb-button" hidden></button>
  </div>
  <progress part="progress" max="1" value="0" hidden></progress>
  <p part="status" role="status" aria-live="polite"></p>
</div>`;

// The options a manifest may ask the element to show, with their labels (keys of PageTexts).
const OptionLabels = {invert: 'invert', restoreBoot: 'restoreBoot'};

export class QuorvelInstall extends HTMLElement {
    static observedAttributes = ['manifest', 'key', 'simulate', 'lang', 'texts'];

    constructor() {
        super();
        const root = this.attachShadow({mode: 'open'});
        root.innerHTML = `<style>${Style}</style>${Markup}`;
        const part = (name) => root.querySelector(`[part~="${name}"]`);
        this.ui = {
            simulated: part('simulated'),
            title: part('title'),
            releases: part('releases'),
            notes: part('notes'),
            options: part('options'),
            button: part('button'),
            usbButton: part('usb-button'),
            progress: part('progress'),
            status: part('status'),
        };
        // The texts in the element's language (language.js), English until its catalog is read;
        // what the status says, as a function of them, to say it again in another language.
        this.T = English;
        this.statusText = () => '';
        this.textsLoading = null;
        this.showTexts();
        this.ui.button.addEventListener('click', () => this.install(this.simulating() ? Route.Simulated : preferredRoute()));
        this.ui.usbButton.addEventListener('click', () => this.install(Route.Usb));
        this.boxes = {};
        this.module = null;
        this.modulePromise = null;
        this.manifest = null;
        // The checked feed (loadFeed's) and its chooser, when the element has a key.
        this.feed = null;
        this.chooser = null;
        this.loading = null;
        // Counts the loads: only the latest one may show its manifest, whatever order they end in.
        this.generation = 0;
        // The manifest attribute changed during an install: load it once the install is over.
        this.reloadAfterInstall = false;
        this.busy = false;
        // The simulated adapter's port once an install in simulate mode opened it.
        this.simulatedPort = null;
    }

    connectedCallback() {
        this.showSimulated();
        this.textsLoading ??= this.chooseTexts();
        if (!this.loading) this.loading = this.load();
    }

    // The language: the `lang` attribute, else the page's, else the browser's; with the vendor's
    // own words (the `texts` attribute) over the catalog's.
    async chooseTexts() {
        const own = this.getAttribute('lang') || document.documentElement.lang;
        const wanted = own ? [own] : [...(navigator.languages ?? [navigator.language])];
        let overrides = {};
        try {
            const parsed = JSON.parse(this.getAttribute('texts') ?? '{}');
            if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
                overrides = Object.fromEntries(Object.entries(parsed).filter(([, text]) => typeof text === 'string'));
            }
        } catch {
            // Not JSON: the element's own texts.
        }
        // Only the latest choice shows, whatever order the catalogs come in.
        const choice = (this.textsChoice = (this.textsChoice ?? 0) + 1);
        const chosen = await loadTexts(chooseCatalogs(wanted, await availableLanguages()), overrides);
        if (choice !== this.textsChoice) return;
        this.T = chosen;
        this.showTexts();
    }

    // The fixed texts and what was said, in the language of this.T.
    showTexts() {
        const {ManifestTexts, PageTexts, SimulateTexts} = this.T;
        this.ui.button.textContent = ManifestTexts.install;
        this.ui.usbButton.textContent = PageTexts.connectUsb;
        this.ui.simulated.textContent = SimulateTexts.element;
        this.ui.progress.setAttribute('aria-label', PageTexts.bytesSent);
        for (const [key, box] of Object.entries(this.boxes ?? {})) box.nextSibling.textContent = ` ${PageTexts[OptionLabels[key]]}`;
        if (this.feed) this.showFeedTitle();
        else if (this.manifest) this.ui.title.textContent = ManifestTexts.ready(this.manifest.name, this.manifest.version);
        this.chooser?.showTexts(this.T);
        this.ui.status.textContent = this.statusText(this.T);
    }

    // Every change of `manifest` counts, the first one too (a script or framework sets it after
    // the element is in the page); the latest value wins.
    attributeChangedCallback(name, before, after) {
        if (name === 'lang' || name === 'texts') {
            if (this.isConnected) this.textsLoading = this.chooseTexts();
            return;
        }
        if (name === 'simulate') {
            this.showSimulated();
            if (this.manifest && !this.busy) this.offer();
            return;
        }
        if (before === after || !this.isConnected) return;
        if (this.busy) {
            this.reloadAfterInstall = true;
            return;
        }
        this.loading = this.load();
    }

    // Simulate mode: the element's `simulate` attribute, or ?simulate in the page's address.
    simulating() {
        return this.hasAttribute('simulate') || new URLSearchParams(location.search).has('simulate');
    }

    showSimulated() {
        this.ui.simulated.hidden = !this.simulating();
    }

    // Says `make`'s text (a function of the texts, or a string that stays as it is) in the
    // status, the element's live region, and sets the `state` attribute if given.
    say(make, state) {
        this.statusText = typeof make === 'function' ? make : () => make;
        this.ui.status.textContent = this.statusText(this.T);
        if (state) this.setAttribute('state', state);
    }

    // Fetches the HEX reader, the manifest and its firmware, and reads the firmware. A load that
    // a later one overtook (the attribute changed meanwhile) ends without a trace.
    async load() {
        const generation = ++this.generation;
        const overtaken = () => generation !== this.generation;
        this.manifest = null;
        this.feed = null;
        this.chooser = null;
        delete this.dataset.verifyMs;
        this.ui.releases.replaceChildren();
        this.ui.title.textContent = '';
        this.ui.notes.textContent = '';
        this.ui.options.replaceChildren();
        this.boxes = {};
        this.ui.button.disabled = true;
        this.say((t) => t.ManifestTexts.loading, 'loading');
        await this.textsLoading;
        if (overtaken()) return;
        const url = this.getAttribute('manifest');
        if (this.hasAttribute('key')) {
            await this.loadFeed(url, this.getAttribute('key'), overtaken);
            return;
        }
        let manifest;
        try {
            if (!url) throw new ManifestError(this.T.ManifestTexts.noManifestAttribute);
            // A page that is not a secure context reaches no adapter and has no SHA-256 to check
            // the firmware with: the manifest's title where it can be read, and why not more.
            if (!window.isSecureContext) {
                const named = await fetchManifest(url, this.T).catch(() => null);
                if (overtaken()) return;
                if (named) this.showTitle(named);
                throw new ManifestError(this.T.Texts.notSecure);
            }
            this.module ??= await this.imageModule();
            if (overtaken()) return;
            const loaded = await loadManifest(url, this.T);
            if (overtaken()) return;
            const read = this.module.readHex(loaded.hex, firmwareFileName(loaded));
            if (!read.ok) throw new ManifestError(this.T.ManifestTexts.hexRefused(this.T.Texts.result(read.error)));
            // The block packets of this firmware, taken as it was read (its SHA-256 checked):
            // an upload sends these and nothing the module reads later.
            manifest = {...loaded, packets: this.module.packets()};
        } catch (error) {
            if (overtaken()) return;
            this.say(error instanceof ManifestError ? error.message : (t) => t.Texts.moduleFailed(error?.message ?? String(error)), 'refused');
            return;
        }
        this.manifest = manifest;
        this.showTitle(manifest);
        this.showOptions();
        this.offer();
    }

    // The signed feed at `url`, checked against `key`: its releases shown, the newest chosen.
    async loadFeed(url, key, overtaken) {
        let loaded;
        try {
            if (!url) throw new ManifestError(this.T.ManifestTexts.noManifestAttribute);
            const pinned = pinnedKey(key, this.T);
            if (!window.isSecureContext) throw new ManifestError(this.T.Texts.notSecure);
            this.module ??= await this.imageModule();
            if (overtaken()) return;
            loaded = await loadFeed(new URL(url, document.baseURI).href, pinned, {texts: this.T});
        } catch (error) {
            if (overtaken()) return;
            const known = error instanceof FeedError || error instanceof ManifestError;
            this.say(known ? error.message : (t) => t.Texts.moduleFailed(error?.message ?? String(error)), 'refused');
            return;
        }
        if (overtaken()) return;
        this.feed = loaded;
        this.dataset.verifyMs = loaded.ms.toFixed(2);
        this.showFeedTitle();
        this.chooser = new FeedChooser(document, loaded, (release) => this.chooseRelease(release), this.T);
        this.ui.releases.replaceChildren(this.chooser.root);
        this.offer();
        if (this.getAttribute('state') === 'ready') this.say((t) => t.FeedTexts.verified(loaded.ms));
    }

    // The feed's product and the key its releases are signed by, as the title.
    showFeedTitle() {
        this.ui.title.textContent = this.T.FeedTexts.product(this.feed.feed.product, keyIdText(this.feed.key.id));
    }

    // A release chosen from the feed: its notes and options shown, Install offered for it.
    chooseRelease(release) {
        this.manifest = release && {name: release.name, version: release.version, notes: release.notes, invert: release.invert, restoreBoot: release.restoreBoot, release};
        this.ui.notes.textContent = release?.notes ?? '';
        if (!release) {
            this.ui.options.replaceChildren();
            this.boxes = {};
            this.ui.button.disabled = true;
            return;
        }
        this.showOptions();
        if (this.busy) return;
        this.ui.button.disabled = false;
        // Another release chosen after one was refused at Install: the refusal was that one's.
        if (this.getAttribute('state') === 'refused') this.say('', 'ready');
    }

    // The chosen release's firmware, fetched and checked (size, SHA-256) and read: the manifest
    // an upload takes, with its packets. Throws a FeedError or a ManifestError.
    async releaseToInstall(chosen) {
        const {release} = chosen;
        this.say((t) => t.FeedTexts.fetchingFirmware(release.name, release.version), 'installing');
        const hex = await loadFirmware(this.feed, release, {texts: this.T});
        const read = this.module.readHex(hex, firmwareFileName({firmware: firmwareUrl(this.feed, release)}));
        if (!read.ok) throw new ManifestError(this.T.ManifestTexts.hexRefused(this.T.Texts.result(read.error)));
        return {...chosen, packets: this.module.packets()};
    }

    // Install is offered where the browser reaches an adapter, or the simulated one.
    offer() {
        if (!this.simulating() && preferredRoute() === Route.None) {
            this.ui.button.disabled = true;
            this.say((t) => t.UsbTexts.neitherApi, 'refused');
            return;
        }
        // A feed's channel may hold no release: nothing to install then.
        this.ui.button.disabled = !this.manifest;
        this.say('', 'ready');
    }

    // The HEX reader, loaded once for every load (a failed load is tried again by the next).
    imageModule() {
        this.modulePromise ??= loadImageModule().catch((error) => {
            this.modulePromise = null;
            throw error;
        });
        return this.modulePromise;
    }

    // The manifest's name, version and notes, as text.
    showTitle({name, version, notes}) {
        this.ui.title.textContent = this.T.ManifestTexts.ready(name, version);
        this.ui.notes.textContent = notes;
    }

    // A check box for each option the manifest names, ticked as the manifest says.
    showOptions() {
        this.ui.options.replaceChildren();
        this.boxes = {};
        for (const [key, label] of Object.entries(OptionLabels)) {
            if (this.manifest[key] === undefined) continue;
            const text = this.T.PageTexts[label];
            const box = document.createElement('input');
            box.type = 'checkbox';
            box.checked = this.manifest[key];
            box.setAttribute('part', `option ${key}`);
            const wrap = document.createElement('label');
            wrap.append(box, ` ${text}`);
            this.ui.options.append(wrap);
            this.boxes[key] = box;
        }
    }

    showProgress(sent) {
        const total = this.module.constants.uploadSize;
        this.ui.progress.max = total;
        this.ui.progress.value = sent;
    }

    // Connects the adapter on `route` and writes the manifest's firmware.
    async install(route) {
        if (this.busy || !this.manifest) return;
        // The upload's own manifest and packets, as they are when Install is pressed.
        let manifest = this.manifest;
        this.busy = true;
        this.ui.button.disabled = true;
        this.ui.usbButton.hidden = true;
        if (this.feed) {
            // A feed's release: fetched and checked before the adapter is even asked for.
            try {
                manifest = await this.releaseToInstall(manifest);
            } catch (error) {
                const known = error instanceof FeedError || error instanceof ManifestError;
                this.say(known ? error.message : (t) => t.Texts.failed(error?.message ?? String(error)), 'refused');
                this.done();
                return;
            }
        }
        this.say((t) => (route === Route.Usb ? t.UsbTexts.connectingUsb : t.Texts.connecting), 'installing');
        let link;
        try {
            link = await connectAdapter(this.module.constants, route, this.T);
        } catch (error) {
            const offer = error instanceof LinkError && error.fault === LinkFault.Cancelled && route === Route.Serial && usbAlsoOffered();
            this.say((t) => (offer ? `${linkErrorText(error, t)} ${t.UsbTexts.offerUsb}` : linkErrorText(error, t)), 'failed');
            this.ui.usbButton.hidden = !offer;
            this.done();
            return;
        }
        if (route === Route.Simulated) this.simulatedPort = link.port;
        const message = await this.upload(link, manifest);
        this.say(message.text, message.state);
        this.dispatchEvent(new CustomEvent('quorvel-result', {detail: {written: message.state === 'written', message: message.text(this.T)}}));
        this.done();
    }

    // The upload of `manifest`'s packets over the open `link`, which it lets go at the end;
    // resolves to {text, state}, `text` a function of the texts.
    async upload(link, manifest) {
        const {constants} = this.module;
        const {name, version, packets} = manifest;
        const steps = {
            settle: (t) => t.Texts.stepSettle,
            'restore-boot': (t) => t.Texts.stepRestoreBoot,
            reset: (t) => t.Texts.stepReset,
            blocks: (t) => t.Texts.stepBlocks,
        };
        const controller = new AbortController();
        link.onLost = (failure) => controller.abort(failure);
        this.ui.progress.hidden = false;
        this.showProgress(0);
        let result = null;
        let failure = null;
        try {
            result = await runUpload({
                link,
                module: this.module,
                packets,
                invert: () => this.boxes.invert?.checked ?? false,
                restoreBoot: this.boxes.restoreBoot?.checked ?? false,
                signal: controller.signal,
                // Steps with no text of their own (the restore-boot command sent) say nothing.
                onStep: (step) => steps[step] && this.say(steps[step]),
                onProgress: (sent) => this.showProgress(sent),
            });
        } catch (error) {
            failure = error;
        }
        if (failure instanceof LinkError && failure.fault === LinkFault.Lost) {
            await link.close();
            return {text: (t) => t.Texts.unpluggedDuringUpload, state: 'failed'};
        }
        if (result?.outcome !== Outcome.Finished) await link.release();
        await link.close();
        if (result?.outcome === Outcome.Finished) return {text: (t) => t.ManifestTexts.written(name, version), state: 'written'};
        if (result?.outcome === Outcome.NoAnswer) return {text: (t) => t.Texts.result(constants.texts.noAnswer), state: 'failed'};
        return {text: (t) => t.Texts.failed(failure?.message ?? String(failure)), state: 'failed'};
    }

    done() {
        this.busy = false;
        if (this.reloadAfterInstall) {
            this.reloadAfterInstall = false;
            this.loading = this.load();
            return;
        }
        this.ui.button.disabled = !this.manifest;
    }
}

if (!customElements.get('quorvel-install')) customElements.define('quorvel-install', QuorvelInstall);

