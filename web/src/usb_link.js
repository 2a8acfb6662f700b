// The adapter's FTDI chip driven directly through WebUSB, where Web Serial cannot reach it
// (Chrome on Android): claiming its interface, setting it up with FTDI's vendor requests, the
// receive pump that drops the two status bytes of every bulk IN packet, the lines, and letting it
// go again. It offers the wire loop what SerialLink offers: queue, openedAt, onLost, write,
// setLines, setRts, release and close.
import {ByteQueue} from './byte_queue.js';
import {LinkError, LinkFault, markLinkLost} from './serial_link.js';

// FTDI's vendor requests (bRequest), sent to the device.
export const FtdiRequest = Object.freeze({
    Reset: 0x00, // wValue 0: reset the port
    ModemControl: 0x01, // wValue: lines to change in the high byte, their levels in the low byte
    FlowControl: 0x02, // wValue 0, wIndex high byte 0: no flow control
    BaudRate: 0x03, // wValue and wIndex: the divisor of the chip's 3 MHz base
    DataFormat: 0x04, // wValue: data bits, parity << 8, stop bits << 11
    LatencyTimer: 0x09, // wValue: milliseconds the chip holds a part-filled packet
});
// The lines in the modem-control request: bit 0 DTR, bit 1 RTS; the same bits << 8 say which
// lines the request changes.
export const ModemLine = Object.freeze({Dtr: 0x01, Rts: 0x02, MaskShift: 8});
// The clock the chip divides for its baud rate (FT232R, FT230X and the like).
export const FtdiBaseClock = 3_000_000;
// The latency timer the upload sets, as the command line does through the driver.
export const LatencyTimerMs = 2;
// Bytes of modem and line status at the start of every bulk IN packet.
export const StatusBytes = 2;
// Single-port chips: wIndex names no port.
const PortIndex = 0;
// Bulk IN transfers ask for this many packets at once.
const PacketsPerRead = 8;
// A stalled IN endpoint is cleared and read again this many times in a row before the link counts
// as lost.
const StallRetries = 3;

// FTDI's codes for the fraction of the divisor, in eighths (0, 1/8, ... 7/8).
const FractionCodes = [0, 3, 2, 4, 1, 5, 6, 7];

// {value, index} of the baud-rate request for `baudRate`: the divisor of the 3 MHz base in whole
// units and eighths, the eighths as FTDI's 3-bit code (two bits in value, one in index).
export function baudDivisor(baudRate) {
    const eighths = Math.round((FtdiBaseClock * 8) / baudRate);
    if (eighths < 8 || eighths >= 0x4000 * 8) throw new RangeError(`no FTDI divisor for ${baudRate} baud`);
    // 3 MHz and 2 MHz have codes of their own: divisors 1 and 1.5 cannot be written as the rest.
    if (eighths === 8) return {value: 0, index: PortIndex};
    if (eighths === 12) return {value: 1, index: PortIndex};
    const code = FractionCodes[eighths % 8];
    const whole = Math.floor(eighths / 8);
    return {value: whole | ((code & 0x03) << 14), index: (code >> 2) | PortIndex};
}

// The data-format request's value for Web Serial's names of the settings.
export function dataFormat({dataBits = 8, parity = 'none', stopBits = 1}) {
    const parityCode = {none: 0, odd: 1, even: 2, mark: 3, space: 4}[parity];
    const stopCode = {1: 0, 1.5: 1, 2: 2}[stopBits];
    if (parityCode === undefined || stopCode === undefined) throw new RangeError('unknown data format');
    return dataBits | (parityCode << 8) | (stopCode << 11);
}

// The data of one bulk IN transfer: each `packetSize` bytes are a packet of their own (a transfer
// ends with its first short packet), and each packet begins with the chip's two status bytes.
export function dropStatusBytes(bytes, packetSize) {
    const data = [];
    for (let at = 0; at < bytes.length; at += packetSize) {
        const packet = bytes.subarray(at, Math.min(at + packetSize, bytes.length));
        if (packet.length > StatusBytes) data.push(packet.subarray(StatusBytes));
    }
    if (data.length === 1) return data[0];
    const joined = new Uint8Array(data.reduce((sum, part) => sum + part.length, 0));
    let offset = 0;
    for (const part of data) {
        joined.set(part, offset);
        offset += part.length;
    }
    return joined;
}

export function webUsbAvailable() {
    return typeof navigator !== 'undefined' && 'usb' in navigator && !!navigator.usb;
}

// Asks the person for the adapter's USB device (USB vendor `vendorId`). Rejects with a LinkError.
export async function chooseUsbDevice(vendorId) {
    if (!webUsbAvailable()) throw new LinkError(LinkFault.NoWebUsb);
    try {
        return await navigator.usb.requestDevice({filters: [{vendorId}]});
    } catch (error) {
        if (error?.name === 'NotFoundError' || error?.name === 'AbortError') {
            throw new LinkError(LinkFault.Cancelled, error);
        }
        throw new LinkError(LinkFault.Other, error);
    }
}

// The first interface with a bulk IN and a bulk OUT endpoint: {interfaceNumber, inEndpoint,
// outEndpoint, packetSize}.
function bulkInterface(device) {
    for (const each of device.configuration?.interfaces ?? []) {
        const endpoints = each.alternate?.endpoints ?? [];
        const input = endpoints.find((e) => e.direction === 'in' && e.type === 'bulk');
        const output = endpoints.find((e) => e.direction === 'out' && e.type === 'bulk');
        if (input && output) {
            return {
                interfaceNumber: each.interfaceNumber,
                inEndpoint: input.endpointNumber,
                outEndpoint: output.endpointNumber,
                packetSize: input.packetSize,
            };
        }
    }
    return null;
}

export class UsbLink {
    constructor(device) {
        this.device = device;
        this.queue = new ByteQueue();
        this.ends = null;
        this.pump = null;
        this.openedAt = 0;
        this.lost = false;
        this.closing = false;
        this.onLost = null; // called once when the adapter goes away
        this.onDisconnect = (event) => {
            if (event.device === this.device) this.markLost(new DOMException('The device was disconnected.', 'NotFoundError'));
        };
    }

    // "USB 0403:6001", the device's identity.
    get identity() {
        const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
        return `USB ${hex(this.device.vendorId)}:${hex(this.device.productId)}`;
    }

    // Opens the device, claims its interface and sets the chip up for the link settings (the image
    // module's constants: baudRate, dataBits, stopBits, parity), no flow control, the latency
    // timer at LatencyTimerMs; then starts receiving. Rejects with a LinkError: ClaimFailed when
    // the system's own driver holds the chip.
    async open(settings) {
        try {
            await this.device.open();
            if (this.device.configuration === null) await this.device.selectConfiguration(1);
        } catch (error) {
            throw new LinkError(error?.name === 'SecurityError' ? LinkFault.ClaimFailed : LinkFault.Busy, error);
        }
        this.ends = bulkInterface(this.device);
        if (!this.ends) {
            await this.device.close().catch(() => {});
            throw new LinkError(LinkFault.Other, new Error('the device has no bulk IN and OUT endpoints'));
        }
        try {
            await this.device.claimInterface(this.ends.interfaceNumber);
        } catch (error) {
            await this.device.close().catch(() => {});
            throw new LinkError(LinkFault.ClaimFailed, error);
        }
        navigator.usb.addEventListener('disconnect', this.onDisconnect);
        try {
            const baud = baudDivisor(settings.baudRate);
            await this.control(FtdiRequest.Reset, 0, PortIndex);
            await this.control(FtdiRequest.BaudRate, baud.value, baud.index);
            await this.control(FtdiRequest.DataFormat, dataFormat(settings), PortIndex);
            await this.control(FtdiRequest.FlowControl, 0, PortIndex);
            await this.control(FtdiRequest.LatencyTimer, LatencyTimerMs, PortIndex);
        } catch (error) {
            await this.close();
            throw error instanceof LinkError ? error : new LinkError(LinkFault.Other, error);
        }
        this.openedAt = performance.now();
        this.pump = this.receive();
    }

    // One vendor request to the device; a refused one rejects with a LinkError (Lost once the
    // device is gone).
    async control(request, value, index) {
        if (this.lost) throw this.queue.failure;
        let result;
        try {
            result = await this.device.controlTransferOut({requestType: 'vendor', recipient: 'device', request, value, index});
        } catch (error) {
            this.markLost(error);
            throw this.queue.failure;
        }
        if (result.status !== 'ok') {
            throw new LinkError(LinkFault.Other, new Error(`the chip refused request 0x${request.toString(16).padStart(2, '0')} (${result.status})`));
        }
    }

    async receive() {
        const {inEndpoint, packetSize} = this.ends;
        let stalls = 0;
        while (!this.lost && !this.closing) {
            let result;
            try {
                result = await this.device.transferIn(inEndpoint, packetSize * PacketsPerRead);
            } catch (error) {
                if (!this.closing) this.markLost(error);
                return;
            }
            if (result.status === 'stall') {
                stalls += 1;
                if (stalls > StallRetries) {
                    this.markLost(new Error('the adapter\u2019s IN endpoint keeps stalling'));
                    return;
                }
                await this.device.clearHalt('in', inEndpoint).catch(() => {});
                continue;
            }
            stalls = 0;
            if (!result.data || this.closing) continue;
            const bytes = new Uint8Array(result.data.buffer, result.data.byteOffset, result.data.byteLength);
            this.queue.push(dropStatusBytes(bytes, packetSize));
        }
    }

    markLost(error) {
        markLinkLost(this, error);
    }

    async write(bytes) {
        if (this.lost) throw this.queue.failure;
        let result;
        try {
            result = await this.device.transferOut(this.ends.outEndpoint, bytes);
        } catch (error) {
            this.markLost(error);
            throw this.queue.failure;
        }
        if (result.status !== 'ok' || result.bytesWritten !== bytes.length) {
            throw new LinkError(LinkFault.Other, new Error(`the adapter took ${result.bytesWritten} of ${bytes.length} bytes (${result.status})`));
        }
    }

    // Both lines in one modem-control request.
    async setLines(dtr, rts) {
        const mask = (ModemLine.Dtr | ModemLine.Rts) << ModemLine.MaskShift;
        await this.control(FtdiRequest.ModemControl, mask | (dtr ? ModemLine.Dtr : 0) | (rts ? ModemLine.Rts : 0), PortIndex);
    }

    // RTS alone; DTR stays where it is.
    async setRts(rts) {
        await this.control(FtdiRequest.ModemControl, (ModemLine.Rts << ModemLine.MaskShift) | (rts ? ModemLine.Rts : 0), PortIndex);
    }

    // Clears both lines where the device still answers; never rejects.
    async release() {
        if (this.lost) return;
        try {
            await this.setLines(false, false);
        } catch {
            // the device went away meanwhile: its lines went with it
        }
    }

    // Stops receiving, lets the interface go and closes the device; never rejects.
    async close() {
        this.closing = true;
        navigator.usb?.removeEventListener('disconnect', this.onDisconnect);
        try {
            if (this.ends && !this.lost) await this.device.releaseInterface(this.ends.interfaceNumber);
        } catch {
            // already gone
        }
        try {
            await this.device.close(); // ends the pending transfer
        } catch {
            // a lost device may refuse; it is gone either way
        }
        await this.pump?.catch(() => {});
    }
}
