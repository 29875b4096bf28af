// What an archive's entries and other web sites can make the browser do:
// an HTML or SVG entry renders but its script never runs (opened directly, in a
// new tab from the viewer, or inside the viewer), a PDF still opens in
// Chromium's viewer, and a page of another origin cannot make the service
// extract anything.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, makeWorkdir, python, startService, launch, newPage, viewer, teardown, tinyPdf, assertPdfShown } from './harness.mjs';

// A page of another origin: the same host, another port.
const EVIL_PORT = 8899;
const EVIL = `http://127.0.0.1:${EVIL_PORT}`;

let workdir;
let service;
let browser;
let evil;

// Every script in these entries would leave a mark: a changed title, a window
// property, an attribute, or a request for /marker-... that the request log shows.
const HTML_ENTRY = `<!doctype html><html><head><title>entry page</title></head><body>
<p id="text">entry html text</p>
<script>document.title = 'script ran: ' + location.origin; window.__htmlRan = true; fetch('/marker-html-script');</script>
<img src="/no-such-picture" onerror="window.__htmlRan = true; fetch('/marker-html-onerror')">
</body></html>`;
const SVG_ENTRY = `<svg xmlns="http://www.w3.org/2000/svg" width="300" height="80">
<text x="10" y="40">entry svg text</text>
<script>window.__svgRan = true; document.documentElement.setAttribute('data-ran', '1'); fetch('/marker-svg-script');</script>
</svg>`;
const XHTML_ENTRY = `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body><p>entry xhtml text</p>
<script>window.__xhtmlRan = true; fetch('/marker-xhtml-script');</script></body></html>`;

before(async () => {
  workdir = makeWorkdir();
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('page.html', sys.argv[2])
    z.writestr('pic.svg', sys.argv[3])
    z.writestr('page.xhtml', sys.argv[4])
    z.writestr('doc.pdf', sys.argv[5].encode('latin-1'))
    z.writestr('data.bin', bytes(range(256)) * 16)
`, join(workdir, 'content', 'hostile.zip'), HTML_ENTRY, SVG_ENTRY, XHTML_ENTRY, tinyPdf());
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
  evil = createServer((req, res) => {
    const pages = {
      '/img': `<img src="${extractUrl('page.html')}">`,
      '/form-get': `<form method="get" action="${BASE}/api/extract">
        <input name="archive" value="hostile.zip"><input name="file" value="pic.svg">
        <input name="action" value="extract"><input name="overwrite" value="true"></form>
        <script>document.forms[0].submit()</script>`,
      '/form-post': `<form method="post" action="${extractUrl('doc.pdf')}"></form><script>document.forms[0].submit()</script>`,
      '/fetch': `<script>
        fetch(${JSON.stringify(extractUrl('page.xhtml'))}, { mode: 'no-cors', credentials: 'include' })
          .then(() => { document.title = 'sent'; }, () => { document.title = 'sent'; });</script>`,
    };
    res.writeHead(pages[req.url] ? 200 : 404, { 'Content-Type': 'text/html' });
    res.end(pages[req.url] || '');
  });
  await new Promise((res) => evil.listen(EVIL_PORT, '127.0.0.1', res));
});

after(() => teardown({ browser, service, workdir, servers: [evil] }));

function previewUrl(file) {
  return `${BASE}/api/extract?archive=hostile.zip&file=${encodeURIComponent(file)}&action=preview`;
}

function extractUrl(file) {
  return `${BASE}/api/extract?archive=hostile.zip&file=${encodeURIComponent(file)}&action=extract&overwrite=true`;
}

// No script of an entry ran in any frame of the page, nor asked the service for anything.
async function assertNoScriptRan(page) {
  for (const frame of page.frames()) {
    if (frame.url().startsWith('chrome-extension:')) continue;
    const marks = await frame.evaluate(() => ({
      title: document.title,
      html: window.__htmlRan, svg: window.__svgRan, xhtml: window.__xhtmlRan,
      attr: document.documentElement.getAttribute('data-ran'),
    }));
    assert.ok(!String(marks.title).startsWith('script ran'), frame.url());
    assert.deepEqual([marks.html, marks.svg, marks.xhtml, marks.attr], [undefined, undefined, undefined, null], frame.url());
  }
  assert.doesNotMatch(service.requestLog(), /marker-/);
}

test('HTML and SVG entries opened directly render without running their scripts', async () => {
  const page = await newPage(browser.context);
  await page.goto(previewUrl('page.html'));
  assert.equal(await page.textContent('#text'), 'entry html text');
  assert.equal(await page.title(), 'entry page');
  // The document has an opaque origin: nothing of the service is within its reach.
  assert.equal(await page.evaluate(() => self.origin), 'null');
  await page.waitForTimeout(300);  // the broken picture's error would have fired by now
  await assertNoScriptRan(page);

  await page.goto(previewUrl('pic.svg'));
  assert.equal(await page.textContent('text'), 'entry svg text');
  assert.equal(await page.evaluate(() => self.origin), 'null');
  await assertNoScriptRan(page);
  await page.close();
});

test('inside the viewer and in a tab opened from it, entries do not run their scripts', async () => {
  const page = await newPage(browser.context);
  await page.goto(viewer('hostile.zip'));
  await page.waitForSelector('body[data-state=ready]');

  await page.click('.row:has(.label:text-is("page.html"))');
  await page.waitForSelector('.text-preview');
  assert.match(await page.textContent('.text-preview'), /entry html text/);
  const [tab] = await Promise.all([browser.context.waitForEvent('page'), page.click('.preview-actions a[target=_blank]')]);
  await tab.waitForLoadState();
  assert.equal(await tab.textContent('#text'), 'entry html text');
  await tab.waitForTimeout(300);
  await assertNoScriptRan(tab);
  await tab.close();

  await page.click('.row:has(.label:text-is("pic.svg"))');
  const img = await page.waitForSelector('img.image-preview');
  await page.waitForFunction((i) => i.complete && i.naturalWidth === 300, img);
  await assertNoScriptRan(page);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a PDF entry still opens in Chromium\'s viewer, directly and inside the viewer', async () => {
  const direct = await newPage(browser.context);
  await direct.goto(previewUrl('doc.pdf'));
  await assertPdfShown(direct);
  await direct.close();

  const page = await newPage(browser.context);
  const blocked = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) blocked.push(m.text()); });
  await page.goto(viewer('hostile.zip'));
  await page.waitForSelector('body[data-state=ready]');
  await page.click('.row:has(.label:text-is("doc.pdf"))');
  await page.waitForSelector('iframe.pdf-preview');
  await assertPdfShown(page);
  assert.deepEqual(blocked, []);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('an entry the browser cannot show is still saved as a download', async () => {
  const page = await newPage(browser.context);
  const [download] = await Promise.all([page.waitForEvent('download'), page.goto(previewUrl('data.bin')).catch(() => {})]);
  assert.equal(download.suggestedFilename(), 'data.bin');
  assert.equal(await download.failure(), null);
  await page.close();
});

test('a page of another origin cannot make the service extract', async () => {
  const before = service.requestLog().split('\n').filter((l) => l.includes('/api/extract')).length;
  for (const path of ['/img', '/form-get', '/form-post', '/fetch']) {
    const page = await newPage(browser.context);
    await page.goto(EVIL + path);
    await page.waitForLoadState('networkidle');
    await page.close();
  }
  // Every attempt reached the service and was refused (the POST finds no route at all).
  const lines = service.requestLog().split('\n').filter((l) => l.includes('/api/extract')).slice(before);
  assert.equal(lines.filter((l) => /\| 403 \|/.test(l)).length, 3, lines.join('\n'));
  assert.equal(lines.filter((l) => /\| 404 \|.*POST/.test(l)).length, 1, lines.join('\n'));
  assert.deepEqual(readdirSync(join(workdir, 'content')).sort(), ['hostile.zip', 'static']);

  // The viewer itself, on the service's own origin, still extracts.
  const page = await newPage(browser.context);
  await page.goto(viewer('hostile.zip'));
  await page.waitForSelector('body[data-state=ready]');
  await page.click('.row:has(.label:text-is("pic.svg"))');
  await page.click('.extract-btn');
  await page.waitForSelector('.extract-status .success');
  assert.ok(existsSync(join(workdir, 'content', 'pic.svg')));
  rmSync(join(workdir, 'content', 'pic.svg'));
  await page.close();
});

test('the viewer\'s pages load under their policy without a blocked resource', async () => {
  const page = await newPage(browser.context);
  const blocked = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) blocked.push(m.text()); });
  await page.goto(BASE + '/');
  await page.waitForSelector('body[data-state=ready]');
  await page.goto(BASE + '/api/test');
  await page.click('[data-call=ping]');
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('Cratelens Server is Ready.'));
  assert.deepEqual(blocked, []);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});
