// A long listing arrives compressed, shows how much has come while it
// streams in, and can be cancelled.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makeWorkdir, python, startService, launch, newPage, viewer, teardown } from './harness.mjs';

let workdir;
let service;
let browser;

before(async () => {
  workdir = makeWorkdir();
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(20000):
        z.writestr('dir%02d/file%05d.txt' % (i % 50, i), b'')
`, join(workdir, 'content', 'long.zip'));
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name in ['a.png', 'b.mp4', 'c.mp3', 'd.txt', 'e.py', 'f.pdf', 'g.zip', 'h.bin', 'dir/i.txt']:
        z.writestr(name, 'x' * 1000)
`, join(workdir, 'content', 'kinds.zip'));
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
});

after(() => teardown({ browser, service, workdir }));

test('on a slow link the listing comes gzipped and the page counts what has arrived', async () => {
  const page = await newPage(browser.context);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  // About 1 Mbit/s: the compressed listing takes a few seconds.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 40, downloadThroughput: 125000, uploadThroughput: 125000 });
  const listed = page.waitForResponse((r) => r.url().includes('/api/list'));
  await page.goto(viewer('long.zip'));
  const reply = await listed;
  assert.equal(reply.headers()['content-encoding'], 'gzip');
  await page.waitForFunction(() => /^[\d.,]+ (KB|MB) received$/.test(document.querySelector('.listing-received')?.textContent || '')
    && !document.body.dataset.state);
  assert.ok(await page.isVisible('.listing-cancel'));
  await page.waitForSelector('body[data-state=ready]', { timeout: 60000 });
  assert.match(await page.textContent('.archive-totals'), /^20,000 files · 50 folders · 0 B$/);
  await page.click('#lang-switch');
  assert.match(await page.textContent('.archive-totals'), /^20,000 个文件 · 50 个文件夹/);
  await page.click('#lang-switch');
  assert.deepEqual(page.scriptErrors, []);
  await cdp.detach();
  await page.close();
});

test('Cancel stops a listing that has not arrived, and Try again asks anew', async () => {
  const page = await newPage(browser.context);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/list?*', async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  await page.goto(viewer('long.zip'));
  await page.click('.listing-cancel');
  await page.waitForSelector('body[data-state=cancelled]');
  assert.equal(await page.$('.list-scroll'), null);
  release();
  await page.unroute('**/api/list?*');
  await page.click('text=Try again');
  await page.waitForSelector('body[data-state=ready]');
  assert.ok(await page.isVisible('.row:has(.label:text-is("dir00"))'));
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('each kind of entry has its own icon, drawn from the site itself', async () => {
  const page = await newPage(browser.context);
  await page.goto(viewer('kinds.zip'));
  await page.waitForSelector('body[data-state=ready]');
  const icons = await page.$$eval('.row:not([hidden])', (rows) => Object.fromEntries(rows.map((r) =>
    [r.querySelector('.label').textContent, r.querySelector('.icon').className.replace('icon icon-', '')])));
  assert.deepEqual(icons, {
    dir: 'folder', 'i.txt': 'text', 'a.png': 'picture', 'b.mp4': 'video', 'c.mp3': 'audio', 'd.txt': 'text',
    'e.py': 'code', 'f.pdf': 'pdf', 'g.zip': 'archive', 'h.bin': 'file',
  });
  assert.equal(await page.textContent('.row:has(.label:text-is("a.png")) .col-size'), '1,000 B');
  // Every icon is a picture the page's policy lets in.
  const drawn = await page.evaluate(async () => {
    const out = {};
    for (const r of document.querySelectorAll('.row:not([hidden]) .icon')) {
      const url = getComputedStyle(r).backgroundImage.slice(5, -2);
      const img = new Image();
      img.src = url;
      await img.decode().then(() => { out[url.split('/').pop()] = img.naturalWidth > 0; }, () => { out[url.split('/').pop()] = false; });
    }
    return out;
  });
  assert.equal(Object.keys(drawn).length, 9);
  assert.ok(Object.values(drawn).every(Boolean), JSON.stringify(drawn));
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});
