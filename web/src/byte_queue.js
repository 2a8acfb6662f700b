// The bytes received from the adapter and not yet taken: the page's receive queue. The wire loop
// waits on it for a reply of a given length, with a deadline, and can be stopped while it waits.

// Resolves in a task of its own, queued behind the tasks already waiting (a message rather than a
// timer: timers may be held back, and run in an order of their own).
function nextTask() {
    return new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
            channel.port1.close();
            resolve();
        };
        channel.port2.postMessage(0);
    });
}

export class ByteQueue {
    constructor() {
        this.bytes = new Uint8Array(0);
        this.failure = null; // the link's error once the port stopped delivering
        this.wake = null;
    }

    get length() {
        return this.bytes.length;
    }

    // Bytes from the port, in the order they came.
    push(chunk) {
        if (chunk.length === 0) return;
        const joined = new Uint8Array(this.bytes.length + chunk.length);
        joined.set(this.bytes);
        joined.set(chunk, this.bytes.length);
        this.bytes = joined;
        this.notify();
    }

    // The port failed (unplugged, read error): every wait, now and later, rejects with `error`.
    fail(error) {
        this.failure = error;
        this.notify();
    }

    // Drops every waiting byte (the purge of the receive queue).
    clear() {
        this.bytes = new Uint8Array(0);
    }

    // Takes up to `max` of the waiting bytes; the rest stays for the next reply.
    take(max) {
        const count = Math.min(max, this.bytes.length);
        const taken = this.bytes.slice(0, count);
        this.bytes = this.bytes.slice(count);
        return taken;
    }

    // Resolves true once at least `count` bytes wait, false when `deadline` (performance.now()
    // time) passes first. Rejects with the link's error, or with the reason of `signal` once
    // aborted.
    //
    // A passed deadline counts only after the port's reader had a turn: when the page's thread
    // was held (a long task, a busy machine) past the deadline, the timer that ends the wait and
    // the task that hands over a reply already due become ready together, and the timer may run
    // first. One task posted behind everything already queued lets that reply in before the wait
    // is called unanswered; a reply that is not there by then was not due.
    async waitFor(count, deadline, signal) {
        let readerHadTurn = false;
        for (;;) {
            if (signal?.aborted) throw signal.reason;
            if (this.failure) throw this.failure;
            if (this.bytes.length >= count) return true;
            const left = deadline - performance.now();
            if (left <= 0) {
                if (readerHadTurn) return false;
                readerHadTurn = true;
                await nextTask();
                continue;
            }
            await new Promise((resolve) => {
                const timer = setTimeout(done, left);
                const onAbort = () => done();
                signal?.addEventListener('abort', onAbort, {once: true});
                this.wake = done;
                function done() {
                    clearTimeout(timer);
                    signal?.removeEventListener('abort', onAbort);
                    resolve();
                }
            });
            this.wake = null;
        }
    }

    notify() {
        const wake = this.wake;
        this.wake = null;
        if (wake) wake();
    }
}
