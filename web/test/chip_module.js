// The simulated adapter's chip for the tests: the page's own chip module (../src/chip_module.js),
// loaded by default from build/web/modules of this source tree.
import {loadChipModule as loadFrom} from '../src/chip_module.js';

export {ChipStatus, configText} from '../src/chip_module.js';

// Loads the module. `options.moduleUrl`: the folder holding quorvel_chip.js and .wasm (default:
// build/web/modules of this source tree; in Node also a path).
export function loadChipModule(options = {}) {
    return loadFrom({moduleUrl: new URL('../../build/web/modules/', import.meta.url), ...options});
}
