// Draws the install button on the vendor example page in the middle of an upload of
// examples/blink.hex (the mock adapter at realistic timing) into the PNG file named by the first
// argument.
import path from 'node:path';

import {Session, chipConfig, repo} from './harness.js';

const output = path.resolve(process.argv[2] ?? path.join(repo, 'docs/install-button.png'));
// Where the picture is taken: this share of the image sent.
const PictureAt = 0.4;

const session = await Session.start();
try {
    const page = await session.open({chip: chipConfig({global: ['timing = realistic']})}, {
        at: '/examples/vendor/',
        ready: () => document.querySelector('quorvel-install')?.getAttribute('state') === 'ready',
    });
    await page.setViewport({width: 720, height: 520, deviceScaleFactor: 1});
    await page.evaluate(() => document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="button"]').click());
    await page.waitForFunction((share) => {
        const bar = document.querySelector('quorvel-install').shadowRoot.querySelector('[part~="progress"]');
        return bar.max > 100 && bar.value >= share * bar.max;
    }, {timeout: 120_000}, PictureAt);
    const main = await page.$('main');
    await main.screenshot({path: output});
    console.log(`render-web: wrote ${output}`);
} finally {
    await session.stop();
}
