// The folder tree of an archive listing and the rows it shows.
// Pure data: no DOM here, so the same code runs under node's test runner.
import { formatNumber } from './numbers.js';
//
// The tree is built from each entry's `path` (a RAR listing gives only the
// last element in `name`). Folders that the archive does not list on their
// own are made up from the paths of their contents. A folder's size is the sum
// of the sizes it holds and its time the latest one found in it, unless the
// archive lists the folder with a time of its own.

export const SORT_KEYS = ['name', 'size', 'time'];

// The path without empty or "." elements and without slashes at either end.
function normalise(path) {
  const p = String(path);
  if (p && !p.startsWith('/') && !p.startsWith('./') && !p.includes('//') && !p.includes('/./') && p !== '.' && !p.endsWith('/.')) {
    return p.endsWith('/') ? p.slice(0, -1) : p;
  }
  return p.split('/').filter((e) => e !== '' && e !== '.').join('/');
}

function makeDir(name, path, parent) {
  return {
    name, path, parent, isDir: true, entry: null, size: 0, modTime: '',
    depth: parent ? parent.depth + 1 : -1, children: [], expanded: false,
    sortedBy: '', fileCount: 0,
  };
}

// The tree grows as batches of entries arrive (a long listing is read as it
// streams in); `finish` adds up the folders once every entry is in.
export class TreeBuilder {
  constructor() {
    this.root = makeDir('', '', null);
    this.root.expanded = true;
    this.dirs = new Map([['', this.root]]);
    this.fileCount = 0;
    this.dirCount = 0;
    this.totalSize = 0;
    this.unknownSize = false;
  }

  dirFor(key) {
    let node = this.dirs.get(key);
    if (node) return node;
    const cut = key.lastIndexOf('/');
    const parent = cut < 0 ? this.root : this.dirFor(key.slice(0, cut));
    node = makeDir(key.slice(cut + 1), key, parent);
    this.dirs.set(key, node);
    parent.children.push(node);
    this.dirCount++;
    return node;
  }

  add(files) {
    for (const f of files || []) {
      const path = normalise(f.path ?? f.name ?? '');
      if (!path) continue;
      if (f.isDir) {
        const node = this.dirFor(path);
        node.entry = f;
        if (f.modTime) node.modTime = f.modTime;
        continue;
      }
      const cut = path.lastIndexOf('/');
      const parent = cut < 0 ? this.root : this.dirFor(path.slice(0, cut));
      const size = typeof f.size === 'number' ? f.size : -1;
      parent.children.push({
        name: path.slice(cut + 1), path, parent, isDir: false, entry: f,
        size, modTime: f.modTime || '', depth: parent.depth + 1,
      });
      this.fileCount++;
      if (size >= 0) this.totalSize += size;
      else this.unknownSize = true;
    }
    return this;
  }

  finish() {
    // Sizes, counts and times of folders, children before parents: the map
    // holds every folder after its parent, so walk it backwards.
    const all = [...this.dirs.values()];
    for (let i = all.length - 1; i >= 0; i--) {
      const d = all[i];
      const own = d.modTime && d.entry;
      let latest = d.modTime;
      for (const c of d.children) {
        if (c.isDir) {
          d.size += c.size;
          d.fileCount += c.fileCount;
        } else {
          if (c.size > 0) d.size += c.size;
          d.fileCount++;
        }
        if (!own && c.modTime > latest) latest = c.modTime;
      }
      d.modTime = latest;
    }
    const { root, fileCount, dirCount, totalSize, unknownSize } = this;
    return { root, fileCount, dirCount, totalSize, unknownSize };
  }
}

export function buildTree(files) {
  return new TreeBuilder().add(files).finish();
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function compareNodes(key, desc) {
  const sign = desc ? -1 : 1;
  const byName = (a, b) => collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  let cmp;
  if (key === 'size') cmp = (a, b) => (a.size - b.size) || byName(a, b);
  else if (key === 'time') cmp = (a, b) => (a.modTime < b.modTime ? -1 : a.modTime > b.modTime ? 1 : 0) || byName(a, b);
  else cmp = byName;
  // Folders come first in either direction.
  return (a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : sign * cmp(a, b));
}

function sortChildren(dir, sortId, cmp) {
  if (dir.sortedBy !== sortId) {
    dir.children.sort(cmp);
    dir.sortedBy = sortId;
  }
}

// The rows shown for the tree: every child of an expanded folder, depth first.
export function visibleRows(root, key = 'name', desc = false) {
  const sortId = key + (desc ? '-' : '+');
  const cmp = compareNodes(key, desc);
  const rows = [];
  const walk = (dir) => {
    sortChildren(dir, sortId, cmp);
    for (const c of dir.children) {
      rows.push(c);
      if (c.isDir && c.expanded) walk(c);
    }
  };
  walk(root);
  return rows;
}

// Entries whose path holds every word of the query (letter case ignored),
// as one flat, sorted list.
export function filterRows(root, query, key = 'name', desc = false) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const out = [];
  const walk = (dir) => {
    for (const c of dir.children) {
      const p = c.lower ?? (c.lower = c.path.toLowerCase());
      if (words.every((w) => p.includes(w))) out.push(c);
      if (c.isDir) walk(c);
    }
  };
  if (words.length) walk(root);
  out.sort(compareNodes(key, desc));
  return out;
}

// Opens the folders along a single-folder chain from the top, and everything
// when the archive is small, so that a first look shows the files.
export function initialExpand(tree, smallLimit = 200) {
  const expandAll = tree.fileCount + tree.dirCount <= smallLimit;
  const walk = (dir) => {
    for (const c of dir.children) {
      if (c.isDir) {
        if (expandAll) c.expanded = true;
        walk(c);
      }
    }
  };
  if (expandAll) walk(tree.root);
  let d = tree.root;
  while (d.children.length === 1 && d.children[0].isDir) {
    d = d.children[0];
    d.expanded = true;
  }
}

export function formatSize(n) {
  if (typeof n !== 'number' || n < 0) return '—';
  if (n < 1024) return formatNumber(n) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = n;
  let i = -1;
  do {
    v /= 1024;
    i++;
  } while (v >= 1024 && i < units.length - 1);
  return formatNumber(v >= 100 ? Math.round(v) : Math.round(v * 10) / 10) + ' ' + units[i];
}

// What the preview pane does with an entry, from its extension.
const KINDS = {
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'bmp', 'ico', 'svg',
    // Shown through the service as JPEG (/api/picture).
    'heic', 'heif', 'tif', 'tiff'],
  video: ['mp4', 'm4v', 'webm', 'ogv', 'ogg', 'mov', 'mkv'],
  audio: ['mp3', 'wav', 'm4a', 'aac', 'flac', 'oga', 'opus', 'weba'],
  pdf: ['pdf'],
  // The service cuts these to the first 100 KiB itself.
  text: ['txt', 'text', 'md', 'json', 'xml', 'yaml', 'yml', 'ini', 'conf', 'cfg', 'html', 'htm', 'css',
    'js', 'ts', 'go', 'py', 'java', 'c', 'h', 'cpp', 'hpp', 'rs', 'sh', 'bat',
    // Sent whole; the pane stops reading after 100 KiB.
    'log', 'csv', 'tsv', 'toml', 'sql', 'rb', 'php', 'pl', 'lua', 'kt', 'swift', 'cs', 'mjs', 'jsx',
    'tsx', 'vue', 'scss', 'less', 'properties', 'env', 'gitignore', 'srt', 'vtt', 'diff', 'patch',
    'cmake', 'gradle', 'tex', 'rst', 'adoc', 'nfo'],
};
const TEXT_NAMES = ['readme', 'license', 'licence', 'makefile', 'dockerfile', 'changelog', 'authors', 'copying', 'notice'];

export function previewKind(name) {
  const base = String(name).split('/').pop().toLowerCase();
  const dot = base.lastIndexOf('.');
  if (dot < 0) return TEXT_NAMES.includes(base) ? 'text' : 'none';
  const ext = base.slice(dot + 1);
  for (const [kind, exts] of Object.entries(KINDS)) if (exts.includes(ext)) return kind;
  return 'none';
}
