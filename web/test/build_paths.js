// Where the Node tests find what the builds made: the web preset's modules and a native
// quorvel-loader to compare with (set by CTest; by hand: QUORVEL_WEB_MODULES and QUORVEL_CLI).
import {existsSync} from 'node:fs';
import {fileURLToPath} from 'node:url';

const sourceTree = fileURLToPath(new URL('../../', import.meta.url));

export const modulesFolder =
    process.env.QUORVEL_WEB_MODULES || `${sourceTree}build/web/modules`;
export const repository = sourceTree;
// The page as served, and its zip (set by CTest; by hand: QUORVEL_WEB_SITE and QUORVEL_WEB_ZIP).
export const siteFolder = process.env.QUORVEL_WEB_SITE || `${sourceTree}build/web/site`;
export const siteZip = process.env.QUORVEL_WEB_ZIP || '';

// The native command line; throws with what to do when it is missing.
export function commandLine() {
    const cli = process.env.QUORVEL_CLI || `${sourceTree}build/default/bin/quorvel-loader`;
    if (!existsSync(cli)) {
        throw new Error(`no native quorvel-loader at ${cli}: build one (cmake --build --preset ` +
                        'default --target quorvel-loader) or name it in QUORVEL_CLI');
    }
    return cli;
}
