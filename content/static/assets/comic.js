// Comic archives (.cbz, .cbr, .cb7, .cbt) open in a reading mode: their
// pictures as pages in natural name order (page2 before page10), one or two
// at a time, turned with the keyboard, the buttons, a tap on either half of
// the page or a swipe. The address names the page shown, so a reload keeps
// the place; "All entries" leaves for the folder tree with that page shown.
import { entryLink, entryParam, findNode } from './history.js';
import { compareNatural, isPicture, onSwipe, isTypingTarget, pictureUrl } from './gallery.js';
import { hasPassword, passwordUrl, retryWithPassword } from './password.js';
import { el, tx } from './ui.js';
import { bind } from './i18n.js';

// A page's picture: its address, or, in an archive with a password (or for
// an encrypted page while none is known), a blob URL fetched with it, revoked
// when `signal` aborts. A page that needs a password asks for it (again when
// it was wrong); cancelled, the address stays and shows as a broken picture.
async function pageSource(archive, node, signal) {
  const url = pictureUrl(archive, node.entry.path);
  if (!hasPassword(archive) && !node.entry.encrypted) return url;
  for (;;) {
    const src = await passwordUrl(url, signal).catch(() => url);
    if (src.startsWith('blob:') || signal.aborted) return src;
    const res = await fetch(url, { signal }).catch(() => null);
    if (!res || res.ok) return url;
    let body = null;
    try {
      body = await res.json();
    } catch { /* not the service's error */ }
    if (signal.aborted || !(await retryWithPassword({ status: res.status, body }, archive))) return url;
  }
}

export function isComicArchive(file) {
  return /\.(cbz|cbr|cb7|cbt)$/i.test(file);
}

// Every picture of the archive, in reading order; the resource forks that
// macOS leaves in archives (__MACOSX/, ._name) are no pages.
export function comicPages(root) {
  const pages = [];
  const walk = (dir) => {
    for (const c of dir.children) {
      if (c.isDir) {
        if (c.name !== '__MACOSX') walk(c);
      } else if (isPicture(c) && !c.name.startsWith('._')) {
        pages.push(c);
      }
    }
  };
  walk(root);
  return pages.sort((a, b) => compareNatural(a.path, b.path));
}

// Groups of pages shown together: one each, or the cover alone and then pairs.
export function spreads(count, double) {
  const out = [];
  if (!double) {
    for (let i = 0; i < count; i++) out.push([i]);
    return out;
  }
  if (count > 0) out.push([0]);
  for (let i = 1; i < count; i += 2) out.push(i + 1 < count ? [i, i + 1] : [i]);
  return out;
}

const prefs = {
  get(name) { try { return localStorage.getItem('cratelens.comic.' + name) === '1'; } catch { return false; } },
  set(name, on) { try { localStorage.setItem('cratelens.comic.' + name, on ? '1' : '0'); } catch { /* private mode */ } },
};

// Opens the reader over the viewer when the archive is a comic and the
// address names no entry other than a page. Returns whether it did.
// view is the folder tree (viewer.js): tree, history, showEntry(node).
export function startComic(root, archive, view) {
  if (!isComicArchive(archive)) return false;
  const pages = comicPages(view.tree.root);
  if (!pages.length) return false;
  const readButton = tx('button', 'comic.read', null, { class: 'btn comic-open', type: 'button' });
  readButton.addEventListener('click', () => new ComicReader(root, archive, view, pages, view.previewed));
  root.querySelector('.archive-head')?.append(readButton);

  // The reader opens unless the tree was left open here before (a reload,
  // Back) or the address names an entry that is not a page.
  const st = history.state;
  if (st && st.cratelens && !st.comic) return false;
  const named = st && st.cratelens ? st.entry : entryParam();
  const at = named ? findNode(view.tree.root, named) : null;
  if (named && !pages.includes(at)) return false;
  new ComicReader(root, archive, view, pages, at);
  return true;
}

class ComicReader {
  constructor(root, archive, view, pages, startNode) {
    this.root = root;
    this.archive = archive;
    this.view = view;
    this.pages = pages;
    this.double = prefs.get('double');
    this.rtl = prefs.get('rtl');
    this.ctl = new AbortController();
    const signal = this.ctl.signal;

    const close = tx('button', 'comic.close', null, { class: 'btn comic-close', type: 'button' });
    this.prevBtn = el('button', { class: 'btn comic-prev', type: 'button', text: '‹' });
    this.nextBtn = el('button', { class: 'btn comic-next', type: 'button', text: '›' });
    bind(this.prevBtn, 'comic.previous', null, 'title');
    bind(this.nextBtn, 'comic.next', null, 'title');
    this.position = el('span', { class: 'comic-position', 'aria-live': 'polite' });
    this.doubleBtn = tx('button', 'comic.double', null, { class: 'btn comic-double', type: 'button' });
    this.rtlBtn = tx('button', 'comic.rtl', null, { class: 'btn comic-rtl', type: 'button' });
    this.stage = el('div', { class: 'comic-stage', tabindex: '0' });
    this.el = el('div', { class: 'comic-reader' },
      el('div', { class: 'comic-bar' }, close, this.prevBtn, this.position, this.nextBtn,
        el('span', { class: 'gallery-spacer' }), this.doubleBtn, this.rtlBtn),
      this.stage);

    close.addEventListener('click', () => this.close());
    // The buttons point the way the pages turn: with right-to-left reading
    // the left one goes on.
    this.prevBtn.addEventListener('click', () => this.turn(this.rtl ? 1 : -1));
    this.nextBtn.addEventListener('click', () => this.turn(this.rtl ? -1 : 1));
    this.doubleBtn.addEventListener('click', () => {
      const first = this.spreads[this.at][0];
      this.double = !this.double;
      prefs.set('double', this.double);
      this.layout(first);
    });
    this.rtlBtn.addEventListener('click', () => {
      this.rtl = !this.rtl;
      prefs.set('rtl', this.rtl);
      this.show();
    });
    this.stage.addEventListener('click', (e) => {
      const r = this.stage.getBoundingClientRect();
      const left = e.clientX < r.left + r.width / 2;
      this.turn(left === !this.rtl ? -1 : 1);
    }, { signal });
    onSwipe(this.stage, (step) => this.turn(this.rtl ? -step : step), signal);
    document.addEventListener('keydown', (e) => this.onKey(e), { signal });

    root.append(this.el);
    root.classList.add('reading');
    const start = Math.max(0, pages.indexOf(startNode));
    this.layout(start);
    this.stage.focus({ preventScroll: true });
  }

  layout(firstPage) {
    this.spreads = spreads(this.pages.length, this.double);
    this.at = Math.max(0, this.spreads.findIndex((s) => s.includes(firstPage)));
    this.doubleBtn.setAttribute('aria-pressed', String(this.double));
    this.show();
  }

  turn(step) {
    const next = this.at + step;
    if (next < 0 || next >= this.spreads.length) return;
    this.at = next;
    this.show();
  }

  show() {
    const spread = this.spreads[this.at];
    const shown = this.rtl ? [...spread].reverse() : spread;
    if (this.spreadCtl) this.spreadCtl.abort();
    this.spreadCtl = new AbortController();
    const imgs = shown.map((i) => el('img', { class: 'comic-page', alt: this.pages[i].name, draggable: 'false' }));
    this.stage.replaceChildren(...imgs);
    this.fill(imgs, shown.map((i) => this.pages[i]), this.spreadCtl.signal);
    this.stage.classList.toggle('two', spread.length === 2);
    this.el.classList.toggle('rtl', this.rtl);
    this.rtlBtn.setAttribute('aria-pressed', String(this.rtl));
    const first = spread[0] + 1;
    const last = spread[spread.length - 1] + 1;
    bind(this.position, first === last ? 'comic.page' : 'comic.pages', { first, last, n: this.pages.length });
    const atStart = this.at === 0;
    const atEnd = this.at === this.spreads.length - 1;
    this.prevBtn.disabled = this.rtl ? atEnd : atStart;
    this.nextBtn.disabled = this.rtl ? atStart : atEnd;
    // The next pages are fetched while these are read (not those that need a password).
    for (const i of hasPassword(this.archive) ? [] : this.spreads[this.at + 1] || []) {
      if (this.pages[i].entry.encrypted) continue;
      const img = new Image();
      img.src = pictureUrl(this.archive, this.pages[i].entry.path);
    }
    const page = this.pages[spread[0]];
    history.replaceState({ cratelens: 1, entry: page.path, preview: true, pushed: false, comic: 1 }, '', entryLink(this.archive, page.path));
  }

  // The pictures of a spread, one after the other, so that one question for
  // the password serves both pages.
  async fill(imgs, pages, signal) {
    for (let k = 0; k < imgs.length && !signal.aborted; k++) {
      const src = await pageSource(this.archive, pages[k], signal);
      if (!signal.aborted) imgs[k].src = src;
    }
  }

  onKey(e) {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || isTypingTarget(e.target)) return;
    if (e.target.tagName === 'BUTTON' && (e.key === ' ' || e.key === 'Enter')) return;
    const back = this.rtl ? 1 : -1;
    switch (e.key) {
      case 'ArrowRight': this.turn(-back); break;
      case 'ArrowLeft': this.turn(back); break;
      case 'PageDown': case ' ': this.turn(1); break;
      case 'PageUp': case 'Backspace': this.turn(-1); break;
      case 'Home': this.turn(-this.at); break;
      case 'End': this.turn(this.spreads.length - 1 - this.at); break;
      case 'Escape': this.close(); break;
      default: return;
    }
    e.preventDefault();
  }

  // Back to the folder tree, the page read shown in the preview.
  close() {
    this.ctl.abort();
    if (this.spreadCtl) this.spreadCtl.abort();
    this.el.remove();
    this.root.classList.remove('reading');
    const page = this.pages[this.spreads[this.at][0]];
    this.view.history.write('replace', page, true, false);
    this.view.showEntry(page);
  }
}
