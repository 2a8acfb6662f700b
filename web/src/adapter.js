// Reaching the adapter, for the page and the install button alike: which route the browser
// offers (Web Serial, or the FTDI chip directly over WebUSB), choosing and opening the adapter on
// it, and what to say when that fails. In simulate mode the route is the simulated adapter, played
// in the page behind a port of its own.
import {LinkError, LinkFault, SerialLink, choosePort, usbIdentity, webSerialAvailable} from './serial_link.js';
import {simulatedPort} from './simulated_port.js';
import {English} from './texts.js';
import {UsbLink, chooseUsbDevice, webUsbAvailable} from './usb_link.js';

export const Route = Object.freeze({Serial: 'serial', Usb: 'usb', Simulated: 'simulated', None: 'none'});

// Android's Chrome has no Web Serial for FTDI chips (none before version 148, none for FTDI
// after), while WebUSB reaches them.
function onAndroid() {
    if (typeof navigator === 'undefined') return false;
    return navigator.userAgentData?.platform === 'Android' || /\bAndroid\b/.test(navigator.userAgent ?? '');
}

// The route the browser offers first: Web Serial where it can reach the adapter, else WebUSB.
export function preferredRoute() {
    if (webSerialAvailable() && !onAndroid()) return Route.Serial;
    if (webUsbAvailable()) return Route.Usb;
    return Route.None;
}

// True where WebUSB can be offered besides Web Serial (a desktop with both, when the port chooser
// shows no adapter).
export function usbAlsoOffered() {
    return preferredRoute() === Route.Serial && webUsbAvailable();
}

// Asks the person for the adapter on `route` and opens it with the link settings (`constants`
// of the image module); the open leaves both lines clear. Resolves to the open link (SerialLink
// or UsbLink: the wire loop does not tell them apart); rejects with a LinkError.
export async function connectAdapter(constants, route, {SimulateTexts} = English) {
    let link;
    if (route === Route.Serial) {
        link = new SerialLink(await choosePort(constants.usbVendorId));
    } else if (route === Route.Usb) {
        link = new UsbLink(await chooseUsbDevice(constants.usbVendorId));
    } else if (route === Route.Simulated) {
        try {
            link = new SerialLink(await simulatedPort());
        } catch (error) {
            throw new LinkError(LinkFault.Other, error);
        }
        link.identity = SimulateTexts.identity;
    } else {
        throw new LinkError(LinkFault.NoWebSerial);
    }
    try {
        await link.open(constants);
        // The open raises both lines on most systems; the sequence starts from both clear.
        await link.setLines(false, false);
    } catch (error) {
        await link.close();
        throw error instanceof LinkError ? error : new LinkError(LinkFault.Other, error);
    }
    return link;
}

// "USB 0403:6001" for an open link, or "".
export function linkIdentity(link) {
    return link.identity ?? usbIdentity(link.port);
}

// What to tell the person when the adapter could not be had, in the language of `texts`
// (texts.js's textsFor; English by default).
export function linkErrorText(error, {Texts, UsbTexts} = English) {
    const fault = error instanceof LinkError ? error.fault : LinkFault.Other;
    const messages = {
        [LinkFault.NoWebSerial]: webUsbAvailable() ? Texts.noWebSerial : UsbTexts.neitherApi,
        [LinkFault.NoWebUsb]: UsbTexts.neitherApi,
        [LinkFault.Cancelled]: Texts.cancelled,
        [LinkFault.Busy]: Texts.busy,
        [LinkFault.Lost]: Texts.unplugged,
        [LinkFault.ClaimFailed]: UsbTexts.claimFailed,
    };
    return messages[fault] ?? Texts.openFailed(error?.cause?.message ?? error?.message ?? String(error));
}
