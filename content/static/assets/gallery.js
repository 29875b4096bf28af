// A picture full size in the preview pane, with its folder's other pictures a
// step away: previous/next (arrow keys, buttons, a swipe on a phone), zoom and
// fit, its size in pixels, and the next picture fetched ahead.
import { previewUrl } from './api.js';
import { previewKind } from './tree.js';
import { el, tx } from './ui.js';
import { bind } from './i18n.js';
import { hasPassword, passwordUrl } from './password.js';

const naturalOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Compares names as a person reads them: page2 before page10.
export function compareNatural(a, b) {
  return naturalOrder.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

// Where the browser gets a picture: as it is, or, for the formats browsers
// do not show (phones' HEIC, TIFF), converted to JPEG by the service.
export function pictureUrl(archive, path) {
  return /\.(heic|heif|tiff?)$/i.test(path)
    ? '/api/picture?' + new URLSearchParams({ archive, file: path }).toString()
    : previewUrl(archive, path);
}

// An archive with a password: its pictures come through fetch (which carries
// the password) as blob URLs, and the next picture, fetched ahead the same
// way, hands its blob URL on to the picture shown after this one.
let fetchedAhead = null;  // { url, src: Promise of the blob URL }

function dropAhead() {
  if (fetchedAhead) fetchedAhead.src.then((u) => u.startsWith('blob:') && URL.revokeObjectURL(u));
  fetchedAhead = null;
}

function fetchAhead(url) {
  if (fetchedAhead && fetchedAhead.url === url) return;
  dropAhead();
  fetchedAhead = { url, src: passwordUrl(url).catch(() => url) };
}

// The picture's blob URL (or, when the fetch failed, its address, whose
// failure the error path then explains), revoked when `signal` aborts.
async function lockedPicture(url, signal) {
  const mine = fetchedAhead && fetchedAhead.url === url ? fetchedAhead : null;
  if (mine) fetchedAhead = null;
  const src = await (mine ? mine.src : passwordUrl(url).catch(() => url));
  if (src.startsWith('blob:')) {
    if (signal && signal.aborted) URL.revokeObjectURL(src);
    else if (signal) signal.addEventListener('abort', () => URL.revokeObjectURL(src), { once: true });
  }
  return src;
}

export function isPicture(node) {
  return !node.isDir && previewKind(node.name) === 'image';
}

// The pictures beside node (its folder's), in natural name order.
export function picturesBeside(node) {
  const dir = node.parent;
  const list = dir ? dir.children.filter(isPicture) : [node];
  return list.sort((a, b) => compareNatural(a.name, b.name));
}

// Calls fn(-1) for a swipe to the right (back), fn(+1) for one to the left
// (on), made with a finger or a pen. `when` says whether swipes count now.
export function onSwipe(target, fn, signal, when = () => true) {
  let start = null;
  target.addEventListener('pointerdown', (e) => {
    start = e.pointerType === 'mouse' || !when() ? null : { x: e.clientX, y: e.clientY, id: e.pointerId };
  }, { signal });
  target.addEventListener('pointercancel', () => { start = null; }, { signal });
  target.addEventListener('pointerup', (e) => {
    if (!start || e.pointerId !== start.id) return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    start = null;
    if (Math.abs(dx) >= 40 && Math.abs(dx) > 1.5 * Math.abs(dy)) fn(dx < 0 ? 1 : -1);
  }, { signal });
}

// Whether a key press belongs to a field the user types in.
export function isTypingTarget(t) {
  return !!t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);
}

const ZOOM_STEP = 1.25;
const MAX_SCALE = 16;

// Fills body with node's picture. onMove(node) shows another picture of the
// folder; onError() reports one the browser could not show. Listeners end
// with signal.
export function showPicture(body, archive, node, { onMove, onError, signal }) {
  const pictures = picturesBeside(node);
  const at = Math.max(0, pictures.indexOf(node));
  const url = pictureUrl(archive, node.entry.path);
  const locked = hasPassword(archive);
  const img = el('img', { class: 'image-preview gallery-image', src: locked ? null : url, alt: node.name, draggable: 'false' });
  const stage = el('div', { class: 'gallery-stage fit', tabindex: '0' }, img);
  const prev = el('button', { class: 'btn gallery-prev', type: 'button', text: '‹', disabled: at === 0 });
  const next = el('button', { class: 'btn gallery-next', type: 'button', text: '›', disabled: at >= pictures.length - 1 });
  bind(prev, 'gallery.previous', null, 'aria-label');
  bind(next, 'gallery.next', null, 'aria-label');
  bind(prev, 'gallery.previous', null, 'title');
  bind(next, 'gallery.next', null, 'title');
  const position = tx('span', 'gallery.position', { i: at + 1, n: pictures.length }, { class: 'gallery-position' });
  const pixels = el('span', { class: 'gallery-pixels muted' });
  const zoomOut = el('button', { class: 'btn gallery-zoom-out', type: 'button', text: '−' });
  const fitBtn = tx('button', 'gallery.actual', null, { class: 'btn gallery-fit', type: 'button' });
  const zoomIn = el('button', { class: 'btn gallery-zoom-in', type: 'button', text: '+' });
  bind(zoomOut, 'gallery.zoomOut', null, 'title');
  bind(zoomIn, 'gallery.zoomIn', null, 'title');
  const bar = el('div', { class: 'gallery-bar' }, prev, position, next, pixels, el('span', { class: 'gallery-spacer' }), zoomOut, fitBtn, zoomIn);
  body.replaceChildren(el('div', { class: 'gallery' }, stage, bar));

  const go = (step) => {
    const target = pictures[at + step];
    if (target) onMove(target);
  };

  // null: the picture fits the stage; otherwise its scale (1 = its own pixels).
  let scale = null;
  const shownScale = () => (img.naturalWidth ? img.getBoundingClientRect().width / img.naturalWidth : 1);
  const setScale = (s) => {
    scale = s === null ? null : Math.min(MAX_SCALE, Math.max(0.05, s));
    stage.classList.toggle('fit', scale === null);
    stage.classList.toggle('zoomed', scale !== null);
    if (scale === null) {
      img.style.width = '';
    } else {
      img.style.width = Math.round(img.naturalWidth * scale) + 'px';
    }
    bind(fitBtn, scale === null ? 'gallery.actual' : 'gallery.fit');
    img.dataset.scale = scale === null ? 'fit' : String(Math.round(scale * 100) / 100);
  };
  const zoom = (factor) => setScale((scale ?? shownScale()) * factor);
  const toggleFit = () => setScale(scale === null ? 1 : null);

  img.addEventListener('load', () => {
    pixels.textContent = `${img.naturalWidth} × ${img.naturalHeight}`;
    body.dataset.loaded = node.entry.path;
  }, { once: true });
  img.addEventListener('error', () => onError && onError(), { once: true });
  prev.addEventListener('click', () => go(-1));
  next.addEventListener('click', () => go(1));
  zoomIn.addEventListener('click', () => zoom(ZOOM_STEP));
  zoomOut.addEventListener('click', () => zoom(1 / ZOOM_STEP));
  fitBtn.addEventListener('click', toggleFit);
  stage.addEventListener('dblclick', toggleFit);
  onSwipe(stage, go, signal, () => scale === null);

  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || isTypingTarget(e.target) || !body.getClientRects().length) return;
    // The folder tree keeps its own keys, but left and right move through
    // the pictures while the row it stands on is the picture shown.
    const inList = e.target.closest && e.target.closest('.list-scroll');
    if (inList && e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    switch (e.key) {
      case 'ArrowLeft': go(-1); break;
      case 'ArrowRight': go(1); break;
      case '+': case '=': zoom(ZOOM_STEP); break;
      case '-': zoom(1 / ZOOM_STEP); break;
      case '0': setScale(null); break;
      case '1': setScale(1); break;
      default: return;
    }
    e.preventDefault();
  }, { signal });

  if (locked) {
    lockedPicture(url, signal).then((src) => {
      if (!signal || !signal.aborted) img.src = src;
    });
  }
  // The next picture is fetched while this one is looked at.
  const ahead = pictures[at + 1];
  if (ahead && locked) {
    fetchAhead(pictureUrl(archive, ahead.entry.path));
  } else if (ahead) {
    const preload = new Image();
    preload.src = pictureUrl(archive, ahead.entry.path);
  }
  return stage;
}
