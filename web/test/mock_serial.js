// A stand-in for navigator.serial that plays a Quorvel adapter with the simulated chip (the
// native simulated adapter's model, compiled to WebAssembly). Injected before the page loads as
// a classic script followed by a call of installMockSerial(options). It records every
// setSignals with its time, every write, open and close, and lets the test pull the adapter out.
//
// options:
//   chip: the chip's configuration text (the simulated adapter's format, one `adapter` line)
//   chipModule: URL of the chip module's ES module (default /test/chip_module.js)
//   chipModuleOptions: what its loadChipModule takes (e.g. {moduleUrl: '/modules/'})
//   chooser: 'choose' (default) or 'cancel' (the person closes the chooser)
//   openError: a DOMException name the open rejects with (e.g. 'NetworkError': port busy)
//   noWebSerial: true: the browser has no navigator.serial at all (nor has an insecure page)
/* exported installMockSerial */
function installMockSerial(options) {
    'use strict';
    // As Chromium does, a page that is not a secure context (plain http:// from another name than
    // localhost) gets no navigator.serial.
    if (options.noWebSerial || !window.isSecureContext) {
        delete Navigator.prototype.serial;
        delete navigator.serial;
        return;
    }
    // The USB identity of the adapter's chip (FTDI FT232R).
    const VendorFtdi = 0x0403;
    const ProductFtdi = 0x6001;

    const start = performance.now();
    // The chip's clock: milliseconds since the mock was installed.
    const clock = () => performance.now() - start;
    const record = {signals: [], writes: [], opens: [], closes: [], requests: [], events: []};

    function stamp(entry) {
        return {...entry, at: performance.now()};
    }

    let chipPromise = null;
    function loadChip() {
        chipPromise ??= (async () => {
            const {loadChipModule} = await import(options.chipModule ?? '/test/chip_module.js');
            const moduleOptions = {...options.chipModuleOptions};
            if (moduleOptions.moduleUrl) moduleOptions.moduleUrl = new URL(moduleOptions.moduleUrl, location.href);
            const factory = await loadChipModule(moduleOptions);
            return factory.createChip(options.chip, clock());
        })();
        return chipPromise;
    }

    // Runs `fn` at performance.now() time `when`. Timers set from a timer's own task nest, and
    // the browser holds nested ones back to at least 4 ms; each wait therefore starts from a
    // message task of its own. A timer waits whole milliseconds and often wakes late, so it
    // takes the wait only up to SpinFromMs before `when`; from there message tasks come back
    // until the time has come, and the page's own tasks run between them.
    // The model's next event is often a byte of the page's own packet reaching the chip, 20 us
    // apart: waking for each would cost the page's thread more than the model's time. Waits are
    // therefore at least ShortestWaitMs, the native program's pause between two polls of the
    // driver's queue, so bytes reach the page at most that much late, as they reach that program.
    const ShortestWaitMs = 0.25;
    const SpinFromMs = 1.5;
    const channel = new MessageChannel();
    const waiting = [];
    function runAt(when, fn) {
        waiting.push({when, fn});
        channel.port2.postMessage(0);
    }
    channel.port1.onmessage = () => {
        const {when, fn} = waiting.shift();
        const left = when - performance.now();
        if (left <= 0) fn();
        else if (left <= SpinFromMs) runAt(when, fn);
        else {
            setTimeout(() => runAt(when, fn), Math.floor(left - SpinFromMs));
            holdThread();
        }
    };

    // A long task on the page's thread (a stalled tab, a busy machine): stall(afterWrites, ms)
    // holds the thread for `ms` once that many writes were made, right after the port has set
    // a timer for its next delivery. What falls due meanwhile waits in the queues.
    let stall = null;
    function holdThread() {
        if (!stall || record.writes.length < stall.afterWrites) return;
        const until = performance.now() + stall.ms;
        stall = null;
        record.events.push(stamp({event: 'stall'}));
        while (performance.now() < until) {
            // the page's thread is busy
        }
        record.events.push(stamp({event: 'stall-end'}));
    }

    // A port that takes its time: while held, each write and line change waits (neither done
    // nor recorded) until the test releases the port, as a port does whose system call has not
    // returned. hold({afterWrites}) holds from that many writes on; `waiting` counts the calls
    // held, for the test to wait on.
    let gate = null;
    const holding = {waiting: 0};
    async function passGate() {
        if (!gate || record.writes.length < gate.afterWrites) return;
        holding.waiting += 1;
        await gate.open;
        holding.waiting -= 1;
    }
    function hold({afterWrites = 0} = {}) {
        let open;
        gate = {afterWrites, open: new Promise((resolve) => (open = resolve)), release: () => open()};
    }
    function release() {
        const held = gate;
        gate = null;
        held?.release();
    }

    class MockPort extends EventTarget {
        constructor() {
            super();
            this.readable = null;
            this.writable = null;
            this.chip = null;
            this.controller = null;
            this.unplugged = false;
            this.lines = {dataTerminalReady: false, requestToSend: false};
            this.pumpGeneration = 0;
            this.ondisconnect = null;
            this.byteMs = 0; // one byte on the wire at the port's settings
            this.sendingUntil = 0; // when the page's last write is all on the wire
        }

        // The earliest time worth waking for: the model's next event, but not before the page's
        // own packet is on the wire (a stop-and-wait bootloader answers only after it), and not
        // sooner than ShortestWaitMs. Bytes for the page come at most that much late.
        wakeTime(next) {
            return Math.max(start + next, this.sendingUntil, performance.now() + ShortestWaitMs);
        }

        getInfo() {
            return {usbVendorId: VendorFtdi, usbProductId: ProductFtdi};
        }

        async open(settings) {
            record.opens.push(stamp({settings}));
            if (this.unplugged) throw new DOMException('The device has been lost.', 'NetworkError');
            if (this.readable) throw new DOMException('The port is already open.', 'InvalidStateError');
            if (options.openError) throw new DOMException('Failed to open serial port.', options.openError);
            this.chip = await loadChip();
            const now = clock();
            const status = this.chip.open(now);
            if (status !== 0) throw new DOMException('Failed to open serial port.', 'NetworkError');
            this.chip.setPort(settings, now);
            const bits = 1 + (settings.dataBits ?? 8) + (settings.stopBits ?? 1) + ((settings.parity ?? 'none') === 'none' ? 0 : 1);
            this.byteMs = (bits * 1000) / settings.baudRate;
            // The system's open raises both lines (DTR and RTS go active).
            this.lines = {dataTerminalReady: true, requestToSend: true};
            this.chip.setLines({dtr: true, rts: true}, now);
            record.events.push(stamp({event: 'open-raises-lines'}));
            this.readable = new ReadableStream({
                start: (controller) => {
                    this.controller = controller;
                },
                cancel: () => {
                    this.controller = null;
                },
            });
            this.writable = new WritableStream({
                write: (chunk) => this.write(chunk),
            });
            this.pump();
        }

        async write(chunk) {
            await passGate();
            if (this.unplugged) throw new DOMException('The device has been lost.', 'NetworkError');
            const bytes = new Uint8Array(chunk.buffer ?? chunk, chunk.byteOffset ?? 0, chunk.byteLength ?? chunk.length);
            record.writes.push(stamp({bytes: Array.from(bytes)}));
            this.sendingUntil = Math.max(this.sendingUntil, performance.now()) + bytes.length * this.byteMs;
            if (this.chip.write(bytes, clock()) < 0) {
                this.unplug();
                throw new DOMException('The device has been lost.', 'NetworkError');
            }
            this.pump();
        }

        // Hands the page the chip's bytes as they reach the host, at the times the model says.
        pump() {
            if (!this.chip || this.unplugged || !this.controller) return;
            const received = this.chip.read(clock());
            if (received === null) {
                this.unplug();
                return;
            }
            if (received.length) this.controller.enqueue(received);
            const next = this.chip.nextEvent();
            const generation = ++this.pumpGeneration;
            if (next === null) return;
            const when = this.wakeTime(next);
            runAt(when, () => {
                if (generation === this.pumpGeneration) this.pump();
            });
        }

        async setSignals(signals) {
            await passGate();
            const entry = stamp({dtr: signals.dataTerminalReady, rts: signals.requestToSend});
            record.signals.push(entry);
            if (this.unplugged) {
                entry.failed = true;
                throw new DOMException('The device has been lost.', 'NetworkError');
            }
            if (!this.readable) {
                entry.failed = true;
                throw new DOMException('The port is closed.', 'InvalidStateError');
            }
            this.lines = {...this.lines, ...signals};
            this.chip.setLines({dtr: this.lines.dataTerminalReady, rts: this.lines.requestToSend}, clock());
            this.pump();
        }

        async close() {
            record.closes.push(stamp({}));
            if (!this.readable) throw new DOMException('The port is already closed.', 'InvalidStateError');
            this.readable = null;
            this.writable = null;
            this.controller = null;
            this.pumpGeneration += 1;
            if (!this.unplugged) this.chip.close(clock());
        }

        // The adapter is pulled out: reads fail, the port reports the loss.
        unplug() {
            if (this.unplugged) return;
            this.unplugged = true;
            this.pumpGeneration += 1;
            record.events.push(stamp({event: 'unplugged'}));
            const lost = new DOMException('The device has been lost.', 'NetworkError');
            try {
                this.controller?.error(lost);
            } catch {
                // already closed
            }
            this.controller = null;
            const event = new Event('disconnect');
            this.dispatchEvent(event);
            this.ondisconnect?.(event);
            serial.dispatchEvent(new Event('disconnect'));
        }
    }

    const port = new MockPort();

    class MockSerial extends EventTarget {
        async requestPort(request) {
            record.requests.push(stamp({request}));
            if (options.chooser === 'cancel') {
                throw new DOMException('No port selected by the user.', 'NotFoundError');
            }
            const filters = request?.filters ?? [];
            const matches = filters.length === 0 || filters.some((f) => f.usbVendorId === VendorFtdi);
            if (!matches) throw new DOMException('No port selected by the user.', 'NotFoundError');
            return port;
        }

        async getPorts() {
            return record.requests.length ? [port] : [];
        }
    }

    const serial = new MockSerial();
    Object.defineProperty(Navigator.prototype, 'serial', {configurable: true, get: () => serial});

    window.__mockSerial = {
        record,
        port,
        unplug: () => port.unplug(),
        flash: async () => Array.from((await loadChip()).flash()),
        chipLog: async () => (await loadChip()).takeLog(),
        clock,
        stall: (afterWrites, ms) => {
            stall = {afterWrites, ms};
        },
        hold,
        release,
        holding,
    };
}
