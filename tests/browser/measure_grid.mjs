// Prints how long a folder of 500 phone-sized pictures (4032 x 3024 JPEGs in
// a ZIP) takes to show its first screen of thumbnails after the listing is
// drawn: first with nothing cached (the service makes every thumbnail), then
// again with the browser's cache cleared (the service answers from its own).
//
//   CRATELENS_BIN=build/cratelens node tests/browser/measure_grid.mjs [pictures]
//
// Needs ImageMagick's convert for the picture. Uses port 8888: run it where
// no other service listens there.
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { makeWorkdir, python, startService, launch, BASE } from './harness.mjs';

const N = Number(process.argv[2] || 500);
const workdir = makeWorkdir();
const photo = join(workdir, 'photo.jpg');
execFileSync('/usr/bin/convert', ['-size', '4032x3024', 'plasma:fractal', '-quality', '90', photo]);
python(`
import sys, zipfile
photo, n = open(sys.argv[2], 'rb').read(), int(sys.argv[3])
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(n):
        z.writestr('album/IMG_%04d.jpg' % i, photo)
`, join(workdir, 'content', 'album.zip'), photo, String(N));

const service = await startService(workdir);
const browser = await launch();
try {
  const page = await browser.context.newPage();
  const runs = [];
  for (const label of ['new thumbnails', 'again (service cache)']) {
    await browser.context.clearCookies();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Network.clearBrowserCache');
    await cdp.detach();
    await page.goto(BASE + '/viewer?file=album.zip&entry=album');
    await page.waitForSelector('.thumb-grid img');
    const m = await page.evaluate(() => new Promise((resolve) => {
      const inView = () => [...document.querySelectorAll('.thumb-grid img')].filter((img) => {
        const r = img.getBoundingClientRect();
        return r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
      });
      const check = () => {
        const shown = inView();
        if (shown.length && shown.every((img) => img.complete && img.naturalWidth > 0)) {
          const rendered = performance.getEntriesByName('cratelens:list-rendered')[0]?.startTime ?? 0;
          resolve({ afterListing: performance.now() - rendered, pictures: shown.length });
        } else {
          setTimeout(check, 5);
        }
      };
      check();
    }));
    runs.push(m);
    console.log(`${label.padEnd(24)} first screen (${m.pictures} thumbnails) ${m.afterListing.toFixed(0)} ms after the listing was drawn`);
  }
} finally {
  await browser.close();
  await service.stop();
  rmSync(workdir, { recursive: true, force: true });
}
