// What the browser tests share: the page served from the built site on localhost, Debian's
// Chromium driven headless by puppeteer-core, the mock navigator.serial injected before the page
// loads, and the command line's own image of a HEX file.
import {execFile} from 'node:child_process';
import {mkdtemp, readFile, rm} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';

import puppeteer from 'puppeteer-core';

import {startServer} from '../../scripts/static-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
// The built page (preset web), its modules, and the browser.
export const siteDir = process.env.QUORVEL_WEB_SITE ?? path.join(repo, 'build/web/site');
export const modulesDir = process.env.QUORVEL_WEB_MODULES ?? path.join(repo, 'build/web/modules');
const chromium = process.env.QUORVEL_CHROMIUM ?? '/usr/bin/chromium';
// The native command line, for the file messages and the image to compare with.
export const cliPath = process.env.QUORVEL_CLI ?? path.join(repo, 'build/default/bin/quorvel-loader');

// How long a test waits for a result at most: generous, the machine is shared.
export const Patience = 120_000;
// How often a wait looks at the page: pages side by side are hidden, and a hidden page draws no
// frames, so waits poll on a timer rather than per frame.
export const PollMs = 50;

const mockSource = readFile(path.join(here, 'mock_serial.js'), 'utf8');
const usbMockSource = readFile(path.join(here, 'mock_usb.js'), 'utf8');

// The image module in Node, for the constants and the image a good file makes.
export async function imageModule() {
    const {loadImageModule} = await import(path.join(siteDir, 'src/image_module.js'));
    return loadImageModule({moduleUrl: path.join(siteDir, 'src')});
}

// The server's name as a plain http:// page from another computer would have it.
export const InsecureHost = 'insecure.test';

export class Session {
    // `mounts`: more folders to serve, {prefix: dir}.
    static async start({mounts = {}} = {}) {
        const session = new Session();
        const {server, port} = await startServer({
            root: siteDir,
            mounts: {'/test/': here, '/modules/': modulesDir, ...mounts},
        });
        session.server = server;
        session.url = `http://127.0.0.1:${port}/`;
        session.insecureUrl = `http://${InsecureHost}:${port}/`;
        session.profile = await mkdtemp(path.join(os.tmpdir(), 'quorvel-chromium-'));
        const args = [
            '--headless',
            '--disable-gpu',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--disable-background-timer-throttling',
            '--disable-renderer-backgrounding',
            '--disable-backgrounding-occluded-windows',
            `--user-data-dir=${session.profile}`,
            // A name other than localhost for the server: a page from it is no secure context.
            `--host-resolver-rules=MAP ${InsecureHost} 127.0.0.1`,
        ];
        if (process.getuid?.() === 0) args.push('--no-sandbox');
        session.browser = await puppeteer.launch({executablePath: chromium, headless: true, args});
        return session;
    }

    async stop() {
        await this.browser?.close();
        await new Promise((resolve) => this.server?.close(resolve));
        if (this.profile) await rm(this.profile, {recursive: true, force: true});
    }

    // A fresh page with the mock installed before any of the page's scripts run; resolves once
    // the page has loaded its module. `usb`: the mock navigator.usb's options too (the same chip
    // module); `at`: the page's path and query; `base`: the server's address it is taken from
    // (default the server on 127.0.0.1); `ready`: a function run in the page, true once it is
    // ready (default: the loader page's own); `languages`: what navigator.languages says (default:
    // the browser's own); `prepare`: an async function given the page before it loads.
    async open(mock, {usb, at = '', base = this.url, ready, languages, prepare} = {}) {
        const page = await this.browser.newPage();
        await prepare?.(page);
        if (languages) {
            await page.evaluateOnNewDocument((list) => {
                Object.defineProperty(Navigator.prototype, 'languages', {get: () => Object.freeze([...list])});
                Object.defineProperty(Navigator.prototype, 'language', {get: () => list[0]});
            }, languages);
        }
        const errors = [];
        page.on('pageerror', (error) => errors.push(error));
        page.errors = errors;
        const chipModule = {chipModule: '/test/chip_module.js', chipModuleOptions: {moduleUrl: '/modules/'}};
        const options = {...chipModule, ...mock};
        await page.evaluateOnNewDocument(`${await mockSource}\ninstallMockSerial(${JSON.stringify(options)});`);
        if (usb) await page.evaluateOnNewDocument(`${await usbMockSource}\ninstallMockUsb(${JSON.stringify({...chipModule, ...usb})});`);
        page.missing = [];
        page.on('response', (response) => {
            if (response.status() >= 400) page.missing.push(`${response.status()} ${response.url()}`);
        });
        await page.goto(new URL(at, base).href);
        await page.waitForFunction(ready ?? (() => document.body.dataset.ready === 'true' || !document.getElementById('support').hidden), {timeout: Patience, polling: PollMs});
        return page;
    }
}

// The text of an element.
export function text(page, selector) {
    return page.$eval(selector, (element) => element.textContent.trim());
}

// Waits until `selector`'s text contains one of `texts`; returns the text.
export async function waitForText(page, selector, texts, timeout = Patience) {
    await page.waitForFunction(
        (sel, wanted) => wanted.some((t) => document.querySelector(sel).textContent.includes(t)),
        {timeout, polling: PollMs},
        selector,
        texts,
    );
    return text(page, selector);
}

// Presses a button or check box the way a keyboard user does (a click event on the element):
// unlike a mouse click it reaches pages side by side, which are hidden.
export function press(page, selector) {
    return page.$eval(selector, (element) => element.click());
}

export async function connect(page) {
    await press(page, '#connect');
    await page.waitForFunction(() => !document.getElementById('disconnect').disabled, {timeout: Patience, polling: PollMs});
}

export async function chooseFile(page, file) {
    const input = await page.$('#hex-file');
    await input.uploadFile(file);
    await page.waitForFunction(() => document.getElementById('file-summary').textContent !== '', {timeout: Patience, polling: PollMs});
    return text(page, '#file-summary');
}

// What the mock recorded: setSignals calls, writes, opens, closes, its own events.
export function recorded(page) {
    return page.evaluate(() => window.__mockSerial.record);
}

export function chipFlash(page) {
    return page.evaluate(() => window.__mockSerial.flash());
}

export async function runCli(args, env = {}) {
    try {
        const {stdout, stderr} = await promisify(execFile)(cliPath, args, {env: {...process.env, ...env}});
        return {code: 0, stdout, stderr};
    } catch (error) {
        return {code: error.code, stdout: error.stdout, stderr: error.stderr};
    }
}

// A chip configuration in the simulated adapter's format: global keys, then the adapter's own.
export function chipConfig({global = [], adapter = []} = {}) {
    return [...global, 'adapter = QV000001 | Quorvel USB adapter', ...adapter].join('\n') + '\n';
}

// The line steps and sends of `record` (a mock's signals and writes), as the line table's steps,
// up to the first line step after the first probe.
export function lineSteps(record, constants) {
    const events = [
        ...record.signals.map((s) => ({...s, kind: 'signals'})),
        ...record.writes.map((w) => ({...w, kind: 'write'})),
    ].sort((a, b) => a.at - b.at);
    const restore = Array.from(constants.restoreBootCommand);
    const steps = [];
    let probed = false;
    for (const e of events) {
        if (e.kind === 'write') {
            if (e.bytes.length === 1 && e.bytes[0] === constants.probeByte) {
                if (!probed) steps.push({step: 'probe', at: e.at});
                probed = true;
            } else if (e.bytes.length === restore.length && e.bytes.every((b, i) => b === restore[i])) {
                steps.push({step: 'restore-boot', at: e.at});
            } else {
                steps.push({step: 'write', at: e.at});
            }
            continue;
        }
        if (e.dtr === undefined) steps.push({step: 'rts', rts: e.rts, at: e.at});
        else steps.push({step: 'lines', dtr: e.dtr, rts: e.rts, at: e.at});
        if (probed) break;
    }
    return steps;
}

// Where block 0 went out in a mock's `writes`: how often, and after how many probes (`module`:
// the image module that read the file uploaded).
export function blockZero(writes, module) {
    const zero = Array.from(module.packet(0));
    const same = (w) => w.bytes.length === zero.length && w.bytes.every((b, i) => b === zero[i]);
    const at = writes.findIndex(same);
    const probes = writes.slice(0, at).filter((w) => w.bytes.length === 1 && w.bytes[0] === module.constants.probeByte);
    return {sends: writes.filter(same).length, probesBefore: probes.length};
}
