// The WebUSB link's pure parts under Node: the baud-rate divisor and data format in FTDI's
// encoding, and the status bytes dropped from bulk IN transfers of one or more packets.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {baudDivisor, dataFormat, dropStatusBytes} from '../src/usb_link.js';

test('baud-rate requests: the divisor of the 3 MHz base with FTDI\'s fraction codes', () => {
    const cases = [
        // [baud, value, index]: 500000 is 3 MHz / 6; 9600 is 312.5 (FTDI's own example, 0x4138);
        // 3 and 2 Mbaud have codes of their own; 3/8 puts the code's third bit in index.
        [500000, 6, 0],
        [9600, 0x4138, 0],
        [115200, 26, 0],
        [921600, 0x8003, 0],
        [3000000, 0, 0],
        [2000000, 1, 0],
        [3000000 / 12.375, 12, 1],
        [3000000 / 12.875, 12 | (3 << 14), 1],
    ];
    for (const [baud, value, index] of cases) {
        assert.deepEqual(baudDivisor(baud), {value, index}, `${baud} baud`);
    }
    assert.throws(() => baudDivisor(4000000), RangeError);
    assert.throws(() => baudDivisor(100), RangeError);
});

test('data format: 8N1 is 0x0008; parity and stop bits in their fields', () => {
    assert.equal(dataFormat({dataBits: 8, parity: 'none', stopBits: 1}), 0x0008);
    assert.equal(dataFormat({dataBits: 7, parity: 'even', stopBits: 2}), 0x1207);
    assert.throws(() => dataFormat({parity: 'sometimes'}), RangeError);
});

test('status bytes: two at the start of every packet of a transfer are dropped', () => {
    const s = [0x31, 0x60];
    const cases = [
        {name: 'status only', packet: 64, bytes: [...s], data: []},
        {name: 'one short packet', packet: 64, bytes: [...s, 0x43, 0x0a], data: [0x43, 0x0a]},
        // Two full 8-byte packets and a short one: status bytes sit inside the transfer.
        {name: 'several packets', packet: 8, bytes: [...s, 1, 2, 3, 4, 5, 6, ...s, 7, 8, 9, 10, 11, 12, ...s, 13], data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]},
        {name: 'full packets ending on status only', packet: 4, bytes: [...s, 1, 2, ...s], data: [1, 2]},
    ];
    for (const c of cases) {
        assert.deepEqual(Array.from(dropStatusBytes(Uint8Array.from(c.bytes), c.packet)), c.data, c.name);
    }
});
