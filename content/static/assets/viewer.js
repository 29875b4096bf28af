// The viewer page: an archive's entries as a folder tree, drawn a screenful
// at a time so that listings of any length scroll smoothly.
import { bind, onLanguageChange } from './i18n.js';
import { ListingLoad, listingProgress } from './listing_progress.js';
import { buildTree, visibleRows, filterRows, initialExpand, formatSize } from './tree.js';
import { showPreview } from './preview.js';
import { selectionBar, decorateRow, selectionClick, selectionKey, onSelectionChange, addSelectionAction } from './selection.js';
import { el, tx, errorBox } from './ui.js';
import { ViewerHistory } from './history.js';
import { iconKind } from './icons.js';
import { showThumbGrid } from './thumb_grid.js';
import { isPicture } from './gallery.js';
import { startComic } from './comic.js';
import { extractButton, startExtraction } from './jobs.js';
import { retryWithPassword } from './password.js';

// The ticked entries can be extracted beside the archive as well as downloaded.
addSelectionAction('jobs.extractSelected', (paths, archive) => startExtraction(archive, paths));

const OVERSCAN = 8;

export async function startViewer(root, file, listing) {
  const name = file.split('/').filter(Boolean).pop() || file;
  const title = el('h1', { class: 'archive-name', title: file, text: name || '' });
  const totals = el('p', { class: 'archive-totals muted' });
  const main = el('div', { class: 'viewer-main' }, tx('p', 'viewer.loading', null, { class: 'muted center' }));
  root.replaceChildren(el('header', { class: 'archive-head' }, title, totals), main);
  document.title = (name ? name + ' — ' : '') + 'Cratelens';

  if (!file) {
    main.replaceChildren(tx('p', 'viewer.noFile', null, { class: 'center' }));
    return;
  }
  const load = listing || new ListingLoad(file);
  main.replaceChildren(listingProgress(load));
  const reply = await load.result;
  performance.mark('cratelens:list-fetched');
  if (reply.cancelled) {
    const retry = tx('button', 'viewer.retry', null, { class: 'btn', type: 'button' });
    retry.addEventListener('click', () => location.reload());
    main.replaceChildren(el('div', { class: 'center' }, tx('p', 'viewer.listCancelled'), retry));
    document.body.dataset.state = 'cancelled';
    return;
  }
  if (!reply.ok || !reply.body || !('files' in reply.body)) {
    if (await retryWithPassword(reply, file)) return startViewer(root, file, null);
    main.replaceChildren(errorBox(reply, 'viewer.listFailed'));
    document.body.dataset.state = 'error';
    return;
  }
  const tree = reply.tree || buildTree(reply.body.files);
  bind(totals, 'viewer.totals', { files: tree.fileCount, dirs: tree.dirCount, size: formatSize(tree.totalSize) });
  if (tree.fileCount + tree.dirCount === 0) {
    main.replaceChildren(tx('p', 'viewer.empty', null, { class: 'center' }));
    document.body.dataset.state = 'ready';
    return;
  }
  initialExpand(tree);
  const view = new TreeView(root, main, file, tree);
  if (!startComic(root, file, view)) view.history.restore();
  performance.mark('cratelens:list-rendered');
  document.body.dataset.state = 'ready';
}

class TreeView {
  constructor(root, main, archive, tree) {
    this.root = root;
    this.archive = archive;
    this.tree = tree;
    this.sortKey = 'name';
    this.desc = false;
    this.query = '';
    this.rows = [];
    this.active = -1;
    this.previewed = null;
    this.stopPreview = null;
    this.pool = [];
    this.rowHeight = 32;
    this.typed = '';
    this.typedAt = 0;

    this.filter = el('input', { type: 'search', class: 'filter', autocomplete: 'off', spellcheck: 'false' });
    // "Extract this folder" acts on the folder of the active row, shown while one is active.
    // It keeps its place while hidden, so the list does not move under a click that changes the active row.
    this.folderJob = tx('button', 'jobs.extractFolder', null, { class: 'btn folder-job-btn idle', type: 'button' });
    this.folderJob.addEventListener('click', () => {
      const node = this.rows[this.active];
      if (node && node.isDir) startExtraction(this.archive, [node.path]);
    });
    bind(this.filter, 'viewer.filter', null, 'placeholder');
    this.count = el('span', { class: 'filter-count muted', 'aria-live': 'polite' });
    this.headers = {};
    const head = el('div', { class: 'list-header row-grid', role: 'presentation' });
    for (const [key, label] of [['name', 'col.name'], ['size', 'col.size'], ['time', 'col.time']]) {
      const b = tx('button', label, null, { class: 'col-' + key + ' sort-btn', type: 'button' });
      b.addEventListener('click', () => this.sortBy(key));
      this.headers[key] = b;
      head.append(b);
    }
    this.sizer = el('div', { class: 'list-sizer' });
    this.empty = tx('p', 'viewer.noMatch', null, { class: 'muted center no-match', hidden: true });
    this.scroller = el('div', { class: 'list-scroll', tabindex: '0', role: 'tree', 'aria-label': archive }, this.sizer, this.empty);
    this.pane = el('section', { class: 'preview-pane' }, tx('p', 'preview.pick', null, { class: 'muted center placeholder' }));
    main.replaceChildren(
      el('div', { class: 'toolbar' }, el('label', { class: 'filter-label' }, tx('span', 'viewer.filter', null, { class: 'sr-only' }), this.filter), this.count,
        selectionBar(archive), this.folderJob, extractButton('jobs.extractAll', archive, [])),
      el('div', { class: 'split' }, el('div', { class: 'list-pane' }, head, this.scroller), this.pane),
    );

    let timer = 0;
    this.filter.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => this.setQuery(this.filter.value), this.tree.fileCount > 20000 ? 150 : 40);
    });
    this.filter.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && this.filter.value) {
        this.filter.value = '';
        this.setQuery('');
        e.preventDefault();
      } else if (e.key === 'ArrowDown' || e.key === 'Enter') {
        clearTimeout(timer);
        this.setQuery(this.filter.value);
        if (this.active < 0 && this.rows.length) this.setActive(0);
        this.scroller.focus();
        e.preventDefault();
      }
    });
    this.scroller.addEventListener('scroll', () => this.schedule());
    this.scroller.addEventListener('keydown', (e) => this.onKey(e));
    this.scroller.addEventListener('click', (e) => this.onClick(e));
    this.scroller.addEventListener('focus', () => {
      if (this.active < 0 && this.rows.length) this.setActive(0);
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === '/' && !isTyping(e.target) && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        this.filter.focus();
        this.filter.select();
      }
    });
    new ResizeObserver(() => this.schedule()).observe(this.scroller);
    onLanguageChange(() => this.draw());
    onSelectionChange(() => this.draw());
    this.rebuild();
    this.measure();
    this.draw();
    this.history = new ViewerHistory(archive, this);
  }

  // Called by the history: node previewed, its folders open and it selected.
  showEntry(node) {
    this.expandTo(node.parent);
    this.setActive(this.rows.indexOf(node));
    this.preview(node);
  }

  // Called by the history: the list without a preview; folder (if any)
  // shown in the pane, and with reveal opened and selected in the tree.
  showList(folder, { reveal = false } = {}) {
    if (this.stopPreview) this.stopPreview();
    this.stopPreview = null;
    this.previewed = null;
    this.root.classList.remove('previewing');
    this.pane.replaceChildren(tx('p', 'preview.pick', null, { class: 'muted center placeholder' }));
    if (folder && reveal) {
      this.expandTo(folder);
      this.setActive(this.rows.indexOf(folder), { align: 'top' });
    } else {
      this.draw();
    }
    if (folder) this.folderPane(folder);
    this.scroller.focus({ preventScroll: true });
  }

  // Opens dir and the folders above it, leaving the filter.
  expandTo(dir) {
    for (let d = dir; d && d !== this.tree.root; d = d.parent) d.expanded = true;
    if (this.query) {
      this.filter.value = '';
      this.query = '';
    }
    this.rebuild();
  }

  measure() {
    const probe = this.rowElement();
    probe.style.visibility = 'hidden';
    this.sizer.append(probe);
    const h = probe.getBoundingClientRect().height;
    probe.remove();
    if (h > 0) this.rowHeight = h;
    this.sizer.style.height = this.rows.length * this.rowHeight + 'px';
  }

  rebuild() {
    const keep = this.rows[this.active];
    this.rows = this.query
      ? filterRows(this.tree.root, this.query, this.sortKey, this.desc)
      : visibleRows(this.tree.root, this.sortKey, this.desc);
    this.active = keep ? this.rows.indexOf(keep) : -1;
    this.sizer.style.height = this.rows.length * this.rowHeight + 'px';
    this.empty.hidden = this.rows.length > 0;
    if (this.query) bind(this.count, 'viewer.filterCount', { n: this.rows.length });
    else {
      delete this.count.dataset.i18n;
      this.count.textContent = '';
    }
    for (const [key, b] of Object.entries(this.headers)) {
      const on = key === this.sortKey;
      b.classList.toggle('sorted', on);
      b.classList.toggle('desc', on && this.desc);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    this.schedule();
  }

  setQuery(q) {
    const next = q.trim();
    if (next === this.query) return;
    this.query = next;
    this.active = -1;
    this.rebuild();
    this.scroller.scrollTop = 0;
  }

  sortBy(key) {
    if (this.sortKey === key) this.desc = !this.desc;
    else {
      this.sortKey = key;
      this.desc = key !== 'name';
    }
    this.rebuild();
  }

  schedule() {
    if (this.pending) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = 0;
      this.draw();
    });
  }

  rowElement() {
    const r = el('div', { class: 'row row-grid', role: 'treeitem' },
      el('span', { class: 'col-name' }, el('span', { class: 'twisty', 'aria-hidden': 'true' }), el('span', { class: 'icon', 'aria-hidden': 'true' }),
        el('span', { class: 'label' }), el('span', { class: 'where muted' })),
      el('span', { class: 'col-size' }), el('span', { class: 'col-time' }));
    r.selection = decorateRow(r);
    return r;
  }

  draw() {
    const h = this.rowHeight;
    const top = this.scroller.scrollTop;
    const view = this.scroller.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / h) - OVERSCAN);
    const last = Math.min(this.rows.length, Math.ceil((top + view) / h) + OVERSCAN);
    const need = last - first;
    while (this.pool.length < need) {
      const r = this.rowElement();
      this.pool.push(r);
      this.sizer.append(r);
    }
    for (let i = 0; i < this.pool.length; i++) {
      const r = this.pool[i];
      const idx = first + i;
      if (i >= need) {
        r.hidden = true;
        r.removeAttribute('id');
        continue;
      }
      r.hidden = false;
      this.fill(r, this.rows[idx], idx);
      r.style.transform = `translateY(${idx * h}px)`;
    }
    if (this.active >= 0 && this.active >= first && this.active < last) {
      this.scroller.setAttribute('aria-activedescendant', 'row-' + this.active);
    } else {
      this.scroller.removeAttribute('aria-activedescendant');
    }
  }

  fill(r, node, idx) {
    r.id = 'row-' + idx;
    r.dataset.index = idx;
    const flat = !!this.query;
    r.setAttribute('aria-level', flat ? 1 : node.depth + 1);
    r.setAttribute('aria-selected', idx === this.active ? 'true' : 'false');
    r.classList.toggle('active', idx === this.active);
    r.classList.toggle('previewed', node === this.previewed);
    r.classList.toggle('dir', node.isDir);
    r.classList.toggle('encrypted', !!(node.entry && node.entry.encrypted));
    if (node.isDir && !flat) r.setAttribute('aria-expanded', node.expanded ? 'true' : 'false');
    else r.removeAttribute('aria-expanded');
    const [nameCol, sizeCol, timeCol] = r.children;
    nameCol.style.paddingInlineStart = (flat ? 0.5 : 0.5 + node.depth * 1.1) + 'rem';
    const [twisty, icon, label, where] = nameCol.children;
    twisty.textContent = node.isDir && !flat ? (node.expanded ? '▾' : '▸') : '';
    icon.className = 'icon icon-' + iconKind(node);
    label.textContent = node.name;
    r.title = node.path;
    const dir = flat ? node.path.slice(0, Math.max(0, node.path.length - node.name.length - 1)) : '';
    where.textContent = dir;
    sizeCol.textContent = formatSize(node.size);
    timeCol.textContent = node.modTime || '';
    r.selection.fill(node);
  }

  setActive(i, { align } = {}) {
    if (!this.rows.length) return;
    const next = Math.max(0, Math.min(this.rows.length - 1, i));
    this.active = next;
    const node = this.rows[next];
    this.folderJob.classList.toggle('idle', !(node && node.isDir));
    this.folderJob.disabled = !(node && node.isDir);
    if (node && node.isDir) this.folderJob.title = node.path;
    const h = this.rowHeight;
    const top = next * h;
    const view = this.scroller.clientHeight;
    if (align === 'top' || top < this.scroller.scrollTop) this.scroller.scrollTop = top;
    else if (top + h > this.scroller.scrollTop + view) this.scroller.scrollTop = top + h - view;
    this.draw();
  }

  toggle(node, open) {
    const want = open ?? !node.expanded;
    if (!node.isDir || node.expanded === want || this.query) return;
    node.expanded = want;
    this.rebuild();
    this.draw();
    this.history.folderChanged(want ? node : node.parent);
    if (want) this.folderPane(node);
  }

  // A folder opened while nothing is previewed shows its pictures, if any.
  folderPane(dir) {
    if (this.previewed) return;
    showThumbGrid(this.pane, this.archive, dir, (node) => {
      this.showEntry(node);
      this.history.previewed(node);
    });
  }

  open(node) {
    if (node.isDir && this.query) {
      this.reveal(node);
      return;
    }
    if (node.isDir) {
      this.toggle(node);
      return;
    }
    this.preview(node);
    this.history.previewed(node);
  }

  preview(node) {
    if (this.stopPreview) this.stopPreview();
    this.previewed = node;
    this.root.classList.add('previewing');
    this.stopPreview = showPreview(this.pane, this.archive, node, {
      onBack: () => this.history.leavePreview(),
      onMove: (next) => {
        this.showEntry(next);
        this.history.previewed(next);
      },
    });
    this.draw();
  }

  // Leaves the filter and shows a folder found through it, opened, in its place in the tree.
  reveal(node) {
    this.expandTo(node);
    this.setActive(this.rows.indexOf(node), { align: 'top' });
    this.history.folderChanged(node);
  }

  onClick(e) {
    const r = e.target.closest('.row');
    if (!r) return;
    const idx = Number(r.dataset.index);
    const node = this.rows[idx];
    if (!node) return;
    this.setActive(idx);
    if (selectionClick(e, node)) return;
    if (e.target.classList.contains('twisty')) this.toggle(node);
    else this.open(node);
    this.scroller.focus({ preventScroll: true });
  }

  onKey(e) {
    if (selectionKey(e, this.rows[this.active])) {
      e.preventDefault();
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const node = this.rows[this.active];
    // Left and right step through the pictures (gallery.js) while one is shown.
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && node && node === this.previewed && isPicture(node)) return;
    const page = Math.max(1, Math.floor(this.scroller.clientHeight / this.rowHeight) - 1);
    switch (e.key) {
      case 'ArrowDown': this.setActive(this.active + 1); break;
      case 'ArrowUp': this.setActive(this.active - 1); break;
      case 'PageDown': this.setActive(this.active + page); break;
      case 'PageUp': this.setActive(this.active - page); break;
      case 'Home': this.setActive(0); break;
      case 'End': this.setActive(this.rows.length - 1); break;
      case 'ArrowRight':
        if (node && node.isDir && !this.query) {
          if (!node.expanded) this.toggle(node, true);
          else if (node.children.length) this.setActive(this.active + 1);
        }
        break;
      case 'ArrowLeft':
        if (node && node.isDir && node.expanded && !this.query) this.toggle(node, false);
        else if (node && !this.query && node.parent && node.parent !== this.tree.root) this.setActive(this.rows.indexOf(node.parent));
        break;
      case 'Enter':
      case ' ':
        if (node) this.open(node);
        break;
      default:
        if (e.key.length === 1 && e.key !== '/') {
          this.typeAhead(e.key);
          break;
        }
        return;
    }
    e.preventDefault();
  }

  // Jumps to the next row whose name starts with what was typed.
  typeAhead(ch) {
    const now = Date.now();
    this.typed = now - this.typedAt > 700 ? ch.toLowerCase() : this.typed + ch.toLowerCase();
    this.typedAt = now;
    const n = this.rows.length;
    const from = this.typed.length > 1 ? this.active : this.active + 1;
    for (let k = 0; k < n; k++) {
      const i = (Math.max(0, from) + k) % n;
      if (this.rows[i].name.toLowerCase().startsWith(this.typed)) {
        this.setActive(i);
        return;
      }
    }
  }
}

function isTyping(target) {
  return target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
}
