// Starts an emscripten module (an ES module built for the web, quorvel_*.js beside its .wasm)
// in the browser or, for tests, in Node.

const inNode = typeof process !== 'undefined' && process.versions != null &&
    process.versions.node != null;

// `name`: the module's file name without extension. `options.moduleUrl`: the folder (a URL, or in
// Node a path) that holds the module's two files; by default `base`, the caller's own folder.
export async function startModule(name, base, options = {}) {
    let folder = options.moduleUrl ?? base;
    if (inNode && !(folder instanceof URL) && !/^[a-z]+:/.test(String(folder))) {
        const {pathToFileURL} = await import('node:url');
        folder = pathToFileURL(String(folder).replace(/\/?$/, '/'));
    }
    folder = new URL(String(folder).replace(/\/?$/, '/'));
    const factory = (await import(new URL(`${name}.js`, folder).href)).default;
    const settings = {};
    if (inNode) {
        // Node cannot fetch a file: URL, so the module gets its bytes handed over.
        const {readFile} = await import('node:fs/promises');
        settings.wasmBinary = await readFile(new URL(`${name}.wasm`, folder));
    }
    return factory(settings);
}

// Copies `bytes` into the module's memory; the caller frees the address with module._free.
export function copyIn(module, bytes) {
    const address = module._malloc(Math.max(bytes.length, 1));
    module.HEAPU8.set(bytes, address);
    return address;
}

// A NUL-terminated UTF-8 copy of `text` in the module's memory; free it with module._free.
export function textIn(module, text) {
    const bytes = new TextEncoder().encode(text);
    const address = module._malloc(bytes.length + 1);
    module.HEAPU8.set(bytes, address);
    module.HEAPU8[address + bytes.length] = 0;
    return address;
}
