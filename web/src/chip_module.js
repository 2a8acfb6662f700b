// The simulated adapter's chip compiled to WebAssembly (quorvel_chip.js and .wasm, built by the
// web preset into build/web/modules, and shipped beside this file): the USB-serial chip with its
// wire time and latency timer in front of the microcontroller with its bootloader, flash, receive
// overrun and faults, as the native simulated adapter models them. A port drives it (the page's
// simulated port in simulate mode, the tests' mock serial port and mock USB device): every call
// says when it happens (milliseconds on the caller's clock), and nothing runs between calls.
import {copyIn, startModule, textIn} from './module_loader.js';

// What open, close, setPort and setLines answer: the driver's status codes.
export const ChipStatus = Object.freeze({
    ok: 0,
    notFound: 2,     // pulled out (unplugAtOpen) or gone for good (unplugAfterBlock)
    alreadyOpen: 3,  // opened twice without a close
    gone: 4,         // the adapter is unplugged or the port is not open
});

const States = ['application', 'waiting-for-probe', 'receiving-blocks'];
// Driver codes of Web Serial's settings: stop bits (1 -> 0, 2 -> 2), parity, flow control.
const StopBitCodes = {1: 0, 2: 2};
const ParityCodes = {none: 0, odd: 1, even: 2};
const FlowCodes = {none: 0, hardware: 0x0100};

const Micro = 1000;  // microseconds a millisecond

// The simulated adapter's configuration text for `config`: a text is taken as it is; an object's
// keys are the configuration's keys in camel case (latencyMs: latency_ms, wrongAck: wrong_ack), a
// list gives one line per entry, {block, times} and {open, times} give "B times M".
export function configText(config = {}) {
    if (typeof config === 'string') return config;
    const {serial = 'QV000001', description = 'Quorvel USB adapter', ...keys} = config;
    const lines = [`adapter = ${serial} | ${description}`];
    for (const [key, value] of Object.entries(keys)) {
        if (value === undefined) continue;
        const name = key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
        for (const each of Array.isArray(value) ? value : [value]) {
            lines.push(`${name} = ${configValue(each)}`);
        }
    }
    return lines.join('\n') + '\n';
}

function configValue(value) {
    if (value !== null && typeof value === 'object') {
        const first = value.block ?? value.open;
        return value.times === undefined ? `${first}` : `${first} times ${value.times}`;
    }
    return String(value);
}

// Loads the module. `options.moduleUrl`: the folder holding quorvel_chip.js and .wasm (default:
// this file's folder; in Node also a path).
export async function loadChipModule(options = {}) {
    const module = await startModule('quorvel_chip', new URL('./', import.meta.url), options);
    const buffer = module._malloc(64 * 1024);
    const bufferSize = 64 * 1024;

    return {
        // A chip from `config` (see configText) at time `now` (ms); throws on a bad configuration.
        createChip(config = {}, now = 0) {
            const text = textIn(module, configText(config));
            const id = module._qc_create(text, now * Micro);
            module._free(text);
            if (id === 0) {
                throw new Error(`chip configuration: ${module.UTF8ToString(module._qc_error())}`);
            }
            return makeChip(module, id, buffer, bufferSize);
        },
    };
}

function makeChip(module, id, buffer, bufferSize) {
    return {
        // The port is opened; the latency timer starts afresh. A ChipStatus.
        open(now) {
            return module._qc_open(id, now * Micro);
        },
        // The port is closed: bytes not yet read are dropped.
        close(now) {
            return module._qc_close(id, now * Micro);
        },
        // Web Serial's open() options: baudRate, dataBits, stopBits, parity, flowControl.
        setPort({baudRate, dataBits = 8, stopBits = 1, parity = 'none', flowControl = 'none'}, now) {
            return module._qc_set_port(id, baudRate, dataBits, StopBitCodes[stopBits] ?? 1,
                                       ParityCodes[parity] ?? 3, FlowCodes[flowControl] ?? 0,
                                       now * Micro);
        },
        // Both lines in one step (setSignals' dataTerminalReady and requestToSend).
        setLines({dtr, rts}, now) {
            return module._qc_set_lines(id, dtr ? 1 : 0, rts ? 1 : 0, now * Micro);
        },
        // The USB chip's latency timer in ms (FTDI's request 0x09); a ChipStatus.
        setLatencyTimer(ms, now) {
            return module._qc_set_latency_timer(id, ms, now * Micro);
        },
        // Bytes from the host; returns how many the port took, or -1 once the adapter is gone.
        write(bytes, now) {
            const address = copyIn(module, bytes);
            try {
                const taken = module._qc_write(id, address, bytes.length, now * Micro);
                return taken < 0 ? -1 : taken;
            } finally {
                module._free(address);
            }
        },
        // The bytes that reached the host by `now` (empty when none), or null once the adapter is
        // gone.
        read(now) {
            const count = module._qc_read(id, buffer, bufferSize, now * Micro);
            return count < 0 ? null : module.HEAPU8.slice(buffer, buffer + count);
        },
        // When (ms) the chip next has something to do, or null: read then. Bytes that are due
        // at once (instant timing) are there without an event: read after every call too.
        nextEvent() {
            const next = module._qc_next_event(id);
            return next < 0 ? null : next / Micro;
        },
        // True once the adapter is unplugged for good.
        unplugged() {
            return module._qc_unplugged(id) === 1;
        },
        // 'application', 'waiting-for-probe' or 'receiving-blocks'.
        state() {
            return States[module._qc_state(id)];
        },
        // A copy of the chip's 32 KiB of flash.
        flash() {
            const address = module._qc_flash(id);
            return module.HEAPU8.slice(address, address + module._qc_flash_size());
        },
        // The event log's lines since the last call: "TIME NAME key=value ...", TIME in
        // microseconds. Names: open, close, port, lines, write, read and the chip's events (reset,
        // bootloader, application, probe, block, restore-boot, overrun, unplugged, replugged).
        takeLog() {
            return module.UTF8ToString(module._qc_take_log(id)).split('\n').filter(Boolean);
        },
        // The same lines as {time (ms), name, fields: {key: text}}.
        takeEvents() {
            return this.takeLog().map((line) => {
                const [time, name, ...pairs] = line.split(' ');
                const fields = Object.fromEntries(pairs.map((pair) => {
                    const at = pair.indexOf('=');
                    return [pair.slice(0, at), pair.slice(at + 1)];
                }));
                return {time: Number(time) / Micro, name, fields};
            });
        },
        // Forgets the chip.
        destroy() {
            module._qc_destroy(id);
        },
    };
}
