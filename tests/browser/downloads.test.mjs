// Downloads in the viewer: the preview pane's Download button, the whole text
// in a new tab, and entries ticked in the tree downloaded as one ZIP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { makeWorkdir, python, startService, launch, newPage, viewer, teardown } from './harness.mjs';

let workdir;
let service;
let browser;
const LONG = Array.from({ length: 20000 }, (_, i) => `line ${String(i).padStart(6, '0')}\n`).join('');

before(async () => {
  workdir = makeWorkdir();
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('docs/long.txt', ''.join('line %06d\\n' % i for i in range(20000)))
    z.writestr('docs/short.txt', 'short')
    z.writestr('photos/a.jpg', bytes(range(256)) * 10)
    z.writestr('photos/sub/b.txt', 'bee')
`, join(workdir, 'content', 'album.zip'));
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
});

after(() => teardown({ browser, service, workdir }));

async function openViewer() {
  const page = await newPage(browser.context);
  await page.goto(viewer('album.zip'));
  await page.waitForSelector('body[data-state=ready]');
  return page;
}

const row = (name) => `.row:has(.label:text-is("${name}"))`;

function zipNames(path) {
  return execFileSync('/usr/bin/python3', ['-c', 'import sys, zipfile; print("\\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))', path])
    .toString().trim().split('\n');
}

test('the Download button saves the whole entry; a new tab shows the whole text', async () => {
  const page = await openViewer();
  await page.click(row('long.txt'));
  await page.waitForSelector('.text-preview');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.download-btn')]);
  assert.equal(download.suggestedFilename(), 'long.txt');
  assert.equal(readFileSync(await download.path(), 'utf8'), LONG);

  const [tab] = await Promise.all([browser.context.waitForEvent('page'), page.click('.preview-actions a[target=_blank]')]);
  await tab.waitForLoadState();
  assert.equal((await tab.textContent('body')).length, LONG.length);
  await tab.close();
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('ticked entries download as one ZIP; keyboard selection and navigation work', async () => {
  const page = await openViewer();
  assert.equal(await page.textContent('.selection-count'), 'Tick entries to download them together');
  assert.ok(await page.isDisabled('.selection-bar button:text-is("Download as ZIP")'));
  await page.click(`${row('a.jpg')} .row-check`);
  // Ctrl+Space ticks the active row; the arrows still move.
  await page.click(row('b.txt'));
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.textContent('.row.active .label'), 'sub');
  await page.keyboard.press('Control+Space');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.textContent('.row.active .label'), 'b.txt');
  assert.equal(await page.textContent('.selection-count'), '2 selected');
  assert.ok(await page.isChecked(`${row('sub')} .row-check`));

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.selection-bar button:text-is("Download as ZIP")')]);
  assert.equal(download.suggestedFilename(), 'photos.zip');
  assert.deepEqual(zipNames(await download.path()), ['a.jpg', 'sub/b.txt']);

  // A folder row's own link (shown on the active or hovered row) takes the folder whole.
  await page.hover(row('docs'));
  const [folder] = await Promise.all([page.waitForEvent('download'), page.click(`${row('docs')} .row-zip`)]);
  assert.equal(folder.suggestedFilename(), 'docs.zip');
  assert.deepEqual(zipNames(await folder.path()), ['docs/long.txt', 'docs/short.txt']);

  // A ZIP that cannot be made says why in the bar; the viewer stays.
  await page.evaluate(() => import('/assets/selection.js').then((m) => m.downloadZip('album.zip', ['no/such/folder'])));
  await page.waitForSelector('.selection-bar .error-box');
  assert.equal(await page.textContent('.selection-bar .error-message'), 'No matching entries in the archive');
  assert.ok(await page.isVisible('.list-scroll'));

  await page.click('.selection-bar button:text-is("Clear selection")');
  assert.equal(await page.textContent('.selection-count'), 'Tick entries to download them together');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});
