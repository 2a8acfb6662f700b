// One upload over an open link: the timed line sequence that brings up the bootloader, then the
// transfer (probe, blocks, resends, give-up), as one asynchronous loop without threads. Every
// number comes from the image module's constants, which come from the command line's own
// definitions.
//
// The link: setLines(dtr, rts) moves both lines in one call, setRts(rts) RTS alone, write(bytes)
// sends, and queue (a ByteQueue) holds what came back. The loop knows no more of it than that.
//
// `packets`: the upload's own block packets (module.packets() when Upload was pressed), so that a
// file read meanwhile cannot change what is still to send.

// The outcomes of a transfer that ran to its end.
export const Outcome = Object.freeze({Finished: 'finished', NoAnswer: 'no-answer'});

// Resolves after `ms`, or rejects with the signal's reason once aborted.
export function sleep(ms, signal) {
    return new Promise((resolve, reject) => {
        if (signal?.aborted) {
            reject(signal.reason);
            return;
        }
        const timer = setTimeout(() => {
            signal?.removeEventListener('abort', onAbort);
            resolve();
        }, ms);
        function onAbort() {
            clearTimeout(timer);
            reject(signal.reason);
        }
        signal?.addEventListener('abort', onAbort, {once: true});
    });
}

// The upload command once the image is ready: the reset sequence with its delays, then the
// transfer. `invert()` is asked afresh at every line step; `restoreBoot` is read once.
// Returns what runTransfer returns.
export async function runUpload({link, module, packets, invert, restoreBoot, signal, onStep, onProgress, onResend}) {
    const c = module.constants;
    const step = (name) => onStep?.(name);

    // The system's open moved both lines, which restarts the adapter's chip into its bootloader:
    // let that bootloader give up before the sequence's probe could meet it.
    step('settle');
    await sleep(Math.max(0, link.openedAt + c.firstOpenSettleMs - performance.now()), signal);

    // As the adapter's open leaves them, then both at the Invert level.
    await link.setLines(false, false);
    await link.setLines(invert(), invert());
    await sleep(c.firstStepDelayMs, signal);

    if (restoreBoot) {
        step('restore-boot');
        await link.setRts(!invert());
        await sleep(c.restoreCommandDelayMs, signal);
        // Whatever the firmware (or a stopped upload) sent so far is not this command's.
        link.queue.clear();
        await link.write(module.restoreBootCommand);
        step('restore-boot-sent');
        await sleep(c.restoreWriteDelayMs, signal);
        await link.setLines(invert(), invert());
        await sleep(c.resetSettleDelayMs, signal);
    }

    step('reset');
    return runTransfer({
        link,
        module,
        packets,
        signal,
        onProgress,
        onResend,
        // The probe is out: this line change resets the adapter into its bootloader.
        afterFirstProbe: () => link.setLines(!invert(), !invert()),
        onBlocks: () => step('blocks'),
    });
}

// The transfer: purges, sends the probe, then each block once the one before was acknowledged;
// a wrong reply or a wait that ran out resends the same packet, until the packet's allowance is
// used up. Ends with {outcome, blockPhaseMs, blocks}; clears both lines after the last
// acknowledgement. Rejects when stopped (the signal's reason) or when the link fails.
//
// With `afterFirstProbe` (the line step that resets the adapter into its bootloader) the receive
// side is held for the first probe's whole wait, and what came meanwhile is dropped with the
// probe's resend: a chip whose bootloader already ran (a blank chip, one just stopped or left
// without an answer) answers the probe sent before its reset, and that answer, taken for the
// fresh bootloader's, would send block 0 to a bootloader still waiting for its probe. The hold
// outlasts the reset step: the adapter's USB chip passes an answer on only when its latency
// timer runs out, after the step, and a page cannot purge it there. It costs nothing: the
// bootloader that the reset starts has seen no probe, so nothing could end this wait early.
export async function runTransfer({link, module, packets, signal, afterFirstProbe, onBlocks, onProgress, onResend}) {
    const c = module.constants;
    const queue = link.queue;
    const probeReply = c.probeReply;

    let packet = module.probe;
    let expected = probeReply.length;
    let waitMs = c.probeReplyWaitMs;
    let budget = c.probeRetries;
    let retriesLeft = budget;
    let deadline = 0;
    let block = -1; // the block in flight, -1 during the probe
    let blockPhaseStart = 0;
    let nextOffset = 0;

    async function send() {
        await link.write(packet);
        deadline = performance.now() + waitMs;
    }

    async function sendNextBlock() {
        block += 1;
        packet = packets[block];
        expected = 1;
        waitMs = c.blockReplyWaitMs;
        budget = c.blockRetries;
        retriesLeft = budget;
        await send();
        nextOffset = (block + 1) * c.blockSize;
        onProgress?.(nextOffset);
    }

    // False when the allowance is used up: the upload gives up and writes nothing more.
    async function resend(wrongReply) {
        if (retriesLeft <= 0) return false;
        retriesLeft -= 1;
        if (block >= 0) {
            onResend?.({offset: block * c.blockSize, attempt: budget - retriesLeft + 1, wrongReply});
        }
        // Bytes still waiting belong to an earlier transmission: read as the answer to this one,
        // they would send the next block while the chip still programs this one.
        queue.clear();
        await send();
        return true;
    }

    // Bytes from before the transfer (a stopped upload's last answer) are no reply to it.
    queue.clear();
    await send();
    if (afterFirstProbe) {
        await afterFirstProbe();
        // Held: nothing is read before the wait is over (rejects once stopped or lost).
        await queue.waitFor(Infinity, deadline, signal);
        if (!(await resend(false))) return {outcome: Outcome.NoAnswer, blocks: block};
    }

    for (;;) {
        const answered = await queue.waitFor(expected, deadline, signal);
        if (!answered) {
            if (!(await resend(false))) return {outcome: Outcome.NoAnswer, blocks: block};
            continue;
        }
        const reply = queue.take(c.maxReadLength);
        const good =
            block < 0
                ? reply[0] === probeReply[0] && reply[1] === probeReply[1]
                : reply[0] === c.ackByte;
        if (!good) {
            if (!(await resend(true))) return {outcome: Outcome.NoAnswer, blocks: block};
            continue;
        }
        if (block < 0) {
            blockPhaseStart = performance.now();
            onBlocks?.();
        }
        if (block + 1 < packets.length) {
            await sendNextBlock();
            continue;
        }
        const blockPhaseMs = performance.now() - blockPhaseStart;
        await link.setLines(false, false);
        return {outcome: Outcome.Finished, blockPhaseMs, blocks: packets.length};
    }
}

// An upload counts as slow when its blocks took this many times the link's floor or longer; the
// native program with its 2 ms latency timer stays near 1.2 times the floor.
const SlowFactor = 1.6;

// The least time one block can take: the packet and its answer on the wire at the link's baud
// rate, and the chip programming the block in between.
export function blockFloorMs(c) {
    // Bits of one byte on the wire: the start bit, the data bits, a parity bit, the stop bits.
    const bitsPerByte = 1 + c.dataBits + (c.parity === 'none' ? 0 : 1) + c.stopBits;
    const wireMs = ((c.blockPacketSize + 1) * bitsPerByte * 1000) / c.baudRate;
    return wireMs + c.blockProgrammingMs;
}

// For a finished upload whose blocks took much longer than the floor, which the latency timer
// of the adapter's USB chip explains: {msPerBlock, floorMs}; otherwise null.
export function slowBlocks(c, result) {
    if (result.outcome !== Outcome.Finished || !result.blocks) return null;
    const msPerBlock = result.blockPhaseMs / result.blocks;
    const floorMs = blockFloorMs(c);
    return msPerBlock >= SlowFactor * floorMs ? {msPerBlock, floorMs} : null;
}
