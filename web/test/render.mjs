// Draws the real page in the middle of an upload of examples/blink.hex (the mock adapter at
// realistic timing) into the PNG file named by the first argument.
import path from 'node:path';

import {Session, chipConfig, chooseFile, connect, press, repo} from './harness.js';

const output = path.resolve(process.argv[2] ?? path.join(repo, 'docs/web.png'));
// Where the picture is taken: this share of the image sent.
const PictureAt = 0.4;

const session = await Session.start();
try {
    const page = await session.open({chip: chipConfig({global: ['timing = realistic']})});
    await page.setViewport({width: 820, height: 900, deviceScaleFactor: 1});
    await connect(page);
    await chooseFile(page, path.join(repo, 'examples/blink.hex'));
    await press(page, '#upload');
    await page.waitForFunction((share) => {
        const bar = document.getElementById('progress');
        return bar.value >= share * bar.max && bar.max > 100;
    }, {timeout: 120_000}, PictureAt);
    await page.evaluate(() => document.activeElement?.blur());
    const main = await page.$('main');
    await main.screenshot({path: output});
    await press(page, '#stop');
    console.log(`render-web: wrote ${output}`);
} finally {
    await session.stop();
}
