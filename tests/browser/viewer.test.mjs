// The viewer in headless Chromium against the real service, on the demo
// archives made by scripts/make-samples.py and a few made here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, makeWorkdir, makeSamples, python, startService, launch, newPage, viewer, teardown } from './harness.mjs';

let workdir;
let service;
let browser;

before(async () => {
  workdir = makeWorkdir();
  makeSamples(workdir);
  // A text longer than the preview keeps, and a listing with many entries.
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('long.txt', ''.join('line %06d\\n' % i for i in range(20000)))
    for i in range(3000):
        z.writestr('many/f%04d.txt' % i, 'x' * (i % 50))
`, join(workdir, 'content', 'extra.zip'));
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
});

after(() => teardown({ browser, service, workdir }));

async function openViewer(path) {
  const page = await newPage(browser.context);
  await page.goto(viewer(path));
  await page.waitForSelector('body[data-state=ready]');
  return page;
}

const rowNames = (page) => page.$$eval('.row:not([hidden]) .label', (els) =>
  els.map((e) => ({ name: e.textContent, top: new DOMMatrix(getComputedStyle(e.closest('.row')).transform).m42 }))
    .sort((a, b) => a.top - b.top).map((e) => e.name));

test('the tree lists the archive, folders first, with totals', async () => {
  const page = await openViewer('samples/demo.zip');
  assert.equal(await page.textContent('.archive-name'), 'demo.zip');
  assert.match(await page.textContent('.archive-totals'), /^9 files · 6 folders · /);
  // A small archive opens all its folders.
  assert.deepEqual(await rowNames(page), [
    'bin', 'blob.dat', 'docs', 'data', 'config.json', 'table.csv', 'notes.md', 'pictures', 'gradient.png', 'logo.svg',
    'scripts', 'hello.sh', 'sounds', 'chime.wav', 'readme.txt',
  ]);
  assert.equal(await page.getAttribute('.row:has(.label:text-is("data"))', 'aria-level'), '2');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('keyboard, filter and sorting work on the list', async () => {
  const page = await openViewer('samples/demo.zip');
  await page.focus('.list-scroll');
  // First row is active on focus; Left collapses "bin", Down moves to "docs".
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.textContent('.row.active .label'), 'docs');
  assert.deepEqual((await rowNames(page)).slice(0, 3), ['bin', 'docs', 'data']);
  await page.keyboard.press('End');
  assert.equal(await page.textContent('.row.active .label'), 'readme.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.text-preview');

  await page.keyboard.press('/');
  await page.keyboard.type('CSV');
  await page.waitForFunction(() => document.querySelectorAll('.row:not([hidden])').length === 1);
  assert.equal(await page.textContent('.row:not([hidden]) .label'), 'table.csv');
  assert.equal(await page.textContent('.row:not([hidden]) .where'), 'docs/data');
  // A folder found through the filter opens in its place in the tree.
  await page.fill('.filter', 'data');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.row:not([hidden])').length === 3);
  assert.equal(await page.textContent('.row.active .label'), 'data');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('.filter'), '');
  assert.equal(await page.textContent('.row.active .label'), 'data');
  assert.equal(await page.getAttribute('.row.active', 'aria-expanded'), 'true');
  assert.deepEqual((await rowNames(page)).slice(0, 3), ['bin', 'docs', 'data']);

  await page.click('.sort-btn.col-size');
  const bySize = await rowNames(page);
  assert.equal(bySize[0], 'sounds', 'the largest folder leads when sorted by size');
  assert.ok(bySize.indexOf('chime.wav') < bySize.indexOf('readme.txt'));
  assert.ok(bySize.indexOf('gradient.png') === bySize.indexOf('pictures') + 1);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a picture preview loads', async () => {
  const page = await openViewer('samples/demo.zip');
  await page.click('.row:has(.label:text-is("gradient.png"))');
  const img = await page.waitForSelector('.image-preview');
  await page.waitForFunction((e) => e.complete, img);
  assert.equal(await img.evaluate((e) => e.naturalWidth), 160);
  await page.close();
});

test('a picture that cannot be shown says why: the service\'s error, or an undecodable file', async () => {
  python(`
import sys, zipfile, zlib
data = bytes(range(256)) * 64
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    z.writestr('corrupt.png', data)
    z.writestr('garbage.png', b'not a picture at all')
raw = bytearray(open(sys.argv[1], 'rb').read())
at = raw.index(data)
raw[at + 100] ^= 0xFF  # the stored CRC no longer matches
open(sys.argv[1], 'wb').write(raw)
`, join(workdir, 'content', 'broken.zip'));
  const page = await openViewer('broken.zip');
  await page.click('.row:has(.label:text-is("corrupt.png"))');
  await page.waitForSelector('.preview-body .error-box');
  // The range reply begins while the copy is made, so a damaged entry found at
  // its end cuts the transfer instead of answering an error.
  assert.equal(await page.textContent('.preview-body .error-message'), 'The preview could not be loaded.');

  await page.click('.row:has(.label:text-is("garbage.png"))');
  await page.waitForSelector('.preview-body .error-box');
  assert.equal(await page.textContent('.preview-body .error-message'), 'The preview could not be loaded.');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a sound plays in the browser\'s player and seeks', async () => {
  const page = await openViewer('samples/demo.zip');
  await page.click('.row:has(.label:text-is("chime.wav"))');
  const audio = await page.waitForSelector('audio.media-preview');
  await page.waitForFunction((a) => a.readyState >= 1, audio);
  assert.ok(Math.abs((await audio.evaluate((a) => a.duration)) - 1.5) < 0.01);
  const at = await audio.evaluate((a) => new Promise((res, rej) => {
    a.addEventListener('seeked', () => res(a.currentTime), { once: true });
    a.addEventListener('error', () => rej(new Error('media error ' + a.error?.code)), { once: true });
    a.currentTime = 1.2;
  }));
  assert.ok(Math.abs(at - 1.2) < 0.05, String(at));
  // The player asked for byte ranges and got them.
  assert.match(service.requestLog(), /\| 206 \|.*\/api\/extract/);
  await page.close();
});

test('a text preview shows the text, and says when it was cut', async () => {
  const page = await openViewer('samples/demo.zip');
  await page.click('.row:has(.label:text-is("readme.txt"))');
  await page.waitForSelector('.text-preview');
  assert.match(await page.textContent('.text-preview'), /^Welcome to Cratelens!\n/);
  assert.match(await page.textContent('.text-preview'), /欢迎使用 Cratelens/);
  assert.equal(await page.$('.preview-pane .note'), null);
  await page.close();

  const big = await openViewer('extra.zip');
  await big.click('.row:has(.label:text-is("long.txt"))');
  await big.waitForSelector('.text-preview');
  const text = await big.textContent('.text-preview');
  assert.equal(text.length, 100 * 1024);
  assert.ok(text.startsWith('line 000000\n'));
  assert.match(await big.textContent('.preview-pane .note'), /Only the first 100 KB of 234 KB are shown/);
  await big.close();
});

test('extraction writes the file, asks before replacing it, and replaces it when confirmed', async () => {
  const target = join(workdir, 'content', 'samples', 'hello.sh');
  const page = await openViewer('samples/demo.zip');
  await page.click('.row:has(.label:text-is("hello.sh"))');
  await page.click('.extract-btn');
  await page.waitForSelector('.extract-status .success');
  assert.equal(await page.textContent('.extract-status .success'), 'Extracted to hello.sh');
  assert.equal(readFileSync(target, 'utf8'), "#!/bin/sh\necho 'Hello from the archive'\n");

  // Second time: the file exists. Cancelling keeps it untouched.
  const before = statSync(target).mtimeMs;
  await page.click('.extract-btn');
  await page.waitForSelector('dialog[open]');
  assert.match(await page.textContent('dialog[open]'), /hello\.sh/);
  await page.click('dialog[open] button[value=cancel]');
  await page.waitForSelector('.extract-status .note');
  assert.equal(statSync(target).mtimeMs, before);

  await page.click('.extract-btn');
  await page.click('dialog[open] button[value=ok]');
  await page.waitForSelector('.extract-status .success');
  assert.equal(await page.textContent('.extract-status .success'), 'Extracted to hello.sh');
  assert.ok(existsSync(target));
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('an error reply is shown in the chosen language with its details behind a toggle', async () => {
  const page = await newPage(browser.context);
  await page.goto(viewer('no-such.zip'));
  await page.waitForSelector('body[data-state=error]');
  assert.equal(await page.textContent('.error-message'), 'Failed to list archive files');
  assert.equal(await page.isVisible('.error-details pre'), false);
  await page.click('.error-details summary');
  assert.match(await page.textContent('.error-details pre'), /no-such\.zip/);

  await page.click('#lang-switch');
  assert.equal(await page.textContent('.error-message'), '列出压缩包内容失败');
  assert.equal(await page.textContent('.error-details summary'), '详细信息');
  await page.close();
});

test('the test error lands on the start page with its message; a gone message says so', async () => {
  const page = await newPage(browser.context);
  await page.evaluate(() => localStorage.removeItem('cratelens.lang')).catch(() => {});
  await page.goto(BASE + '/api/fast-err-test');
  await page.waitForSelector('body[data-state=ready]');
  assert.match(new URL(page.url()).search, /^\?err=[0-9a-f]{16}$/);
  const shown = await page.textContent('.error-message');
  assert.ok(shown === 'This is a test error' || shown === '这是一个测试错误', shown);
  await page.click('.error-details summary');
  assert.match(await page.textContent('.error-details pre'), /Test error triggered by debug endpoint/);

  await page.goto(BASE + '/?err=0000000000000000');
  await page.waitForSelector('.expired');
  await page.goto(BASE + '/');
  await page.waitForSelector('.intro');
  await page.close();
});

test('the language switch changes the texts and is remembered', async () => {
  const page = await newPage(browser.context);
  await page.goto(BASE + '/');
  await page.waitForSelector('.intro');
  await page.evaluate(() => localStorage.removeItem('cratelens.lang'));
  await page.reload();
  await page.waitForSelector('.intro');
  assert.equal(await page.textContent('.intro h1'), 'Look inside your archives');
  await page.click('#lang-switch');
  assert.equal(await page.textContent('.intro h1'), '查看压缩包里的内容');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');

  await page.goto(viewer('samples/demo.zip'));
  await page.waitForSelector('body[data-state=ready]');
  assert.equal(await page.textContent('.sort-btn.col-name'), '名称');
  assert.match(await page.textContent('.archive-totals'), /^9 个文件/);
  await page.click('#lang-switch');
  assert.equal(await page.textContent('.sort-btn.col-name'), 'Name');
  assert.match(await page.textContent('.archive-totals'), /^9 files/);
  await page.close();
});

test('a long listing draws only the rows in view and scrolls to its end', async () => {
  const page = await openViewer('extra.zip');
  await page.focus('.list-scroll');
  await page.keyboard.press('ArrowRight'); // opens "many"
  const drawn = await page.$$eval('.row:not([hidden])', (r) => r.length);
  assert.ok(drawn < 100, `${drawn} rows in the page`);
  await page.keyboard.press('End');
  assert.equal(await page.textContent('.row.active .label'), 'long.txt');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.textContent('.row.active .label'), 'f2999.txt');
  assert.ok(await page.isVisible('.row.active'));
  await page.close();
});

test('names with spaces, "+", "#", "%" and Chinese survive the way from /api/open to a preview', async () => {
  python(`
import os, sys, zipfile
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('笔记 #1/a+b 100%.txt', 'plus and percent')
`, join(workdir, 'content', '资料 夹', '报告 1+2.zip'));
  const open = await (await fetch(BASE + '/api/open?file=' + encodeURIComponent('资料 夹/报告 1+2.zip'))).json();
  const page = await newPage(browser.context);
  await page.goto(BASE + open.redirectUrl);
  await page.waitForSelector('body[data-state=ready]');
  assert.equal(await page.textContent('.archive-name'), '报告 1+2.zip');
  await page.click('.row:has(.label:text-is("a+b 100%.txt"))');
  await page.waitForSelector('.text-preview');
  assert.equal(await page.textContent('.text-preview'), 'plus and percent');
  await page.close();
});

test('the API test page calls the API', async () => {
  const page = await newPage(browser.context);
  await page.goto(BASE + '/api/test');
  await page.click('button[data-call=list]');
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('"files"'));
  assert.match(await page.textContent('#out'), /^GET \/api\/list\?file=samples%2Fdemo\.zip\n200 /);
  await page.fill('#entry', 'docs/notes.md');
  await page.click('button[data-call=range]');
  await page.waitForFunction(() => /\n20[06] /.test(document.getElementById('out').textContent));
  assert.match(await page.textContent('#out'), /# Notes/);
  await page.click('button[data-call=extract]');
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('"success": true'));
  await page.click('button[data-call=extract]');
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('"overwrite": true'));
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});
