// The listing logic of the viewer, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildTree, visibleRows, filterRows, initialExpand, formatSize, previewKind } from '../../content/static/assets/tree.js';
import { pickLanguage } from '../../content/static/assets/i18n.js';
import { decodeText } from '../../content/static/assets/text_decode.js';
import { iconKind } from '../../content/static/assets/icons.js';

const f = (path, size = 1, modTime = '2024-01-01 00:00:00') => ({ name: path, path, size, isDir: false, modTime });
const d = (path, modTime = '2024-01-01 00:00:00') => ({ name: path, path, size: 0, isDir: true, modTime });
const names = (rows) => rows.map((r) => r.path);

test('folders are made up from entry paths, listed or not, and hold their contents', () => {
  // A RAR listing names only the last element; the tree goes by the path.
  const tree = buildTree([
    { name: 'c.txt', path: 'a/b/c.txt', size: 10, isDir: false, modTime: '2024-03-01 00:00:00' },
    d('a/'),
    f('a/d.txt', 5, '2024-02-01 00:00:00'),
    f('top.txt', 7),
    { name: 'x.gz', path: 'x', size: -1, isDir: false, modTime: '' },
  ]);
  assert.equal(tree.fileCount, 4);
  assert.equal(tree.dirCount, 2);
  assert.equal(tree.totalSize, 22);
  assert.equal(tree.unknownSize, true);
  const a = tree.root.children.find((c) => c.path === 'a');
  assert.equal(a.children.length, 2);
  assert.equal(a.size, 15);
  assert.equal(a.fileCount, 2);
  const b = a.children.find((c) => c.isDir);
  assert.equal(b.path, 'a/b');
  assert.equal(b.entry, null);
  assert.equal(b.modTime, '2024-03-01 00:00:00', 'an unlisted folder takes its latest content time');
  assert.equal(a.modTime, '2024-01-01 00:00:00', 'a listed folder keeps its own time');
  assert.equal(a.children.find((c) => !c.isDir).entry.path, 'a/d.txt', 'entries keep the path the service wants back');
});

test('a file and a folder of the same name, and repeated slashes, stay apart and valid', () => {
  const tree = buildTree([f('a'), f('a/b'), f('./c//d'), d('/')]);
  assert.equal(tree.fileCount, 3);
  initialExpand(tree);
  assert.deepEqual(names(visibleRows(tree.root)).sort(), ['a', 'a', 'a/b', 'c', 'c/d'].sort());
});

test('folders come first in every sort, and nested rows follow their folder', () => {
  const tree = buildTree([
    f('b.txt', 30, '2024-01-03 00:00:00'), f('A.txt', 10, '2024-01-01 00:00:00'), f('file10', 20, '2024-01-02 00:00:00'),
    f('file9', 40, '2024-01-04 00:00:00'), f('z/inner.txt', 1), f('m/x', 100),
  ]);
  tree.root.children.forEach((c) => { if (c.isDir) c.expanded = true; });
  const cases = [
    ['name', false, ['m', 'm/x', 'z', 'z/inner.txt', 'A.txt', 'b.txt', 'file9', 'file10']],
    ['name', true, ['z', 'z/inner.txt', 'm', 'm/x', 'file10', 'file9', 'b.txt', 'A.txt']],
    ['size', true, ['m', 'm/x', 'z', 'z/inner.txt', 'file9', 'b.txt', 'file10', 'A.txt']],
    ['time', false, ['m', 'm/x', 'z', 'z/inner.txt', 'A.txt', 'file10', 'b.txt', 'file9']],
  ];
  for (const [key, desc, want] of cases) assert.deepEqual(names(visibleRows(tree.root, key, desc)), want, `${key} ${desc ? 'desc' : 'asc'}`);
  tree.root.children.find((c) => c.path === 'm').expanded = false;
  assert.deepEqual(names(visibleRows(tree.root)).slice(0, 3), ['m', 'z', 'z/inner.txt']);
});

test('the filter matches every word anywhere in the path, ignoring case', () => {
  const tree = buildTree([f('Docs/Report 2024.PDF'), f('docs/notes.txt'), f('img/report.png'), d('reports/')]);
  assert.deepEqual(names(filterRows(tree.root, 'report')), ['reports', 'Docs/Report 2024.PDF', 'img/report.png']);
  assert.deepEqual(names(filterRows(tree.root, 'docs  pdf')), ['Docs/Report 2024.PDF']);
  assert.deepEqual(filterRows(tree.root, '   '), []);
});

test('a small archive opens fully; a big one opens only its single top folder chain', () => {
  const small = buildTree([f('a/b/c.txt'), f('x/y.txt')]);
  initialExpand(small);
  assert.equal(visibleRows(small.root).length, 5);

  const many = Array.from({ length: 300 }, (_, i) => f(`root/sub/f${i}.txt`)).concat([f('root/sub/deeper/g.txt')]);
  const big = buildTree(many);
  initialExpand(big);
  const rows = visibleRows(big.root);
  assert.equal(rows[0].path, 'root');
  assert.equal(rows[1].path, 'root/sub');
  assert.equal(rows[2].path, 'root/sub/deeper');
  assert.equal(rows[2].expanded, false);
  assert.equal(rows.length, 303);
});

test('preview kinds follow the extension, letter case ignored', () => {
  const cases = {
    'a/Photo.JPG': 'image', 'logo.svg': 'image', 'clip.mp4': 'video', 'song.mp3': 'audio', 'x.ogg': 'video',
    'book.pdf': 'pdf', 'notes.md': 'text', 'clip.ts': 'text', 'data.csv': 'text', 'dir.old/Makefile': 'text',
    'README': 'text', 'archive.tar.gz': 'none', 'blob.dat': 'none', 'noext': 'none', 'notes.': 'none',
  };
  for (const [name, kind] of Object.entries(cases)) assert.equal(previewKind(name), kind, name);
});

test('icons follow the kind of entry', () => {
  const cases = {
    'a/Photo.JPG': 'picture', 'IMG_1.heic': 'picture', 'clip.mp4': 'video', 'old.avi': 'video', 'song.mp3': 'audio',
    'book.pdf': 'pdf', 'notes.md': 'text', 'README': 'text', 'data.csv': 'text', 'main.cpp': 'code', 'app.ts': 'code',
    'Makefile': 'code', 'page.html': 'code', 'set.tar.gz': 'archive', 'comic.cbz': 'archive', 'x.7z': 'archive',
    'blob.dat': 'file', 'noext': 'file',
  };
  for (const [name, kind] of Object.entries(cases)) assert.equal(iconKind({ name, isDir: false }), kind, name);
  assert.equal(iconKind({ name: 'photos.zip', isDir: true }), 'folder');
});

test('sizes read as people write them', () => {
  const cases = [[-1, '—'], [0, '0 B'], [1023, '1,023 B'], [1024 * 1000, '1,000 KB'], [1024, '1 KB'], [1536, '1.5 KB'], [1048576 * 150, '150 MB'], [2 ** 40 * 3, '3 TB']];
  for (const [n, want] of cases) assert.equal(formatSize(n), want, String(n));
});

test('the language follows the first of the browser languages we have', () => {
  const cases = [[['zh-CN', 'en'], 'zh'], [['fr-FR', 'zh-TW'], 'zh'], [['en-GB', 'zh'], 'en'], [['de'], 'en'], [[], 'en'], [undefined, 'en']];
  for (const [langs, want] of cases) assert.equal(pickLanguage(langs), want, JSON.stringify(langs));
});

test('text decodes as UTF-8, drops a character cut at the end, else falls back to GB18030', () => {
  const utf8 = new TextEncoder().encode('héllo 你好');
  assert.equal(decodeText(utf8), 'héllo 你好');
  assert.equal(decodeText(utf8.subarray(0, utf8.length - 1)), 'héllo 你');
  assert.equal(decodeText(new Uint8Array([0xc4, 0xe3, 0xba, 0xc3])), '你好');
});

test('a listing read in pieces gives the same entries and tree as one read whole', async () => {
  const { ListingStream } = await import('../../content/static/assets/listing_stream.js');
  const { TreeBuilder } = await import('../../content/static/assets/tree.js');
  // Names that look like the reply's own punctuation, escapes and wide characters.
  const files = ['a},{"b', ',{"name":"x', 'c]}', 'q\\"x', 'back\\\\', '目录/照片 1.jpg', 'e\u{1F600}/x', 'dir/'].map((p, i) =>
    (p.endsWith('/') ? d(p) : f(p, i)));
  const text = JSON.stringify({ files });
  for (let step = 1; step <= text.length; step += step < 8 ? 1 : 7) {
    const stream = new ListingStream();
    const builder = new TreeBuilder();
    for (let i = 0; i < text.length; i += step) builder.add(stream.push(text.slice(i, i + step)));
    const { body, last, streamed } = stream.end();
    assert.ok(streamed, `step ${step}`);
    assert.deepEqual(body, { files }, `step ${step}`);
    const tree = builder.add(last).finish();
    assert.deepEqual(names(visibleRows(tree.root)), names(visibleRows(buildTree(files).root)), `step ${step}`);
    assert.equal(tree.fileCount, 7);
  }
  // Other replies are parsed whole at the end; a cut or damaged one gives no body.
  const whole = (t) => {
    const s = new ListingStream();
    for (const ch of t) assert.deepEqual(s.push(ch), []);
    return s.end();
  };
  assert.deepEqual(whole('{"files":null}'), { body: { files: null }, last: [], streamed: false });
  assert.deepEqual(whole('{"error":"x"}').body, { error: 'x' });
  assert.deepEqual(whole('{"files":[]}').body, { files: [] });
  assert.equal(whole('').body, null);
  const cut = new ListingStream();
  cut.push(text.slice(0, text.length - 3));
  assert.equal(cut.end().body, null);
  const damaged = new ListingStream();
  damaged.push('{"files":[{"name":"a",},{"name":"b"}]}');
  assert.equal(damaged.end().body, null);
  // Entries of another shape are still read, whole at the end.
  const other = new ListingStream();
  other.push('{"files":[{"name":"a","kids":[{"name":"b"},{"name":"c"}]}]}');
  assert.deepEqual(other.end().body, { files: [{ name: 'a', kids: [{ name: 'b' }, { name: 'c' }] }] });
});
