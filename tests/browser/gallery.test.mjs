// Pictures full size with their folder's others a step away, and comic
// archives in the reading mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { BASE, makeWorkdir, python, startService, launch, newPage, viewer, teardown } from './harness.mjs';

let workdir;
let service;
let browser;

// PNGs of given sizes; the comic's pages in an order that sorting by bytes
// would get wrong (page10 before page2), and macOS's resource forks beside them.
const MAKE = `
import struct, subprocess, sys, zipfile, zlib
def png(w, h):
    rows = b''.join(b'\\0' + b''.join(bytes((x * 5 % 256, y * 7 % 256, 90)) for x in range(w)) for y in range(h))
    def chunk(k, d):
        return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d))
    return b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('album/p1.png', png(40, 30))
    z.writestr('album/p2.png', png(50, 20))
    z.writestr('album/p10.png', png(64, 48))
    z.writestr('album/readme.txt', 'not a picture')
    z.writestr('big/wide.png', png(2000, 100))
    heic = subprocess.run(['convert', 'png:-', 'heic:-'], input=png(30, 20), capture_output=True, check=True).stdout
    z.writestr('phone/IMG_0001.HEIC', heic)
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    for name, w in [('Comic/page10.png', 10), ('Comic/page2.png', 2), ('Comic/page1.png', 1), ('Comic/page3.png', 3)]:
        z.writestr(name, png(w * 4 + 20, 60))
    z.writestr('__MACOSX/Comic/._page1.png', b'fork')
    z.writestr('Comic/credits.txt', 'drawn by hand')
`;

before(async () => {
  workdir = makeWorkdir();
  python(MAKE, join(workdir, 'content', 'album.zip'), join(workdir, 'content', 'comic.cbz'));
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
});

after(() => teardown({ browser, service, workdir }));

const link = (file, entry) => BASE + '/viewer?' + new URLSearchParams({ file, entry });
const entryOf = (page) => new URL(page.url()).searchParams.get('entry');

async function open(url) {
  const page = await newPage(browser.context);
  page.requested = [];
  page.on('request', (r) => page.requested.push(decodeURIComponent(r.url())));
  await page.goto(url);
  await page.waitForSelector('body[data-state=ready]');
  return page;
}

// The picture shown: its entry, its place and its size in pixels, once loaded.
async function shown(page, entry) {
  await page.waitForFunction((e) => document.querySelector('.preview-body')?.dataset.loaded === e, entry);
  return {
    entry: entryOf(page),
    position: await page.textContent('.gallery-position'),
    pixels: await page.textContent('.gallery-pixels'),
  };
}

// A finger moved dx pixels across the middle of the element (the browser's
// own touch input, so the page's touch-action rules apply).
async function swipe(page, selector, dx) {
  if (!page.cdp) {
    page.cdp = await browser.context.newCDPSession(page);
    await page.cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
  }
  const box = await (await page.$(selector)).boundingBox();
  const y = box.y + box.height / 2;
  const x0 = box.x + box.width / 2 - dx / 2;
  await page.cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: x0, y }] });
  for (let k = 1; k <= 5; k++) await page.cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x0 + dx * k / 5, y }] });
  await page.cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

test('a picture steps to its neighbours in name order by keys, buttons and swipes, and fetches the next ahead', async () => {
  const page = await open(link('album.zip', 'album/p2.png'));
  assert.deepEqual(await shown(page, 'album/p2.png'), { entry: 'album/p2.png', position: '2 / 3', pixels: '50 × 20' });
  await page.waitForFunction(() => true);
  assert.ok(page.requested.some((u) => u.includes('file=album/p10.png') && u.includes('action=preview')), 'the next picture is fetched ahead');

  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await shown(page, 'album/p10.png'), { entry: 'album/p10.png', position: '3 / 3', pixels: '64 × 48' });
  assert.ok(await page.isDisabled('.gallery-next'), 'the last picture has no next');
  await page.keyboard.press('ArrowRight');
  assert.equal(entryOf(page), 'album/p10.png');

  await page.click('.gallery-prev');
  assert.equal((await shown(page, 'album/p2.png')).position, '2 / 3');
  await swipe(page, '.gallery-stage', 120);
  assert.equal((await shown(page, 'album/p1.png')).pixels, '40 × 30');
  await swipe(page, '.gallery-stage', -120);
  await shown(page, 'album/p2.png');

  // In the folder tree, left and right on the row shown step through the pictures too.
  await page.click('.row:has(.label:text-is("p2.png"))');
  await page.keyboard.press('ArrowLeft');
  await shown(page, 'album/p1.png');
  assert.equal(await page.textContent('.row.active .label'), 'p1.png');

  // A reload shows the same picture.
  await page.reload();
  assert.equal((await shown(page, 'album/p1.png')).position, '1 / 3');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a picture zooms in and out, to its own pixels and back to fit', async () => {
  const page = await open(link('album.zip', 'big/wide.png'));
  await shown(page, 'big/wide.png');
  const scale = () => page.$eval('.gallery-image', (i) => i.dataset.scale);
  const width = () => page.$eval('.gallery-image', (i) => Math.round(i.getBoundingClientRect().width));
  const pane = await page.$eval('.gallery-stage', (s) => s.clientWidth);
  assert.ok(await width() <= pane, 'a wide picture fits the pane');
  await page.click('.gallery-fit');
  assert.equal(await scale(), '1');
  assert.equal(await width(), 2000);
  await page.click('.gallery-zoom-in');
  assert.equal(await width(), 2500);
  await page.keyboard.press('-');
  assert.equal(await width(), 2000);
  await page.keyboard.press('0');
  assert.equal(await scale(), 'fit');
  assert.ok(await width() <= pane);
  await page.dblclick('.gallery-stage');
  assert.equal(await width(), 2000);
  await page.close();

  // Fit never enlarges a small picture; swipes do nothing while zoomed (the finger pans).
  const small = await open(link('album.zip', 'album/p10.png'));
  await shown(small, 'album/p10.png');
  assert.equal(await small.$eval('.gallery-image', (i) => Math.round(i.getBoundingClientRect().width)), 64);
  await small.keyboard.press('+');
  await swipe(small, '.gallery-stage', 120);
  assert.equal(entryOf(small), 'album/p10.png');
  assert.deepEqual(small.scriptErrors, []);
  await small.close();
});

test('a HEIC photo from a phone shows converted to JPEG by the service', async () => {
  const page = await open(link('album.zip', 'phone/IMG_0001.HEIC'));
  assert.equal((await shown(page, 'phone/IMG_0001.HEIC')).pixels, '30 × 20');
  assert.match(await page.getAttribute('.gallery-image', 'src'), /^\/api\/picture\?/);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a comic opens as pages in natural order, one or two at a time, and keeps its place', async () => {
  const page = await open(viewer('comic.cbz'));
  const pages = () => page.$$eval('.comic-page', (imgs) => imgs.map((i) => i.alt));
  const position = () => page.textContent('.comic-position');
  await page.waitForSelector('.comic-page');
  assert.deepEqual(await pages(), ['page1.png']);
  assert.equal(await position(), 'Page 1 of 4');
  const order = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('ArrowRight');
    order.push(...await pages());
  }
  assert.deepEqual(order, ['page2.png', 'page3.png', 'page10.png']);
  assert.equal(entryOf(page), 'Comic/page10.png');
  await page.keyboard.press('ArrowRight');
  assert.equal(await position(), 'Page 4 of 4');

  await page.reload();
  await page.waitForSelector('.comic-page');
  assert.deepEqual(await pages(), ['page10.png']);

  await page.keyboard.press('Home');
  await page.click('.comic-double');
  assert.deepEqual(await pages(), ['page1.png'], 'the cover stands alone');
  await page.click('.comic-next');
  assert.deepEqual(await pages(), ['page2.png', 'page3.png']);
  assert.equal(await position(), 'Pages 2–3 of 4');
  await page.click('.comic-rtl');
  assert.deepEqual(await pages(), ['page3.png', 'page2.png'], 'right to left, the first page is on the right');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await pages(), ['page10.png']);
  await swipe(page, '.comic-stage', -120); // a swipe to the left goes back when reading right to left
  assert.deepEqual(await pages(), ['page3.png', 'page2.png']);
  await page.click('.comic-rtl');
  await page.click('.comic-double');

  // "All entries" leaves for the tree with the page shown; Read returns.
  await page.click('.comic-close');
  await shown(page, 'Comic/page2.png');
  assert.equal(await page.$('.comic-reader'), null);
  assert.equal(await page.textContent('.row.active .label'), 'page2.png');
  await page.click('.comic-open');
  assert.deepEqual(await pages(), ['page2.png']);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();

  // A copied link to a page opens the reader there; one to another entry opens the tree.
  const copy = await open(link('comic.cbz', 'Comic/page3.png'));
  await copy.waitForSelector('.comic-page[alt="page3.png"]');
  await copy.close();
  const other = await open(link('comic.cbz', 'Comic/credits.txt'));
  await other.waitForSelector('.text-preview');
  assert.equal(await other.$('.comic-reader'), null);
  await other.close();
});
