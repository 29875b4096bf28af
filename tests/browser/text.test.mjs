// Text entries that read well: encodings found, Markdown rendered and
// sanitised, code highlighted with line numbers, CSV as a table, the whole
// file past the preview's cut, and plain text when the libraries are missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { makeWorkdir, python, startService, launch, newPage, BASE, teardown } from './harness.mjs';
import { detectEncoding, decodeText } from '../../content/static/assets/text_decode.js';
import { parseCsv, sniffSeparator } from '../../content/static/assets/csv.js';

let workdir;
let service;
let browser;

const CHINESE = '这是一个简体中文的文本文件，我们用它来检查编码的识别。\n第二行：中文字符和标点。\n';
const JAPANESE = 'これは日本語のテキストです。文字コードを正しく判定できるか確かめます。\n';
const EVIL_MD = `# Notes

**bold** and a [neighbour](other.md) and [a site](https://example.com/page).

<script>window.__ran = 'script'</script>

<img src="x" onerror="window.__ran = 'onerror'">

<a href="javascript:window.__ran='link'">js</a> [api link](/api/extract?archive=texts.zip&file=other.md&action=extract)
[absolute](${BASE}/api/extract?archive=texts.zip&file=other.md&action=extract)

![api picture](/api/extract?archive=texts.zip&file=other.md&action=extract)
![elsewhere](//example.com/pixel.png)
![dot](pics/dot.png)

<form action="/api/extract"><input name="file" value="other.md"><button id="go">go</button></form>

<iframe src="/api/extract?archive=texts.zip&file=other.md&action=extract"></iframe>

<a href="#notes" style="color:red">anchor</a>
`;

before(async () => {
  workdir = makeWorkdir();
  python(`
import sys, zipfile
chinese, japanese, md = sys.argv[2], sys.argv[3], sys.argv[4]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('gbk.txt', chinese.encode('gbk'))
    z.writestr('sjis.txt', japanese.encode('shift_jis'))
    z.writestr('notepad.txt', ('Unicode saved by Notepad: ' + chinese).encode('utf-16'))
    z.writestr('bad.txt', b'caf\\xe9 \\xff\\xfe\\x00 end')
    z.writestr('docs/evil.md', md.encode())
    z.writestr('docs/other.md', b'other')
    z.writestr('docs/pics/dot.png', bytes.fromhex('89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c4944415408d763f8cfc000000301010018dd8db00000000049454e44ae426082'))
    z.writestr('code.py', 'def hello(name):\\n    # greets\\n    return "hi " + name\\n')
    z.writestr('data.csv', 'name,qty\\n"a, b",1\\n"two\\nlines",2\\n"say ""hi""",3\\n')
    z.writestr('big.txt', ''.join('line %06d\\n' % i for i in range(16000)) + 'THE END\\n')
`, join(workdir, 'content', 'texts.zip'), CHINESE, JAPANESE, EVIL_MD);
  service = await startService(workdir);
  browser = await launch({ locale: 'en-US' });
});

after(() => teardown({ browser, service, workdir }));

async function openEntry(entry, { blockLibraries = false } = {}) {
  const page = await newPage(browser.context);
  page.requested = [];
  page.on('request', (r) => page.requested.push(decodeURIComponent(r.url())));
  // The libraries work under the pages' policy: nothing of theirs is refused.
  page.policyErrors = [];
  page.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) page.policyErrors.push(m.text()); });
  if (blockLibraries) await page.route('**/vendor/**', (r) => r.abort());
  await page.goto(BASE + '/viewer?' + new URLSearchParams({ file: 'texts.zip', entry }));
  await page.waitForSelector('.preview-body[data-rendered]');
  return page;
}

const bytesOf = (text, enc) => new Uint8Array(Buffer.from(python('import sys; sys.stdout.buffer.write(sys.argv[1].encode(sys.argv[2]).hex().encode())', text, enc), 'hex'));

test('encodings are found from a byte-order mark, UTF-8 validity or the most plausible legacy reading', () => {
  const cases = [
    ['utf-8', CHINESE, 'utf-8'], ['utf-8-sig', CHINESE, 'utf-8'], ['utf-16', JAPANESE, 'utf-16le'], ['utf-16-be', '\ufeffplain', 'utf-16be'],
    ['utf-16-le', 'ASCII written as UTF-16 with no mark', 'utf-16le'],
    ['gbk', CHINESE, 'gb18030'], ['shift_jis', JAPANESE, 'shift_jis'],
    ['big5', '這是一個繁體中文的文字檔案，我們用它來檢查編碼的識別。', 'big5'],
    ['euc_kr', '이것은 한국어로 작성된 텍스트 파일입니다. 인코딩 감지를 확인합니다.', 'euc-kr'],
  ];
  for (const [enc, text, want] of cases) {
    const bytes = bytesOf(text, enc);
    assert.equal(detectEncoding(bytes), want, enc);
    assert.equal(decodeText(bytes).replace(/^\ufeff/, ''), text.replace(/^\ufeff/, ''), enc);
  }
  // A character cut by the preview's limit is dropped, not shown as garbage.
  const gbk = bytesOf(CHINESE, 'gbk');
  assert.equal(decodeText(gbk.subarray(0, 7)), '这是一');
  // Bytes invalid in every encoding still decode, with replacement characters.
  assert.match(decodeText(new Uint8Array([0x61, 0xff, 0xff, 0xff, 0x62])), /^a.*b$/u);
});

test('CSV fields follow the quoting rules, and the separator is sniffed', () => {
  assert.deepEqual(parseCsv('a,b\r\n"x, y","say ""hi"""\n"two\nlines",\n').rows, [['a', 'b'], ['x, y', 'say "hi"'], ['two\nlines', '']]);
  assert.deepEqual(parseCsv('a;b\n1;2').rows, [['a', 'b'], ['1', '2']]);
  assert.equal(sniffSeparator('a\tb\tc\n'), '\t');
  assert.equal(sniffSeparator('"x;y",1\n'), ',');
  assert.deepEqual(parseCsv('1\n2\n3\n', ',', 2), { rows: [['1'], ['2']], more: true });
});

test('GBK, Shift_JIS and UTF-16 text files read as written; invalid bytes never stop the preview', async () => {
  for (const [entry, want, encoding] of [
    ['gbk.txt', CHINESE, 'gb18030'], ['sjis.txt', JAPANESE, 'shift_jis'], ['notepad.txt', 'Unicode saved by Notepad: ' + CHINESE, 'utf-16le'],
  ]) {
    const page = await openEntry(entry);
    assert.equal(await page.textContent('.text-preview'), want, entry);
    assert.equal(await page.$eval('.preview-body', (b) => b.dataset.encoding), encoding, entry);
    await page.close();
  }
  const page = await openEntry('bad.txt');
  assert.match(await page.textContent('.text-preview'), /^caf.*end$/su);
  assert.deepEqual(page.scriptErrors, []);
  await page.close();
});

test('Markdown is rendered, and nothing in it runs or reaches the service', async () => {
  const page = await openEntry('docs/evil.md');
  await page.waitForSelector('.markdown-view h1');
  assert.equal(await page.textContent('.markdown-view h1'), 'Notes');
  assert.equal(await page.textContent('.markdown-view strong'), 'bold');
  await page.waitForFunction(() => document.querySelector('.markdown-view img[alt=dot]')?.complete);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.$$eval('.markdown-view :is(script, form, input, button, iframe, [style], [onerror])', (e) => e.length), 0);
  const links = await page.$$eval('.markdown-view a', (as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('rel')]));
  assert.deepEqual(links, [
    ['neighbour', '/viewer?file=texts.zip&entry=docs%2Fother.md', null],
    ['a site', 'https://example.com/page', 'noopener noreferrer'],
    ['js', null, null], ['api link', null, null], ['absolute', null, null], ['anchor', '#notes', null],
  ]);
  const pictures = await page.$$eval('.markdown-view img', (imgs) => imgs.map((i) => [i.alt, i.getAttribute('src')]));
  assert.deepEqual(pictures, [
    ['', null], ['api picture', null], ['elsewhere', null],
    ['dot', '/api/extract?archive=texts.zip&file=docs%2Fpics%2Fdot.png&action=preview'],
  ]);
  // The only requests to the service were the listing and reads.
  const api = page.requested.filter((u) => u.includes('/api/'));
  assert.ok(api.every((u) => u.includes('/api/list?') || u.includes('action=preview')), api.join('\n'));
  assert.ok(!existsSync(join(workdir, 'content', 'other.md')), 'nothing was extracted');
  assert.deepEqual(page.scriptErrors, []);
  // The hostile handler and style are refused by the pages' policy while the
  // sanitiser parses them; the libraries themselves need nothing it forbids.
  assert.ok(page.policyErrors.every((m) => /inline event handler|inline style/.test(m)), page.policyErrors.join('\n'));
  await page.close();
});

test('code is highlighted with line numbers, CSV shows as a table', async () => {
  const page = await openEntry('code.py');
  await page.waitForSelector('.code-view .hljs-keyword');
  assert.equal(await page.textContent('.text-preview'), 'def hello(name):\n    # greets\n    return "hi " + name\n');
  assert.equal(await page.textContent('.line-numbers'), '1\n2\n3');
  assert.equal(await page.textContent('.hljs-comment'), '# greets');
  assert.deepEqual(page.policyErrors, []);
  await page.close();

  const csv = await openEntry('data.csv');
  const cells = await csv.$$eval('.csv-table tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(cells, [['name', 'qty'], ['a, b', '1'], ['two\nlines', '2'], ['say "hi"', '3']]);
  await csv.close();
});

test('text past the preview cut can be shown whole', async () => {
  const page = await openEntry('big.txt');
  assert.match(await page.textContent('.text-cut .note'), /Only the first 100 KB of/);
  assert.equal((await page.textContent('.text-preview')).length, 100 * 1024);
  await page.click('.whole-btn');
  await page.waitForSelector('.preview-body[data-whole=true]');
  const text = await page.textContent('.text-preview');
  assert.equal(text.length, 16000 * 12 + 8);
  assert.ok(text.endsWith('line 015999\nTHE END\n'));
  assert.equal(await page.$('.text-cut'), null);
  assert.ok(page.requested.some((u) => u.includes('action=view')));
  await page.close();
});

test('without the libraries, Markdown and code show as plain text', async () => {
  const page = await openEntry('docs/evil.md', { blockLibraries: true });
  assert.equal(await page.$eval('.preview-body', (b) => b.dataset.rendered), 'plain');
  assert.match(await page.textContent('.text-preview'), /^# Notes\n/);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await page.close();
  const code = await openEntry('code.py', { blockLibraries: true });
  assert.equal(await code.textContent('.line-numbers'), '1\n2\n3');
  assert.equal(await code.$('.hljs-keyword'), null);
  await code.close();
});
