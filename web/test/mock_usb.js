// A stand-in for navigator.usb that plays a Quorvel adapter's FTDI chip, as FTDI documents it, in
// front of the simulated chip (the native simulated adapter's model, compiled to WebAssembly):
// vendor requests to the device (0x00 reset, 0x01 modem control with its mask byte, 0x02 flow
// control, 0x03 baud-rate divisor of the 3 MHz base, 0x04 data format, 0x09 latency timer), bulk
// OUT to endpoint 2, and bulk IN from endpoint 1 in packets that each begin with two status bytes
// (an empty packet, status bytes only, every latency period while the chip has nothing). Injected
// before the page loads as a classic script followed by a call of installMockUsb(options). It
// records every request decoded, every write, claim and close, and lets the test pull the
// adapter out.
//
// options:
//   chip: the chip's configuration text (the simulated adapter's format, one `adapter` line)
//   chipModule, chipModuleOptions: as for installMockSerial
//   chooser: 'choose' (default) or 'cancel' (the person closes the chooser)
//   claimError: true: the system's own driver holds the interface (a desktop's FTDI driver)
//   packetSize: the bulk endpoints' packet size (default 64, the chip's at full speed)
//   absent: true: the browser has no navigator.usb at all
//   pieces: true: each read carries at most one byte of the chip's answer, and a read of the
//           status bytes alone comes between two such reads
/* exported installMockUsb */
function installMockUsb(options) {
    'use strict';
    if (options.absent) {
        delete Navigator.prototype.usb;
        return;
    }
    const VendorFtdi = 0x0403;
    const ProductFtdi = 0x6001;
    const InEndpoint = 1;
    const OutEndpoint = 2;
    const Interface = 0;
    const packetSize = options.packetSize ?? 64;
    // The chip's status bytes: modem status (bit 0 always set, CTS and DSR high) and line status
    // (transmitter empty).
    const Status = [0x31, 0x60];
    // FTDI's divisor fraction codes, in eighths: code -> eighths.
    const CodeEighths = [0, 4, 2, 1, 3, 5, 6, 7];
    const BaseClock = 3_000_000;
    // The chip's latency timer after a reset of its USB side.
    const FreshLatencyMs = 16;

    const start = performance.now();
    const clock = () => performance.now() - start;
    const record = {requests: [], controls: [], signals: [], writes: [], claims: [], closes: [], events: [], problems: [], settings: []};
    const stamp = (entry) => ({...entry, at: performance.now()});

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

    // Runs `fn` at performance.now() time `when`: a timer for the long part, message tasks (which
    // the browser does not hold back as it does nested timers) for the last millisecond.
    const channel = new MessageChannel();
    const due = [];
    function runAt(when, fn) {
        const left = when - performance.now();
        if (left > 1) {
            setTimeout(() => runAt(when, fn), Math.floor(left - 1));
            return;
        }
        due.push({when, fn});
        channel.port2.postMessage(0);
    }
    channel.port1.onmessage = () => {
        const {when, fn} = due.shift();
        if (performance.now() >= when) fn();
        else runAt(when, fn);
    };

    const lost = () => new DOMException('A transfer error has occurred.', 'NetworkError');

    class MockDevice {
        constructor() {
            this.vendorId = VendorFtdi;
            this.productId = ProductFtdi;
            this.productName = 'Quorvel USB adapter';
            this.serialNumber = 'QV000001';
            this.opened = false;
            const endpoint = (endpointNumber, direction) => ({endpointNumber, direction, type: 'bulk', packetSize});
            this.configuration = {
                configurationValue: 1,
                interfaces: [{
                    interfaceNumber: Interface,
                    claimed: false,
                    alternate: {alternateSetting: 0, interfaceClass: 0xff, endpoints: [endpoint(InEndpoint, 'in'), endpoint(OutEndpoint, 'out')]},
                }],
            };
            this.chip = null;
            this.unplugged = false;
            this.lines = {dtr: false, rts: false};
            this.port = {baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none'};
            this.latencyMs = FreshLatencyMs;
            this.reading = null; // the pending bulk IN transfer
            this.held = []; // the chip's bytes not yet handed over
            this.pieceNext = false; // pieces: the next read carries a byte (else status bytes alone)
            this.generation = 0;
        }

        get claimed() {
            return this.configuration.interfaces[0].claimed;
        }

        async open() {
            if (this.unplugged) throw new DOMException('The device was disconnected.', 'NotFoundError');
            this.opened = true;
        }

        async selectConfiguration(value) {
            if (value !== 1) throw new DOMException('The configuration value provided is not supported by the device.', 'NotFoundError');
        }

        async claimInterface(number) {
            record.claims.push(stamp({number}));
            if (!this.opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
            if (number !== Interface) throw new DOMException('The interface number provided is not supported by the device in its current configuration.', 'NotFoundError');
            if (options.claimError) throw new DOMException('Unable to claim interface.', 'NetworkError');
            this.chip = await loadChip();
            if (this.chip.open(clock()) !== 0) throw new DOMException('Unable to claim interface.', 'NetworkError');
            this.configuration.interfaces[0].claimed = true;
            this.latencyMs = FreshLatencyMs;
            this.chip.setLatencyTimer(this.latencyMs, clock());
        }

        async releaseInterface(number) {
            if (!this.claimed || number !== Interface) throw new DOMException('The interface is not claimed.', 'InvalidStateError');
            this.configuration.interfaces[0].claimed = false;
            this.endRead(new DOMException('The transfer was cancelled.', 'AbortError'));
            if (!this.unplugged) this.chip.close(clock());
        }

        async close() {
            record.closes.push(stamp({}));
            if (this.claimed) await this.releaseInterface(Interface);
            this.opened = false;
        }

        usable() {
            if (this.unplugged) throw lost();
            if (!this.claimed) throw new DOMException('The interface is not claimed.', 'InvalidStateError');
        }

        problem(text) {
            record.problems.push(text);
        }

        async controlTransferOut(setup, data) {
            this.usable();
            const {requestType, recipient, request, value, index} = setup;
            const entry = stamp({request, value, index});
            record.controls.push(entry);
            if (requestType !== 'vendor' || recipient !== 'device') {
                this.problem(`request 0x${request.toString(16)} sent as ${requestType} to the ${recipient}`);
                return {status: 'stall', bytesWritten: 0};
            }
            const now = clock();
            switch (request) {
                case 0x00: // reset: value 0 the port, 1 and 2 purge the receive and send buffers
                    if (value > 2) this.problem(`reset with value ${value}`);
                    if (value === 0 || value === 1) this.held = [];
                    break;
                case 0x01: { // modem control: mask byte, then levels
                    const mask = (value >> 8) & 0x03;
                    const signal = {};
                    if (mask & 0x01) signal.dtr = (value & 0x01) !== 0;
                    if (mask & 0x02) signal.rts = (value & 0x02) !== 0;
                    if (mask === 0) this.problem(`modem control 0x${value.toString(16)} changes no line`);
                    record.signals.push(stamp(signal));
                    this.lines = {...this.lines, ...signal};
                    this.chip.setLines(this.lines, now);
                    break;
                }
                case 0x02: // flow control: the handshake in wIndex's high byte
                    this.port.flowControl = {0x0000: 'none', 0x0100: 'hardware'}[index & 0xff00] ?? 'other';
                    this.setPort(now);
                    break;
                case 0x03: { // baud rate: the divisor of the 3 MHz base
                    const whole = value & 0x3fff;
                    const eighths = CodeEighths[(value >> 14) | ((index & 0x01) << 2)];
                    let divisor = whole + eighths / 8;
                    if (value === 0) divisor = 1;
                    else if (value === 1) divisor = 1.5;
                    else if (whole < 2) this.problem(`baud divisor value 0x${value.toString(16)}: FTDI allows no divisor below 2 but 1 and 1.5`);
                    entry.divisor = divisor;
                    this.port.baudRate = Math.round(BaseClock / divisor);
                    this.setPort(now);
                    break;
                }
                case 0x04: { // data format: data bits, parity << 8, stop bits << 11, break << 14
                    const bits = value & 0xff;
                    const parity = ['none', 'odd', 'even', 'mark', 'space'][(value >> 8) & 0x07];
                    const stop = [1, 1.5, 2][(value >> 11) & 0x03];
                    if (bits !== 7 && bits !== 8) this.problem(`data format with ${bits} data bits`);
                    Object.assign(this.port, {dataBits: bits, parity: parity ?? 'other', stopBits: stop ?? 0});
                    this.setPort(now);
                    break;
                }
                case 0x09: // latency timer, 1 to 255 ms
                    if (value < 1 || value > 255) {
                        this.problem(`latency timer ${value} ms`);
                        return {status: 'stall', bytesWritten: 0};
                    }
                    entry.latencyMs = value;
                    this.latencyMs = value;
                    this.chip.setLatencyTimer(value, now);
                    break;
                default:
                    this.problem(`unknown request 0x${request.toString(16)}`);
                    return {status: 'stall', bytesWritten: 0};
            }
            this.pump();
            return {status: 'ok', bytesWritten: data?.byteLength ?? 0};
        }

        setPort(now) {
            record.settings.push(stamp({...this.port}));
            this.chip.setPort(this.port, now);
        }

        async transferOut(endpoint, data) {
            this.usable();
            if (endpoint !== OutEndpoint) return {status: 'stall', bytesWritten: 0};
            const bytes = new Uint8Array(data.buffer ?? data, data.byteOffset ?? 0, data.byteLength ?? data.length);
            record.writes.push(stamp({bytes: Array.from(bytes)}));
            if (this.chip.write(bytes, clock()) < 0) {
                this.unplug();
                throw lost();
            }
            this.pump();
            return {status: 'ok', bytesWritten: bytes.length};
        }

        transferIn(endpoint, length) {
            this.usable();
            if (endpoint !== InEndpoint) return Promise.resolve({status: 'stall', data: undefined});
            if (this.reading) return Promise.reject(new DOMException('A transfer is already pending.', 'InvalidStateError'));
            return new Promise((resolve, reject) => {
                this.reading = {resolve, reject, length, since: performance.now()};
                this.pump();
            });
        }

        endRead(error) {
            const reading = this.reading;
            this.reading = null;
            this.generation += 1;
            reading?.reject(error);
        }

        // Hands the pending read the chip's bytes in packets, or its status bytes alone once a
        // latency period passed without any; then waits for the model's next event.
        pump() {
            if (!this.chip || this.unplugged || !this.claimed) return;
            const received = this.chip.read(clock());
            if (received === null) {
                this.unplug();
                return;
            }
            this.held.push(...received);
            const reading = this.reading;
            if (!reading) return;
            const latencyDue = reading.since + this.latencyMs;
            let data = null;
            if (this.held.length && (!options.pieces || this.pieceNext)) {
                const room = Math.floor(reading.length / packetSize) * (packetSize - Status.length);
                const taken = this.held.splice(0, options.pieces ? 1 : room);
                data = [];
                for (let at = 0; at < taken.length; at += packetSize - Status.length) {
                    data.push(...Status, ...taken.slice(at, at + packetSize - Status.length));
                }
                this.pieceNext = false;
            } else if (performance.now() >= latencyDue || (options.pieces && this.held.length)) {
                data = [...Status];
                this.pieceNext = true;
            }
            if (data) {
                this.reading = null;
                this.generation += 1;
                reading.resolve({status: 'ok', data: new DataView(Uint8Array.from(data).buffer)});
                return;
            }
            const next = this.chip.nextEvent();
            const when = Math.min(latencyDue, next === null ? Infinity : start + next);
            const generation = ++this.generation;
            runAt(Math.max(when, performance.now() + 0.25), () => {
                if (generation === this.generation) this.pump();
            });
        }

        async clearHalt() {
            this.usable();
        }

        // The adapter is pulled out: transfers fail, navigator.usb reports the loss.
        unplug() {
            if (this.unplugged) return;
            this.unplugged = true;
            record.events.push(stamp({event: 'unplugged'}));
            this.endRead(lost());
            this.opened = false;
            const event = new Event('disconnect');
            Object.defineProperty(event, 'device', {value: this});
            usb.dispatchEvent(event);
        }
    }

    const device = new MockDevice();

    class MockUsb extends EventTarget {
        async requestDevice(request) {
            record.requests.push(stamp({request}));
            if (options.chooser === 'cancel') throw new DOMException('No device selected.', 'NotFoundError');
            const filters = request?.filters ?? [];
            if (!filters.some((f) => f.vendorId === VendorFtdi)) throw new DOMException('No device selected.', 'NotFoundError');
            return device;
        }

        async getDevices() {
            return record.requests.length ? [device] : [];
        }
    }

    const usb = new MockUsb();
    Object.defineProperty(Navigator.prototype, 'usb', {configurable: true, get: () => usb});

    window.__mockUsb = {
        record,
        device,
        unplug: () => device.unplug(),
        flash: async () => Array.from((await loadChip()).flash()),
        chipLog: async () => (await loadChip()).takeLog(),
        clock,
    };
}
