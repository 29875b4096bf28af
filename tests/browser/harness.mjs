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
