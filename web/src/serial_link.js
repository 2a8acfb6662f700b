// The adapter's port through Web Serial: choosing it, opening it with the link settings, the
// receive pump that fills the page's queue, the lines, and letting it go again.
import {ByteQueue} from './byte_queue.js';

// Why a port could not be had, for the page's messages.
export const LinkFault = Object.freeze({
    NoWebSerial: 'no-web-serial', // the browser has no navigator.serial
    Cancelled: 'cancelled', // the person closed the chooser without choosing
    Busy: 'busy', // another program (or tab) has the port open
    Lost: 'lost', // the adapter went away (unplugged) or the port stopped working
    NoWebUsb: 'no-web-usb', // the browser has no navigator.usb
    ClaimFailed: 'claim-failed', // WebUSB: the system's own driver holds the chip
    Other: 'other',
});

export class LinkError extends Error {
    constructor(fault, cause) {
        super(cause?.message ?? fault);
        this.name = 'LinkError';
        this.fault = fault;
        this.cause = cause;
    }
}

// Marks a link (either kind) lost once: its queue fails every wait with the fault, and the
// link's owner hears of it.
export function markLinkLost(link, error) {
    if (link.lost) return;
    link.lost = true;
    const failure = new LinkError(LinkFault.Lost, error);
    link.queue.fail(failure);
    link.onLost?.(failure);
}

export function webSerialAvailable() {
    return typeof navigator !== 'undefined' && 'serial' in navigator && !!navigator.serial;
}

// Asks the person for an FTDI port (USB vendor `vendorId`). Rejects with a LinkError.
export async function choosePort(vendorId) {
    if (!webSerialAvailable()) throw new LinkError(LinkFault.NoWebSerial);
    try {
        return await navigator.serial.requestPort({filters: [{usbVendorId: vendorId}]});
    } catch (error) {
        // The chooser closed without a port: NotFoundError ("No port selected by the user.").
        if (error?.name === 'NotFoundError' || error?.name === 'AbortError') {
            throw new LinkError(LinkFault.Cancelled, error);
        }
        throw new LinkError(LinkFault.Other, error);
    }
}

// "USB 0403:6001" from the port's USB identity, or "" when the port has none.
export function usbIdentity(port) {
    const info = port.getInfo?.() ?? {};
    if (info.usbVendorId === undefined) return '';
    const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
    const product = info.usbProductId === undefined ? '' : `:${hex(info.usbProductId)}`;
    return `USB ${hex(info.usbVendorId)}${product}`;
}

export class SerialLink {
    constructor(port) {
        this.port = port;
        this.queue = new ByteQueue();
        this.reader = null;
        this.pump = null;
        this.openedAt = 0;
        this.lost = false;
        this.onLost = null; // called once when the adapter goes away
        this.onDisconnect = () => this.markLost(new DOMException('The device has been lost.', 'NetworkError'));
    }

    // Opens the port with the link settings (the image module's constants: baudRate, dataBits,
    // stopBits, parity), no flow control, and starts receiving. Rejects with a LinkError (Busy
    // when the port is in use).
    async open({baudRate, dataBits, stopBits, parity}) {
        try {
            await this.port.open({baudRate, dataBits, stopBits, parity, flowControl: 'none'});
        } catch (error) {
            // InvalidStateError: already open (in this page); NetworkError: the system would not
            // open it, which for a present adapter means another program holds it.
            if (error?.name === 'InvalidStateError' || error?.name === 'NetworkError') {
                throw new LinkError(LinkFault.Busy, error);
            }
            throw new LinkError(LinkFault.Other, error);
        }
        this.openedAt = performance.now();
        this.port.addEventListener('disconnect', this.onDisconnect);
        this.pump = this.receive();
    }

    async receive() {
        while (this.port.readable && !this.lost) {
            this.reader = this.port.readable.getReader();
            try {
                for (;;) {
                    const {value, done} = await this.reader.read();
                    if (done) return; // cancelled by close()
                    if (value) this.queue.push(value);
                }
            } catch (error) {
                // A break or framing error leaves the port usable (a new readable comes); a
                // lost device does not.
                if (error?.name === 'NetworkError' || error?.name === 'UnknownError' || !this.port.readable) {
                    this.markLost(error);
                    return;
                }
            } finally {
                this.reader.releaseLock();
                this.reader = null;
            }
        }
    }

    markLost(error) {
        markLinkLost(this, error);
    }

    async write(bytes) {
        if (this.lost) throw this.queue.failure;
        const writer = this.port.writable.getWriter();
        try {
            await writer.write(bytes);
        } catch (error) {
            this.markLost(error);
            throw this.queue.failure;
        } finally {
            writer.releaseLock();
        }
    }

    // Both lines in one call.
    async setLines(dtr, rts) {
        await this.signals({dataTerminalReady: dtr, requestToSend: rts});
    }

    // RTS alone; DTR stays where it is.
    async setRts(rts) {
        await this.signals({requestToSend: rts});
    }

    async signals(levels) {
        if (this.lost) throw this.queue.failure;
        try {
            await this.port.setSignals(levels);
        } catch (error) {
            this.markLost(error);
            throw this.queue.failure;
        }
    }

    // Clears both lines where the port still answers; never rejects.
    async release() {
        if (this.lost) return;
        try {
            await this.port.setSignals({dataTerminalReady: false, requestToSend: false});
        } catch {
            // the port went away meanwhile: its lines went with it
        }
    }

    // Stops receiving and closes the port; never rejects.
    async close() {
        this.port.removeEventListener('disconnect', this.onDisconnect);
        try {
            await this.reader?.cancel();
        } catch {
            // already failed
        }
        await this.pump?.catch(() => {});
        try {
            await this.port.close();
        } catch {
            // a lost port may refuse; it is gone either way
        }
    }
}
