// The command line's HEX reader, flash image and packet builder, compiled to WebAssembly
// (quorvel_image.js and .wasm beside this file): the page reads the file and sends the very bytes
// that `quorvel-loader image` and `quorvel-loader packets` write.
import {copyIn, startModule, textIn} from './module_loader.js';

// Loads the module. `options.moduleUrl`: the folder holding quorvel_image.js and .wasm (default:
// this file's folder; in Node also a path). Returns the reader with the engine's constants.
export async function loadImageModule(options = {}) {
    const module = await startModule('quorvel_image', new URL('./', import.meta.url), options);
    const constants = deepFreeze(JSON.parse(module.UTF8ToString(module._qv_constants())));

    const result = (ok, fileName) => {
        const summary = module.UTF8ToString(module._qv_hex_summary());
        return {
            ok,
            // The reader's summary, and the line the command line prints for the file.
            summary,
            summaryLine: ok ? `${fileName}: ${summary}` : '',
            // "FILE:LINE: reason" (or "FILE: reason"), as the command line shows it.
            error: ok ? '' : module.UTF8ToString(module._qv_hex_message()),
            line: module._qv_hex_line(),
            // The patched image, offsets 0..uploadSize-1: what an upload sends (a copy).
            image: ok ? module.HEAPU8.slice(module._qv_image(),
                                            module._qv_image() + constants.uploadSize)
                      : new Uint8Array(0),
        };
    };

    return {
        constants,
        // The probe byte and the restore-boot command, as bytes to write.
        probe: Uint8Array.of(constants.probeByte),
        restoreBootCommand: Uint8Array.from(constants.restoreBootCommand),

        // Reads an Intel HEX file's bytes; `fileName` stands for the file in messages. A good file
        // becomes the image that packet() takes its blocks from.
        readHex(bytes, fileName) {
            const name = textIn(module, fileName);
            try {
                if (bytes.length > constants.maxFileSize) {
                    module._qv_refuse_too_large(name);
                    return result(false, fileName);
                }
                const data = copyIn(module, bytes);
                try {
                    return result(module._qv_read_hex(data, bytes.length, name) === 1, fileName);
                } finally {
                    module._free(data);
                }
            } finally {
                module._free(name);
            }
        },

        // Every block packet of the last good file's image, in order: an upload's own copy, which
        // a file read later leaves as it is.
        packets() {
            return Array.from({length: constants.blockCount}, (_, index) => this.packet(index));
        },

        // The exact bytes of block packet `index` (0..blockCount-1) of the last good file's image.
        packet(index) {
            if (!Number.isInteger(index) || index < 0 || index >= constants.blockCount) {
                throw new RangeError(`block ${index} is outside 0..${constants.blockCount - 1}`);
            }
            const address = module._qv_packet(index);
            return module.HEAPU8.slice(address, address + module._qv_packet_length());
        },
    };
}

function deepFreeze(value) {
    if (value !== null && typeof value === 'object') {
        Object.values(value).forEach(deepFreeze);
        Object.freeze(value);
    }
    return value;
}
