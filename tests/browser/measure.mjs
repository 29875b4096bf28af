// Prints the viewer's page weight and the time it takes to show a listing of
// 100,000 entries (a real ZIP listed by the real service), also on an
// emulated 20 Mbit/s link with and without compression.
//
//   CRATELENS_BIN=build/cratelens node tests/browser/measure.mjs [entries]
//
// Uses port 8888: run it where no other service listens there.
import { readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { REPO, makeWorkdir, python, startService, launch, viewer, BASE } from './harness.mjs';

const N = Number(process.argv[2] || 100000);

function staticWeight() {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else files.push(p);
    }
  };
  const root = join(REPO, 'content', 'static');
  walk(root);
  return files.filter((p) => !p.endsWith('test.html')).map((p) => {
    const data = readFileSync(p);
    return { file: p.slice(root.length + 1), raw: data.length, gz: gzipSync(data, { level: 9 }).length };
  });
}

const weight = staticWeight();
const sum = (k) => weight.reduce((a, w) => a + w[k], 0);
console.log('front-end files (without test.html):');
for (const w of weight) console.log(`  ${w.file.padEnd(22)} ${String(w.raw).padStart(7)} B  ${String(w.gz).padStart(6)} B gzip`);
console.log(`  ${'total'.padEnd(22)} ${String(sum('raw')).padStart(7)} B  ${String(sum('gz')).padStart(6)} B gzip`);

const workdir = makeWorkdir();
python(`
import sys, zipfile
n = int(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(n):
        z.writestr('dir%03d/sub%d/file%06d.txt' % (i % 1000, i % 10, i), b'')
`, join(workdir, 'content', 'big.zip'), String(N));

const service = await startService(workdir);
const browser = await launch();
try {
  const t0 = performance.now();
  const res = await fetch(BASE + '/api/list?file=big.zip');
  const body = await res.text();
  const listMs = performance.now() - t0;
  console.log(`\n/api/list of ${N} entries: ${listMs.toFixed(0)} ms, ${(body.length / 1048576).toFixed(1)} MiB of JSON`);

  const page = await browser.context.newPage();
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await page.goto(viewer('big.zip'));
    await page.waitForSelector('body[data-state=ready]', { timeout: 120000 });
    // Wait for the frame that shows the rows.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
    const m = await page.evaluate(() => {
      const get = (n) => performance.getEntriesByName(n)[0]?.startTime ?? NaN;
      return { fetched: get('cratelens:list-fetched'), rendered: get('cratelens:list-rendered'), painted: performance.now(),
        rows: document.querySelectorAll('.row:not([hidden])').length };
    });
    runs.push(m);
  }
  const med = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[1];
  console.log(`viewer, median of 3 loads (ms from navigation start):`);
  console.log(`  listing received and parsed   ${med('fetched').toFixed(0)}`);
  console.log(`  tree built, first rows drawn  ${med('rendered').toFixed(0)}  (front-end work: ${(med('rendered') - med('fetched')).toFixed(0)} ms)`);
  console.log(`  rows drawn in the page        ${runs[0].rows}`);

  // Filtering the whole listing, and expanding the 1000 top folders.
  await page.focus('.filter');
  const tf = await page.evaluate(async () => {
    const input = document.querySelector('.filter');
    const t = performance.now();
    input.value = 'file09999';
    input.dispatchEvent(new Event('input'));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    return { ms: performance.now() - t, rows: document.querySelectorAll('.row:not([hidden])').length };
  });
  console.log(`  filter over all entries       ${tf.ms.toFixed(0)}  (${tf.rows} rows)`);
  const te = await page.evaluate(async () => {
    const input = document.querySelector('.filter');
    input.value = '';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    const list = document.querySelector('.list-scroll');
    const t = performance.now();
    list.scrollTop = list.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - t;
  });
  console.log(`  jump to the end of the list   ${te.toFixed(0)}`);
  await page.close();

  // The same listing on an emulated 20 Mbit/s link with 40 ms of latency,
  // compressed as the browser asks and, for comparison, uncompressed.
  console.log(`\non an emulated 20 Mbit/s, 40 ms link, median of 3 loads:`);
  for (const [label, headers] of [['gzip (as the browser asks)', null], ['uncompressed (identity)', { 'Accept-Encoding': 'identity' }]]) {
    const slow = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(slow);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 40, downloadThroughput: 20e6 / 8, uploadThroughput: 20e6 / 8 });
    if (headers) await cdp.send('Network.setExtraHTTPHeaders', { headers });
    const listIds = new Map();
    cdp.on('Network.responseReceived', (e) => {
      if (e.response.url.includes('/api/list')) listIds.set(e.requestId, e.response.headers['Content-Encoding'] || e.response.headers['content-encoding'] || 'none');
    });
    let wire = 0;
    let coding = '';
    cdp.on('Network.loadingFinished', (e) => {
      if (listIds.has(e.requestId)) {
        wire = e.encodedDataLength;
        coding = listIds.get(e.requestId);
      }
    });
    const slowRuns = [];
    for (let i = 0; i < 3; i++) {
      await slow.goto(viewer('big.zip'));
      await slow.waitForSelector('body[data-state=ready]', { timeout: 120000 });
      const painted = await slow.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now())))));
      slowRuns.push({ painted, wire });
    }
    const paintMs = slowRuns.map((r) => r.painted).sort((a, b) => a - b)[1];
    console.log(`  ${label.padEnd(28)} ${(wire / 1e6).toFixed(2)} MB on the wire (Content-Encoding: ${coding}), first rows painted ${paintMs.toFixed(0)} ms`);
    await cdp.detach();
    await slow.close();
  }
} finally {
  await browser.close();
  await service.stop();
  rmSync(workdir, { recursive: true, force: true });
}
