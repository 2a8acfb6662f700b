// The simulated adapter of simulate mode: a port with Web Serial's interface (open, readable,
// writable, setSignals, close) in front of the simulated adapter's chip model (quorvel_chip.js
// and .wasm beside this file, the native simulated adapter's model in WebAssembly), so that the
// page's own SerialLink, wire loop and texts run the whole upload in any browser, without Web
// Serial and without an adapter. The chip keeps its flash for the page's lifetime, as an adapter
// that stays plugged in does.
import {ChipStatus, loadChipModule} from './chip_module.js';

// The adapter the model plays: one Quorvel adapter at the model's realistic timing (wire time,
// the USB chip's latency timer, the bootloader's block programming), so that an upload takes as
// long as with a real adapter through Web Serial.
const ChipConfig = 'timing = realistic\nadapter = QV000001 | Quorvel USB adapter (simulated)\n';

// Bytes for the page come at most this late (ms): the model's next event is often a byte of the
// page's own packet reaching the chip, 20 us apart, and waking for each would cost more than the
// model's time. The native program polls the driver's queue as often.
const ShortestWaitMs = 0.25;
// A timer wakes only this close to its time (ms); message tasks cover the rest, since a timer
// waits whole milliseconds and nested timers are held back to 4 ms.
const SpinFromMs = 1.5;

const lost = () => new DOMException('The device has been lost.', 'NetworkError');

// Runs each function at its performance.now() time, from message tasks of their own.
class Scheduler {
    constructor() {
        this.waiting = [];
        this.channel = new MessageChannel();
        this.channel.port1.onmessage = () => {
            const {when, fn} = this.waiting.shift();
            const left = when - performance.now();
            if (left <= 0) fn();
            else if (left <= SpinFromMs) this.at(when, fn);
            else setTimeout(() => this.at(when, fn), Math.floor(left - SpinFromMs));
        };
    }

    at(when, fn) {
        this.waiting.push({when, fn});
        this.channel.port2.postMessage(0);
    }
}

export class SimulatedPort extends EventTarget {
    constructor(chip) {
        super();
        this.chip = chip;
        this.readable = null;
        this.writable = null;
        this.controller = null;
        this.lines = {dataTerminalReady: false, requestToSend: false};
        this.generation = 0; // a wake-up of an earlier pump ends unused
        this.byteMs = 0; // one byte on the wire at the port's settings
        this.sendingUntil = 0; // when the page's last write is all on the wire
        this.scheduler = new Scheduler();
    }

    // No USB identity: the page names it as the simulated adapter.
    getInfo() {
        return {};
    }

    async open(settings) {
        if (this.readable) throw new DOMException('The port is already open.', 'InvalidStateError');
        const now = performance.now();
        if (this.chip.open(now) !== ChipStatus.ok) throw new DOMException('Failed to open serial port.', 'NetworkError');
        this.chip.setPort(settings, now);
        const {dataBits = 8, stopBits = 1, parity = 'none'} = settings;
        this.byteMs = ((1 + dataBits + stopBits + (parity === 'none' ? 0 : 1)) * 1000) / settings.baudRate;
        // As a system's open does, the open raises both lines.
        this.lines = {dataTerminalReady: true, requestToSend: true};
        this.chip.setLines({dtr: true, rts: true}, now);
        this.readable = new ReadableStream({
            start: (controller) => {
                this.controller = controller;
            },
            cancel: () => {
                this.controller = null;
            },
        });
        this.writable = new WritableStream({write: (chunk) => this.write(chunk)});
        this.pump();
    }

    write(chunk) {
        const bytes = new Uint8Array(chunk.buffer ?? chunk, chunk.byteOffset ?? 0, chunk.byteLength ?? chunk.length);
        this.sendingUntil = Math.max(this.sendingUntil, performance.now()) + bytes.length * this.byteMs;
        if (this.chip.write(bytes, performance.now()) < 0) throw lost();
        this.pump();
    }

    // Hands the page the chip's bytes as they reach the host, at the times the model says: at the
    // model's next event, but not before the page's own packet is on the wire (a stop-and-wait
    // bootloader answers only after it).
    pump() {
        if (!this.controller) return;
        const received = this.chip.read(performance.now());
        if (received === null) {
            this.controller.error(lost());
            this.controller = null;
            return;
        }
        if (received.length) this.controller.enqueue(received);
        const next = this.chip.nextEvent();
        const generation = ++this.generation;
        if (next === null) return;
        const when = Math.max(next, this.sendingUntil, performance.now() + ShortestWaitMs);
        this.scheduler.at(when, () => {
            if (generation === this.generation) this.pump();
        });
    }

    async setSignals(signals) {
        if (!this.readable) throw new DOMException('The port is closed.', 'InvalidStateError');
        this.lines = {...this.lines, ...signals};
        this.chip.setLines({dtr: this.lines.dataTerminalReady, rts: this.lines.requestToSend}, performance.now());
        this.pump();
    }

    async close() {
        if (!this.readable) throw new DOMException('The port is already closed.', 'InvalidStateError');
        this.readable = null;
        this.writable = null;
        this.controller = null;
        this.generation += 1;
        this.chip.close(performance.now());
    }

    // A copy of the simulated chip's 32 KiB of flash: what the uploads wrote.
    flash() {
        return this.chip.flash();
    }
}

let port = null;

// The page's one simulated adapter, made on first use (the chip model loads then).
export function simulatedPort() {
    if (!port) {
        port = loadChipModule().then((chips) => new SimulatedPort(chips.createChip(ChipConfig, performance.now())));
        // A module that failed to load is tried again at the next Connect.
        port.catch(() => {
            port = null;
        });
    }
    return port;
}
