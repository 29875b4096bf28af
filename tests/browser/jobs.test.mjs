// Extraction jobs in the viewer: "Extract all" and "Extract this folder" start a
// job, the panel shows its progress and ends with a summary of what was written
// and what was skipped, in the page's language.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, makeWorkdir, python, startService, launch, newPage, viewer, teardown } from './harness.mjs';

// A page of another origin: the same host, another port.
const EVIL_PORT = 8898;
const EVIL = `http://127.0.0.1:${EVIL_PORT}`;

let workdir;
let service;
let browser;
let evil;

before(async () => {
  workdir = makeWorkdir();
  python(`
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w:gz') as t:
    for name, data in [('album/a.txt', b'alpha'), ('album/sub/b.txt', b'beta'), ('../evil', b'x'), ('top.txt', b'top')]:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
`, join(workdir, 'content', 'photos.tar.gz'));
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
  const body = JSON.stringify({ archive: 'photos.tar.gz' });
  evil = createServer((req, res) => {
    const pages = {
      '/form-post': `<form method="post" enctype="text/plain" action="${BASE}/api/jobs">
        <input name='${body.slice(0, -2)}' value='"}'></form><script>document.forms[0].submit()</script>`,
      '/fetch': `<script>fetch('${BASE}/api/jobs', { method: 'POST', mode: 'no-cors', credentials: 'include',
        body: ${JSON.stringify(body)} }).then(() => { document.title = 'sent'; }, () => { document.title = 'sent'; });</script>`,
    };
    res.writeHead(pages[req.url] ? 200 : 404, { 'Content-Type': 'text/html' });
    res.end(pages[req.url] || '');
  });
  await new Promise((res) => evil.listen(EVIL_PORT, '127.0.0.1', res));
});

after(() => teardown({ browser, service, workdir, servers: [evil] }));

test('a page of another origin cannot start a job', async () => {
  for (const path of ['/form-post', '/fetch']) {
    const page = await newPage(browser.context);
    await page.goto(EVIL + path);
    await page.waitForLoadState('networkidle');
    await page.close();
  }
  const lines = service.requestLog().split('\n').filter((l) => l.includes('/api/jobs'));
  assert.equal(lines.filter((l) => /\| 403 \|/.test(l)).length, 2, lines.join('\n'));
  assert.deepEqual(readdirSync(join(workdir, 'content')).sort(), ['photos.tar.gz', 'static']);
});

test('Extract all runs a job to its summary, with the skipped entry and its reason', async () => {
  const page = await newPage(browser.context);
  await page.goto(viewer('photos.tar.gz'));
  await page.waitForSelector('body[data-state=ready]');
  await page.click('.toolbar .extract-job-btn');
  await page.waitForSelector('.job-panel[data-state=done]');
  const text = await page.textContent('.job-panel');
  assert.match(text, /Extraction finished/);
  assert.match(text, /3 entries written into the folder photos/);
  assert.match(text, /1 entries skipped/);
  await page.click('.job-skipped-box summary');
  assert.match(await page.textContent('.job-skipped'), /\.\.\/evil — path climbs with "\.\."/);
  assert.equal(readFileSync(join(workdir, 'content', 'photos', 'album', 'sub', 'b.txt'), 'utf8'), 'beta');
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('Extract this folder writes the folder, relative to its parent, under the next free name', async () => {
  const page = await newPage(browser.context);
  await page.goto(viewer('photos.tar.gz'));
  await page.waitForSelector('body[data-state=ready]');
  await page.click('.row:has(.label:text-is("sub"))');
  await page.click('.toolbar .folder-job-btn');
  await page.waitForSelector('.job-panel[data-state=done]');
  assert.match(await page.textContent('.job-panel'), /folder photos \(2\)/);
  assert.deepEqual(readdirSync(join(workdir, 'content', 'photos (2)')), ['sub']);
  await page.click('.job-panel .job-actions .btn');
  assert.equal(await page.$('.job-panel'), null);
  await page.close();
});
