// Starts the real service in a fresh working directory and a headless
// Chromium against it.
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BIN = resolve(REPO, process.env.CRATELENS_BIN || 'build/cratelens');
export const BASE = 'http://127.0.0.1:8888';
const PYTHON = '/usr/bin/python3';

// A working directory with the front-end in content/static.
export function makeWorkdir() {
  const dir = mkdtempSync(join(tmpdir(), 'cratelens-browser-'));
  cpSync(join(REPO, 'content', 'static'), join(dir, 'content', 'static'), { recursive: true });
  return dir;
}

// The demo archives, made by the repository's own script.
export function makeSamples(workdir) {
  const out = join(workdir, 'content', 'samples');
  execFileSync(PYTHON, [join(REPO, 'scripts', 'make-samples.py'), '--out', out], { stdio: 'pipe' });
  return out;
}

// Runs a short Python program (zipfile and friends) with the given arguments.
export function python(code, ...args) {
  return execFileSync(PYTHON, ['-c', code, ...args], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

export async function startService(workdir, args = []) {
  mkdirSync(workdir, { recursive: true });
  const out = openSync(join(workdir, 'service.stdout'), 'a');
  const err = openSync(join(workdir, 'service.stderr'), 'a');
  const proc = spawn(BIN, args, { cwd: workdir, stdio: ['ignore', out, err] });
  closeSync(out);
  closeSync(err);
  let exited = null;
  proc.on('exit', (code, sig) => { exited = code ?? sig; });
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (exited !== null) throw new Error(`service exited with ${exited}: ${readFileSync(join(workdir, 'service.stderr'), 'utf8')}`);
    try {
      const r = await fetch(BASE + '/api/ping');
      if (r.status === 200) break;
    } catch {
      await new Promise((res) => setTimeout(res, 50));
    }
  }
  if (exited !== null || Date.now() >= deadline) throw new Error('service did not answer /api/ping');
  return {
    proc,
    log: () => readFileSync(join(workdir, 'service.stderr'), 'utf8'),
    requestLog: () => readFileSync(join(workdir, 'service.stdout'), 'utf8'),
    async stop() {
      if (exited === null) {
        const done = new Promise((res) => proc.once('exit', res));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
        await done;
        clearTimeout(timer);
      }
    },
  };
}

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Chromium with a new, empty profile; `locale` sets the browser's languages.
export async function launch({ locale = 'en-US' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'cratelens-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    locale,
    viewport: { width: 1280, height: 800 },
  });
  context.setDefaultTimeout(15000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page that fails the test on any uncaught script error.
export async function newPage(context) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.scriptErrors = errors;
  return page;
}

export function viewer(path) {
  return BASE + '/viewer?file=' + encodeURIComponent(path);
}

// Closes the browser, any helper servers and the service, removes the working
// directory, and fails when the service's log shows a sanitizer report.
export async function teardown({ browser, service, workdir, servers = [] }) {
  await browser?.close();
  for (const server of servers) {
    if (!server) continue;
    // The browser may leave kept-alive connections open: close() alone would wait for them.
    server.closeAllConnections();
    await new Promise((res) => server.close(res));
  }
  await service?.stop();
  const log = service ? service.log() : '';
  if (workdir) rmSync(workdir, { recursive: true, force: true });
  assert.ok(!log.includes('ERROR: AddressSanitizer') && !log.includes('runtime error:'), log);
}

// A one-page PDF that shows "Hello PDF".
export function tinyPdf() {
  const text = 'BT /F1 24 Tf 20 60 Td (Hello PDF) Tj ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${text.length} >>\nstream\n${text}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += String(at).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

// Chromium's PDF viewer took the document: its frame is there and shows the
// page count (and the document's name, where it has one: a blob has not).
export async function assertPdfShown(page, name = /doc\.pdf/) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const frame = page.frames().find((f) => f.url().startsWith('chrome-extension:'));
    if (frame) {
      const text = await frame.evaluate(() => {
        const walk = (n) => [...n.childNodes].map((c) => (c.nodeType === 3 ? c.textContent
          : (c.shadowRoot ? walk(c.shadowRoot) : '') + walk(c))).join(' ');
        return walk(document).replace(/\s+/g, ' ');
      }).catch(() => '');
      if (name.test(text) && /\/ 1\b/.test(text)) return;
    }
    assert.ok(Date.now() < deadline, 'the PDF viewer did not show the document');
    await new Promise((res) => setTimeout(res, 100));
  }
}
