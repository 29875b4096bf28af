// Encrypted archives in the viewer: the password is asked for when the service
// says one is needed (again when it was wrong), kept in the page's memory for
// that archive only, and sent with every request for it in the
// X-Archive-Password header, never in an address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makeWorkdir, python, startService, launch, newPage, viewer, teardown, tinyPdf, assertPdfShown } from './harness.mjs';

const PASSWORD = 'Sesam 0ffne%dich';

let workdir;
let service;
let browser;

before(async () => {
  workdir = makeWorkdir();
  python(`
import os, struct, subprocess, sys, tempfile, zlib
content, password = sys.argv[1], sys.argv[2]
def png(w, h):
    rows = b''.join(b'\\0' + b''.join(bytes((x * 5 % 256, y * 7 % 256, 90)) for x in range(w)) for y in range(h))
    def chunk(k, d):
        return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d))
    return b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
with tempfile.TemporaryDirectory() as d:
    open(os.path.join(d, 'secret.txt'), 'w').write('the hidden words')
    open(os.path.join(d, 'open.txt'), 'w').write('plain words')
    run = lambda *a: subprocess.run(['7zz', 'a', '-bso0', '-bsp0', *a], cwd=d, check=True)
    run('-tzip', '-mem=AES256', '-p' + password, os.path.join(content, 'locked.zip'), 'secret.txt')
    run('-tzip', os.path.join(content, 'locked.zip'), 'open.txt')
    run('-t7z', '-mhe=on', '-p' + password, os.path.join(content, 'hidden.7z'), 'secret.txt', 'open.txt')
    os.mkdir(os.path.join(d, 'album'))
    for name, w in [('p1.png', 40), ('p2.png', 50), ('p3.png', 60)]:
        open(os.path.join(d, 'album', name), 'wb').write(png(w, 30))
    run('-tzip', '-mem=AES256', '-p' + password, os.path.join(content, 'pictures.zip'), 'album')
    run('-tzip', '-mem=AES256', '-p' + password, os.path.join(content, 'locked.cbz'), 'album')
    open(os.path.join(d, 'doc.pdf'), 'wb').write(sys.argv[3].encode('latin-1'))
    run('-tzip', '-mem=AES256', '-p' + password, os.path.join(content, 'papers.zip'), 'doc.pdf')
`, join(workdir, 'content'), PASSWORD, tinyPdf());
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
});

after(async () => {
  const log = service ? service.log() : '';
  try {
    assert.ok(!log.includes('Sesam'), 'the password reached the log');
  } finally {
    await teardown({ browser, service, workdir });
  }
});

function watchRequests(page) {
  const seen = [];
  page.on('request', (r) => seen.push({ url: r.url(), password: r.headers()['x-archive-password'] }));
  return seen;
}

async function answer(page, text) {
  await page.waitForSelector('dialog.password-dialog[open]');
  await page.fill('.password-input', text);
  await page.click('dialog.password-dialog button[type=submit]');
}

test('an encrypted 7z header asks for the password, again when wrong, then lists', async () => {
  const page = await newPage(browser.context);
  const seen = watchRequests(page);
  await page.goto(viewer('hidden.7z'));
  await answer(page, 'not it');
  await page.waitForSelector('dialog.password-dialog[open] .error-message');
  await answer(page, PASSWORD);
  await page.waitForSelector('body[data-state=ready]');
  assert.ok(await page.isVisible('.row.encrypted:has(.label:text-is("secret.txt"))'));
  const lists = seen.filter((r) => r.url.includes('/api/list'));
  assert.deepEqual(lists.map((r) => r.password), [undefined, 'not%20it', encodeURIComponent(PASSWORD)]);
  assert.ok(seen.every((r) => !r.url.includes('Sesam') && !r.url.includes('0ffne')));
  assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('an encrypted ZIP entry asks when opened; the lock marks it and the password is sent from then on', async () => {
  const page = await newPage(browser.context);
  const seen = watchRequests(page);
  await page.goto(viewer('locked.zip'));
  await page.waitForSelector('body[data-state=ready]');
  assert.ok(await page.isVisible('.row.encrypted:has(.label:text-is("secret.txt"))'));
  assert.ok(await page.isVisible('.row:not(.encrypted):has(.label:text-is("open.txt"))'));
  await page.click('.row:has(.label:text-is("secret.txt"))');
  await answer(page, PASSWORD);
  await page.waitForSelector('.text-preview');
  assert.equal(await page.textContent('.text-preview'), 'the hidden words');
  await page.click('.row:has(.label:text-is("open.txt"))');
  await page.waitForFunction(() => document.querySelector('.text-preview')?.textContent === 'plain words');
  const previews = seen.filter((r) => r.url.includes('/api/extract'));
  assert.ok(previews.at(-1).password === encodeURIComponent(PASSWORD), JSON.stringify(previews));
  // Another archive never gets this one's password.
  const other = await page.evaluate(async () => {
    const r = await fetch('/api/list?file=hidden.7z');
    return r.status;
  });
  assert.equal(other, 403);
  assert.equal(seen.filter((r) => r.url.includes('hidden.7z')).at(-1).password, undefined);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('pictures of an encrypted archive show in the gallery, each fetched with the password', async () => {
  const page = await newPage(browser.context);
  const seen = watchRequests(page);
  await page.goto(viewer('pictures.zip'));
  await page.waitForSelector('body[data-state=ready]');
  await page.click('.row:has(.label:text-is("p1.png"))');
  await answer(page, PASSWORD);
  const loaded = (entry) => page.waitForFunction((e) => document.querySelector('.preview-body')?.dataset.loaded === e, entry);
  await loaded('album/p1.png');
  assert.equal(await page.textContent('.gallery-pixels'), '40 × 30');
  assert.ok((await page.getAttribute('.gallery-image', 'src')).startsWith('blob:'));
  // On through the folder: the next picture was fetched ahead, with the password.
  await page.click('.gallery-next');
  await loaded('album/p2.png');
  assert.equal(await page.textContent('.gallery-pixels'), '50 × 30');
  await page.keyboard.press('ArrowRight');
  await loaded('album/p3.png');
  // Every picture asked for once the password was given carries it.
  const pictures = seen.filter((r) => r.url.includes('/api/extract'));
  const given = pictures.findIndex((r) => r.password === encodeURIComponent(PASSWORD));
  assert.ok(given >= 0);
  assert.ok(pictures.slice(given).every((r) => r.password === encodeURIComponent(PASSWORD)), JSON.stringify(pictures));
  for (const name of ['p1.png', 'p2.png', 'p3.png']) assert.ok(pictures.slice(given).some((r) => r.url.includes(name)), name);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a PDF of an encrypted archive opens in Chromium\'s viewer, fetched with the password', async () => {
  const page = await newPage(browser.context);
  const seen = watchRequests(page);
  await page.goto(viewer('papers.zip'));
  await page.waitForSelector('body[data-state=ready]');
  await page.click('.row:has(.label:text-is("doc.pdf"))');
  await answer(page, PASSWORD);
  await page.waitForSelector('iframe.pdf-preview');
  assert.ok((await page.getAttribute('iframe.pdf-preview', 'src')).startsWith('blob:'));
  await assertPdfShown(page, /./);
  const fetched = seen.filter((r) => r.url.includes('doc.pdf'));
  assert.equal(fetched.at(-1).password, encodeURIComponent(PASSWORD), JSON.stringify(fetched));
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a comic with a password asks once, then shows its pages fetched with it', async () => {
  const page = await newPage(browser.context);
  const seen = watchRequests(page);
  await page.goto(viewer('locked.cbz'));
  await answer(page, 'not it');
  await page.waitForSelector('dialog.password-dialog[open] .error-message');
  await answer(page, PASSWORD);
  const shows = (name, width) => page.waitForFunction(([n, w]) => {
    const img = document.querySelector('.comic-page');
    return img && img.alt === n && img.src.startsWith('blob:') && img.complete && img.naturalWidth === w;
  }, [name, width]);
  await shows('p1.png', 40);
  await page.click('.comic-next');
  await shows('p2.png', 50);
  const pictures = seen.filter((r) => r.url.includes('/api/extract') && r.password === encodeURIComponent(PASSWORD));
  for (const name of ['p1.png', 'p2.png']) assert.ok(pictures.some((r) => r.url.includes(name)), name);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('a folder of encrypted pictures asks for no thumbnail until the password is known, then gets them with it', async () => {
  const page = await newPage(browser.context);
  const seen = watchRequests(page);
  await page.goto(viewer('pictures.zip') + '&entry=album');
  await page.waitForFunction(() => document.querySelectorAll('.thumb-grid img.thumb-failed').length === 3);
  assert.equal(seen.filter((r) => r.url.includes('/api/thumb')).length, 0);
  // The password given for one picture, then back to the folder.
  await page.click('.thumb:has-text("p1.png")');
  await answer(page, PASSWORD);
  await page.waitForFunction(() => document.querySelector('.preview-body')?.dataset.loaded === 'album/p1.png');
  await page.goBack();
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('.thumb-grid img')];
    return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  const thumbs = seen.filter((r) => r.url.includes('/api/thumb'));
  assert.equal(thumbs.length, 3, JSON.stringify(thumbs));
  assert.ok(thumbs.every((r) => r.password === encodeURIComponent(PASSWORD)), JSON.stringify(thumbs));
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});
