// The page's files as shipped: the zip holds the site with the licence and a readme, and its HEX
// reader loads in Node as Debian 12's Node 18 loads it, where a .js file is an ES module only
// under a package.json that says so.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, readdirSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {basename, join} from 'node:path';
import {after, before, test} from 'node:test';

import {loadImageModule} from '../src/image_module.js';
import {modulesFolder, repository, siteFolder, siteZip} from './build_paths.js';

let unpacked;
let folder;
before(() => {
    assert.ok(siteZip, 'QUORVEL_WEB_ZIP names the web zip (ctest --preset web sets it)');
    unpacked = mkdtempSync(join(tmpdir(), 'quorvel-web-zip-'));
    execFileSync('cmake', ['-E', 'tar', 'xf', siteZip], {cwd: unpacked});
    folder = join(unpacked, basename(siteZip, '.zip'));
});
after(() => rmSync(unpacked, {recursive: true, force: true}));

test('the tests run as Node 18 would: no guessing of ES modules from their syntax', () => {
    for (const flag of ['--no-experimental-detect-module', '--no-experimental-require-module']) {
        if (process.allowedNodeEnvironmentFlags.has(flag)) {
            assert.ok((process.env.NODE_OPTIONS ?? '').split(' ').includes(flag), `${flag} is set`);
        }
    }
});

test('the zip holds the page, its favicon, the licence and a readme', () => {
    const files = (dir, prefix = '') => readdirSync(join(dir, prefix), {withFileTypes: true}).flatMap((entry) =>
        entry.isDirectory() ? files(dir, join(prefix, entry.name)) : [join(prefix, entry.name)]);
    const shipped = files(folder).sort();
    assert.deepEqual(shipped.filter((f) => !f.startsWith('src/')),
                     ['LICENSE', 'README.txt', 'examples/vendor/blink.hex', 'examples/vendor/firmware.json',
                      'examples/vendor/index.html', 'favicon.svg', 'index.html']);
    for (const file of ['app.js', 'upload.js', 'image_module.js', 'quorvel_image.js', 'quorvel_image.wasm', 'package.json',
                        'quorvel-install.js', 'simulated_port.js', 'chip_module.js', 'quorvel_chip.js', 'quorvel_chip.wasm']) {
        assert.ok(shipped.includes(`src/${file}`), `src/${file} in the zip`);
    }
    assert.match(readFileSync(join(folder, 'LICENSE'), 'utf8'), /^MIT License/);
    assert.match(readFileSync(join(folder, 'README.txt'), 'utf8'), /https:\/\//);
    assert.match(readFileSync(join(folder, 'index.html'), 'utf8'), /<link rel="icon" href="favicon.svg"/);
});

// Each copy of the modules, loaded by the page's own loader beside it where there is one: the
// build's, the site's and the zip's (the Debian package installs the site's).
const copies = [
    ['the build', () => modulesFolder, false],
    ['the site', () => join(siteFolder, 'src'), true],
    ['the zip', () => join(folder, 'src'), true],
];
for (const [name, where, withPage] of copies) {
    test(`the HEX reader in ${name}'s copy loads as an ES module`, async () => {
        const dir = where();
        assert.deepEqual(JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')), {type: 'module'});
        const load = withPage ? (await import(join(dir, 'image_module.js'))).loadImageModule : loadImageModule;
        const reader = await load({moduleUrl: dir});
        const blink = readFileSync(join(repository, 'examples/blink.hex'));
        assert.ok(reader.readHex(blink, 'blink.hex').ok);
        assert.equal(reader.packet(0).length, reader.constants.blockPacketSize);
    });
}
