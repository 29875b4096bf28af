// The viewer's address names the previewed entry or the opened folder:
// links, reload, Back and Forward, on a wide screen and on a phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { BASE, makeWorkdir, makeSamples, python, startService, launch, newPage, viewer, teardown } from './harness.mjs';

let workdir;
let service;
let browser;

before(async () => {
  workdir = makeWorkdir();
  makeSamples(workdir);
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('top.txt', 'top')
    for i in range(3000):
        z.writestr('many/f%04d.txt' % i, 'file %d' % i)
    z.writestr('名字 #1/a+b c.txt', 'odd name')
`, join(workdir, 'content', 'deep.zip'));
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
});

after(() => teardown({ browser, service, workdir }));

const link = (file, entry) => BASE + '/viewer?' + new URLSearchParams({ file, entry });
const entryOf = (page) => new URL(page.url()).searchParams.get('entry');
const activeName = (page) => page.textContent('.row.active .label');
const previewTitle = (page) => page.$eval('.preview-title', (e) => e.textContent).catch(() => null);

async function open(url, viewport) {
  const page = await newPage(browser.context);
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(url);
  await page.waitForSelector('body[data-state=ready]');
  return page;
}

test('previewing puts the entry in the address; Back returns to the list, Forward to the preview', async () => {
  const page = await open(viewer('samples/demo.zip'));
  assert.equal(entryOf(page), null);
  await page.click('.row:has(.label:text-is("readme.txt"))');
  await page.waitForSelector('.text-preview');
  assert.equal(entryOf(page), 'readme.txt');
  assert.equal(new URL(page.url()).searchParams.get('file'), 'samples/demo.zip');
  // One preview after another replaces the step: one Back reaches the list.
  await page.click('.row:has(.label:text-is("notes.md"))');
  await page.waitForFunction(() => document.querySelector('.preview-title')?.textContent === 'notes.md');
  assert.equal(entryOf(page), 'docs/notes.md');

  await page.goBack();
  await page.waitForSelector('.preview-pane .placeholder');
  assert.equal(entryOf(page), null);
  assert.equal(new URL(page.url()).pathname, '/viewer');
  assert.equal(await activeName(page), 'notes.md', 'the list keeps the row the user stood on');
  await page.goForward();
  await page.waitForFunction(() => document.querySelector('.preview-title')?.textContent === 'notes.md');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a link to an entry opens it selected and previewed, deep in a long folder, and survives a reload', async () => {
  const page = await open(link('deep.zip', 'many/f2999.txt'));
  await page.waitForSelector('.text-preview');
  assert.equal(await previewTitle(page), 'f2999.txt');
  assert.equal(await page.textContent('.text-preview'), 'file 2999');
  assert.equal(await activeName(page), 'f2999.txt');
  assert.ok(await page.isVisible('.row.active'), 'the selected row is scrolled into view');

  await page.reload();
  await page.waitForSelector('.text-preview');
  assert.equal(await previewTitle(page), 'f2999.txt');
  assert.equal(await activeName(page), 'f2999.txt');
  // The link's preview has the archive's list beneath it.
  await page.goBack();
  await page.waitForSelector('.preview-pane .placeholder');
  assert.equal(new URL(page.url()).pathname, '/viewer');
  assert.equal(entryOf(page), 'many');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a link to a folder opens that folder; opening a folder in the tree is kept for a reload', async () => {
  const page = await open(link('deep.zip', 'many'));
  assert.equal(await activeName(page), 'many');
  assert.equal(await page.getAttribute('.row.active', 'aria-expanded'), 'true');
  assert.ok(await page.isVisible('.row:has(.label:text-is("f0000.txt"))'));
  assert.equal(await page.$('.text-preview'), null);

  // Closing a folder names the one above it; opening one names it.
  await page.click('.row.active .twisty');
  assert.equal(entryOf(page), null);
  await page.click('.row:has(.label:text-is("名字 #1")) .twisty');
  assert.equal(entryOf(page), '名字 #1');
  await page.reload();
  await page.waitForSelector('body[data-state=ready]');
  assert.equal(await activeName(page), '名字 #1');
  await page.click('.row:has(.label:text-is("a+b c.txt"))');
  await page.waitForSelector('.text-preview');
  assert.equal(entryOf(page), '名字 #1/a+b c.txt');
  // The address itself opens the same view in a new page.
  const copy = await open(page.url());
  await copy.waitForSelector('.text-preview');
  assert.equal(await copy.textContent('.text-preview'), 'odd name');
  assert.deepEqual([...page.scriptErrors, ...copy.scriptErrors], []);
  await copy.close();
  await page.close();
});

test('an entry that is not in the archive shows the list', async () => {
  const page = await open(link('samples/demo.zip', 'no/such/entry.txt'));
  assert.ok(await page.isVisible('.row:has(.label:text-is("readme.txt"))'));
  assert.equal(entryOf(page), null);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('on a phone, Back from a preview shows the list instead of leaving the archive', async () => {
  const page = await open(BASE + '/', { width: 390, height: 800 });
  await page.goto(viewer('samples/demo.zip'));
  await page.waitForSelector('body[data-state=ready]');
  await page.click('.row:has(.label:text-is("readme.txt"))');
  await page.waitForSelector('.text-preview');
  assert.ok(!(await page.isVisible('.list-pane')), 'the preview covers the list');
  await page.goBack();
  await page.waitForSelector('.list-pane', { state: 'visible' });
  assert.equal(new URL(page.url()).pathname, '/viewer');
  // The preview's own Back button does the same.
  await page.click('.row:has(.label:text-is("readme.txt"))');
  await page.waitForSelector('.text-preview');
  await page.click('.back-btn');
  await page.waitForSelector('.list-pane', { state: 'visible' });
  assert.equal(entryOf(page), null);
  await page.goBack();
  await page.waitForURL(BASE + '/');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a folder of pictures shows their thumbnails; one picked is previewed', async () => {
  const page = await open(link('samples/demo.zip', 'pictures'));
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('.thumb-grid img')];
    return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  const sizes = await page.$$eval('.thumb-grid img', (imgs) => imgs.map((i) => [i.alt, Math.max(i.naturalWidth, i.naturalHeight)]));
  assert.deepEqual(sizes.map((s) => s[0]), ['gradient.png', 'logo.svg']);
  assert.ok(sizes.every((s) => s[1] <= 256), JSON.stringify(sizes));
  await page.click('.thumb:has-text("gradient.png")');
  await page.waitForSelector('.image-preview');
  assert.equal(entryOf(page), 'pictures/gradient.png');
  await page.goBack();
  await page.waitForSelector('.thumb-grid');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});
